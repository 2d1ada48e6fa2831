// Programs as instructions and arrays, and whole populations: evaluate
// into planes, score against targets, copies run once, thread counts,
// progress and cancelling; checked against the reference model.
#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "machine.hpp"
#include "random_program.hpp"
#include "reference.hpp"
#include "threads.hpp"

namespace {

using stackrun::kind;
using stackrun::loss;
using stackrun::opcode;
using stackrun::outcome;
using stackrun::program;

const double inf = std::numeric_limits<double>::infinity();

// --- Programs from arrays, and the instructions a program keeps. ---------

struct refusal {
  const char* name;
  std::vector<opcode> ops;
  std::vector<std::int64_t> operands;
  const char* says;
};

opcode bad(unsigned n) { return static_cast<opcode>(n); }

TEST(CompileArrays, RefusesNamingTheFirstBadIndex) {
  const refusal cases[] = {
      {"opcode above NOP", {bad(11)}, {0}, "ops[0] is 11, not an opcode (0 to 10)"},
      {"largest byte, later", {opcode::DUP, opcode::MUL, bad(255)}, {0, 0, 0}, "ops[2] is 255"},
      {"fewer operands",
       {opcode::NUM, opcode::NUM, opcode::ADD},
       {1, 2},
       "3 ops but 2 operands, from index 2"},
      {"more operands", {opcode::DUP}, {1, 2}, "1 ops but 2 operands, from index 1"},
      {"bad opcode before the sizes part", {opcode::DUP, bad(12), opcode::ADD}, {0, 0}, "ops[1] is 12"},
      {"sizes part before a bad opcode", {opcode::DUP, opcode::DUP, bad(12)}, {0, 0}, "from index 2"},
  };
  for (const refusal& c : cases) {
    try {
      (void)stackrun::compile(c.ops, c.operands);
      ADD_FAILURE() << c.name << ": compiled";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

struct arrays {
  std::vector<opcode> ops;
  std::vector<std::int64_t> operands;
  std::vector<std::int64_t> offsets{0};
};

// Random programs as arrays: a quarter of them empty, the others of up to
// 13 instructions, their operands at the edges of the range and beyond;
// a fifth are copies of an earlier one, their operands other than NUM's
// changed (which counts for nothing: each is kept as 0).
arrays random_arrays(std::mt19937& rng, std::size_t programs) {
  const std::int64_t operands[] = {0, 1, -1, 7, 1000000000, -1000000001, 31623, 5000000000};
  arrays a;
  for (std::size_t i = 0; i < programs; ++i) {
    if (i > 0 && rng() % 5 == 0) {
      const std::size_t j = rng() % i;
      for (auto k = static_cast<std::size_t>(a.offsets[j]); k < static_cast<std::size_t>(a.offsets[j + 1]);
           ++k) {
        a.ops.push_back(a.ops[k]);
        a.operands.push_back(a.ops[k] == opcode::NUM ? a.operands[k] : operands[rng() % std::size(operands)]);
      }
      a.offsets.push_back(static_cast<std::int64_t>(a.ops.size()));
      continue;
    }
    const std::size_t n = rng() % 4 == 0 ? 0 : rng() % 14;
    for (std::size_t k = 0; k < n; ++k) {
      a.ops.push_back(static_cast<opcode>(rng() % 11));
      a.operands.push_back(operands[rng() % std::size(operands)]);
    }
    a.offsets.push_back(static_cast<std::int64_t>(a.ops.size()));
  }
  return a;
}

// Many programs at once compile as each does alone, on every thread count
// and on both sides of the size that takes threads.
TEST(CompileArrays, ManyAtOnceAsEachAlone) {
  std::mt19937 rng(11);
  for (const std::size_t programs : {std::size_t{0}, std::size_t{1}, std::size_t{37}, std::size_t{5000}}) {
    const arrays a = random_arrays(rng, programs);
    for (const unsigned threads : {1U, 3U, 0U}) {
      const std::vector<program> all = stackrun::compile(a.ops, a.operands, a.offsets, threads);
      ASSERT_EQ(all.size(), programs);
      for (std::size_t i = 0; i < programs; ++i) {
        const auto from = static_cast<std::size_t>(a.offsets[i]);
        const auto size = static_cast<std::size_t>(a.offsets[i + 1]) - from;
        const program alone = stackrun::compile(std::span(a.ops).subspan(from, size),
                                                std::span(a.operands).subspan(from, size));
        ASSERT_EQ(all[i].listing(), alone.listing())
            << programs << " programs, threads " << threads << ", " << i;
        ASSERT_TRUE(std::ranges::equal(all[i].ops(), alone.ops()));
        ASSERT_TRUE(std::ranges::equal(all[i].operands(), alone.operands()));
        ASSERT_TRUE(stackrun::same_code(stackrun::code_of(all[i]), stackrun::code_of(alone)));
      }
    }
  }
}

TEST(CompileArrays, ManyAtOnceRefusesNamingTheFirstBadIndex) {
  struct offsets_case {
    const char* name;
    std::vector<std::int64_t> offsets;
    const char* says;
  };
  const std::vector<opcode> ops{opcode::DUP, opcode::MUL, opcode::NUM};
  const std::vector<std::int64_t> operands{0, 0, 4};
  const offsets_case cases[] = {
      {"none", {}, "offsets hold one more value than there are programs, not none"},
      {"not from 0", {1, 3}, "offsets[0] is 1, not 0"},
      {"falling", {0, 2, 1, 3}, "offsets[2] is 1, below the one before"},
      {"beyond the instructions", {0, 4}, "offsets[1] is 4, beyond the 3 instructions"},
      {"short of the instructions", {0, 2}, "offsets[1] is 2, not the 3 instructions"},
      {"negative", {0, -1, 3}, "offsets[1] is -1, below the one before"},
  };
  for (const offsets_case& c : cases) {
    try {
      (void)stackrun::compile(ops, operands, c.offsets);
      ADD_FAILURE() << c.name << ": compiled";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
  EXPECT_THROW((void)stackrun::compile(std::vector<opcode>{bad(11)}, std::vector<std::int64_t>{0},
                                       std::vector<std::int64_t>{0, 1}),
               std::invalid_argument);
  EXPECT_THROW((void)stackrun::compile(ops, std::vector<std::int64_t>{0}, std::vector<std::int64_t>{0, 3}),
               std::invalid_argument);
  EXPECT_THROW(
      (void)stackrun::compile(ops, operands, std::vector<std::int64_t>{0, 3}, stackrun::max_threads + 1),
      std::invalid_argument);
}

struct kept_case {
  const char* text;
  std::vector<opcode> ops;
  std::vector<std::int64_t> operands;
  std::vector<const char*> words;
};

// What a program made from text keeps of it; the same instructions made
// into a program from arrays compile to the same code.
TEST(Instructions, KeptAsRead) {
  using enum stackrun::opcode;
  const kept_case cases[] = {
      {"", {}, {}, {}},
      {"NUM 3 MUL NUM -1 ADD", {NUM, MUL, NUM, ADD}, {3, 0, -1, 0}, {"NUM", "MUL", "NUM", "ADD"}},
      {"NUM 5ADD", {NUM, ADD}, {5, 0}, {"NUM", "ADD"}},
      {"DUP num FOO NOP", {DUP, NOP, NOP, NOP}, {0, 0, 0, 0}, {"DUP", "num", "FOO", "NOP"}},
      {"\tPOP\n NUM +7 x", {POP, NUM, NOP}, {0, 7, 0}, {"POP", "NUM", "x"}},
      {"NUM 99999999999999999999 NUM -1000000001", {NUM, NUM}, {1000000000000, -1000000001}, {"NUM", "NUM"}},
  };
  for (const kept_case& c : cases) {
    const program p = stackrun::compile(std::string_view(c.text));
    ASSERT_EQ(p.size(), c.ops.size()) << c.text;
    EXPECT_TRUE(std::ranges::equal(p.ops(), c.ops)) << c.text;
    EXPECT_TRUE(std::ranges::equal(p.operands(), c.operands)) << c.text;
    for (std::size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(p.word(i), c.words[i]) << c.text << ", " << i;
    EXPECT_EQ(p.word(c.words.size()), "") << c.text;
    const program from_arrays = stackrun::compile(p.ops(), p.operands());
    EXPECT_EQ(from_arrays.listing(), p.listing()) << c.text;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const std::string_view name = stackrun::info(p.ops()[i]).name;
      EXPECT_EQ(from_arrays.word(i), name.empty() ? "NOP" : name) << c.text << ", " << i;
    }
  }
  const program none;
  EXPECT_EQ(stackrun::hash_of(none), stackrun::hash_of(stackrun::compile("")));
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.ops().empty());
  EXPECT_EQ(none.word(0), "");
  // From records: the words as given, and operands for NUM only.
  const std::vector<stackrun::instruction> records{{"NUM", 4}, {"Add", 9}, {"MUL", 3}};
  const program r = stackrun::compile(records);
  EXPECT_EQ(r.word(1), "Add");
  EXPECT_TRUE(std::ranges::equal(r.operands(), std::vector<std::int64_t>{4, 0, 0}));
  EXPECT_TRUE(std::ranges::equal(r.ops(), std::vector<opcode>{opcode::NUM, opcode::NOP, opcode::MUL}));
}

// Programs whose code is the same, or not, as the sharing of answers sees it.
TEST(SameCode, ByStepsAndEnd) {
  struct pair_case {
    const char* a;
    const char* b;
    bool same;
  };
  const pair_case cases[] = {
      {"DUP MUL", "DUP  MUL FOO", true},
      {"", "DUP POP", true},
      {"NUM 2 MUL", "DUP ADD", true},  // x + x is x * 2
      {"DUP SUB", "POP NUM 0", true},
      {"DUP DIV", "DUP MOD NUM 1 ADD", true},  // 1 where x is not 0
      {"DUP DIV", "NUM 1 POP", false},
      {"NUM 2 MUL", "NUM 2 MUL", true},
      {"NUM 2 MUL", "NUM 3 MUL", false},
      {"POP", "POP POP", false},
      {"DUP DUP MUL MUL", "DUP DUP MUL", false},
      {"NUM 0 DIV", "NUM 0 MOD", true},
      {"NUM 2 DIV", "NUM 2 MOD", false},
      // Runs by constants made one step: the same sum or product, but
      // other operands that fail on the way.
      {"NUM 10 ADD NUM -3 ADD", "NUM 7 ADD", false},
      {"NUM 10 ADD NUM -3 ADD", "NUM 3 ADD NUM 4 ADD", false},
      {"NUM 2 MUL NUM 3 MUL", "NUM 6 MUL", true},
      {"NUM 3 MUL NUM 2 ADD NUM 2 MUL", "NUM 6 MUL NUM 4 ADD", false},
      {"NUM 4 ADD NUM 3 ADD", "NUM 3 ADD NUM 4 ADD", true},
  };
  for (const pair_case& c : cases) {
    const program pa = stackrun::compile(std::string_view(c.a));
    const program pb = stackrun::compile(std::string_view(c.b));
    const stackrun::code& a = stackrun::code_of(pa);
    const stackrun::code& b = stackrun::code_of(pb);
    EXPECT_EQ(stackrun::same_code(a, b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(stackrun::hash_of(pa), stackrun::hash_of(a)) << c.a;
    if (c.same) {
      EXPECT_EQ(stackrun::hash_of(a), stackrun::hash_of(b)) << c.a << " | " << c.b;
    }
  }
}

// --- Populations. --------------------------------------------------------

// Random program text: every word, constants at the edges of the range.
std::string random_text(std::mt19937& rng, int most_words = 14) {
  static const char* const words[] = {"POP", "INV", "DUP", "SWP", "ADD", "SUB",
                                      "MUL", "DIV", "MOD", "NUM", "NUM", "FOO"};
  static const char* const constants[] = {
      "0", "1", "-1", "2", "3", "-7", "1000", "31623", "1000000000", "-1000000000", "1000000001", "65536"};
  return test_programs::random_words(rng, words, constants, static_cast<unsigned>(most_words));
}

// Random program text that never underflows and ends with one value, so
// that most runs end in a result.
std::string balanced_text(std::mt19937& rng) {
  const auto words = static_cast<int>(rng() % 12);
  return test_programs::balanced_words(rng, words, 1000);
}

// A population with copies: some programs repeated as they are, some as
// other texts of the same code.
struct population {
  std::vector<std::string> texts;
  std::vector<program> programs;
};

population random_population(std::mt19937& rng, std::size_t n) {
  population p;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && rng() % 4 == 0) {
      const std::size_t j = rng() % i;
      p.texts.push_back(p.texts[j] + (rng() % 2 ? "FOO" : ""));  // the same code, another text
      p.programs.push_back(rng() % 2 ? p.programs[j] : stackrun::compile(std::string_view(p.texts.back())));
      continue;
    }
    p.texts.push_back(rng() % 2 ? random_text(rng) : balanced_text(rng));
    p.programs.push_back(stackrun::compile(std::string_view(p.texts.back())));
  }
  return p;
}

// Inputs at the edges of the range and, unless `inside`, beyond it.
std::vector<std::int64_t> random_inputs(std::mt19937& rng, std::size_t n, bool inside = false) {
  std::vector<std::int64_t> in{0, 1, -1, 7, 1000000000, -1000000000, 31623};
  if (!inside) in.insert(in.begin() + 3, {5000000000, INT64_MIN});
  while (in.size() < n) in.push_back(static_cast<std::int64_t>(rng() % 4001) - 2000);
  in.resize(n);
  std::shuffle(in.begin(), in.end(), rng);
  return in;
}

// The reference model's runs of a program text on every input.
std::vector<outcome> reference_runs(const std::string& text, const std::vector<std::int64_t>& in) {
  const auto program = reference::program(text);
  std::vector<outcome> out;
  out.reserve(in.size());
  for (const std::int64_t v : in)
    out.push_back(stackrun::in_range(v) ? reference::run(program, v) : outcome{kind::input_error, 0});
  return out;
}

struct shape {
  std::size_t programs;
  std::size_t inputs;
};

// Shapes for every way the work is cut: on one thread, many programs on
// few inputs (in blocks of neighbouring programs on threads, copies of a
// first in another block among them), few programs with their inputs cut,
// long rows.
const shape shapes[] = {{1, 1},    {7, 3},    {300, 8},   {2000, 12}, {20000, 4},
                        {3, 5000}, {1, 9000}, {40, 1500}, {3, 30000}};

const unsigned thread_counts[] = {1, 2, 3, 5, 16, 0, 4096};

TEST(Evaluate, PlanesAndRecordsAgreeWithTheReferenceAtEveryThreadCount) {
  std::mt19937 rng(3);
  for (const shape s : shapes) {
    const population pop = random_population(rng, s.programs);
    const std::vector<std::int64_t> in = random_inputs(rng, s.inputs);
    const std::size_t cells = s.programs * s.inputs;
    std::vector<outcome> expected;
    expected.reserve(cells);
    for (const std::string& text : pop.texts) {
      const std::vector<outcome> row = reference_runs(text, in);
      expected.insert(expected.end(), row.begin(), row.end());
    }
    for (const unsigned threads : thread_counts) {
      const std::string where = std::to_string(s.programs) + " x " + std::to_string(s.inputs) + ", threads " +
                                std::to_string(threads);
      std::vector<stackrun::value> values(cells, -5);
      std::vector<kind> kinds(cells, kind::underflow);
      stackrun::progress watch;
      stackrun::evaluate(pop.programs, in, values, kinds, threads, &watch);
      EXPECT_EQ(watch.done.load(), s.programs) << where;
      for (std::size_t c = 0; c < cells; ++c)
        ASSERT_EQ((outcome{kinds[c], values[c]}), expected[c])
            << where << ": " << pop.texts[c / s.inputs] << " on " << in[c % s.inputs];
      std::vector<outcome> records(cells);
      stackrun::evaluate(pop.programs, in, records, threads);
      EXPECT_EQ(records, expected) << where;
    }
  }
}

TEST(Evaluate, RefusesSizesAndThreadCounts) {
  const std::vector<program> ps(3, stackrun::compile("DUP"));
  const std::vector<std::int64_t> in{1, 2};
  std::vector<stackrun::value> values(6);
  std::vector<kind> kinds(6);
  std::vector<stackrun::value> short_values(5);
  std::vector<kind> short_kinds(5);
  EXPECT_THROW(stackrun::evaluate(ps, in, short_values, kinds), std::invalid_argument);
  EXPECT_THROW(stackrun::evaluate(ps, in, values, short_kinds), std::invalid_argument);
  EXPECT_THROW(stackrun::evaluate(ps, in, short_values, short_kinds), std::invalid_argument);
  EXPECT_THROW(stackrun::evaluate(ps, in, values, kinds, stackrun::max_threads + 1), std::invalid_argument);
  std::vector<outcome> out(6);
  EXPECT_THROW(stackrun::evaluate(ps, in, out, 10000000), std::invalid_argument);
  EXPECT_NO_THROW(stackrun::evaluate(ps, in, values, kinds, stackrun::max_threads));
  // Nothing to run: no inputs, or no programs.
  std::vector<stackrun::value> no_values;
  std::vector<kind> no_kinds;
  EXPECT_NO_THROW(stackrun::evaluate(ps, {}, no_values, no_kinds));
  EXPECT_NO_THROW(stackrun::evaluate({}, in, no_values, no_kinds));
}

// Arenas come and go with the counts callers use: never one per count.
TEST(Threads, ArenasDoNotPileUp) {
  std::mt19937 rng(5);
  // Distinct programs, enough work to be worth threads.
  std::vector<program> programs;
  programs.reserve(300);
  for (int i = 0; i < 300; ++i)
    programs.push_back(stackrun::compile("DUP MUL NUM " + std::to_string(i) + " SUB"));
  const std::vector<std::int64_t> in = random_inputs(rng, 300);
  std::vector<stackrun::value> values(programs.size() * in.size());
  std::vector<kind> kinds(values.size());
  std::vector<stackrun::value> first(values.size());
  stackrun::evaluate(programs, in, first, kinds, 1);
  std::size_t most = 0;
  for (unsigned k = 2; k <= 3000; k += k < 40 ? 1 : 97) {
    stackrun::evaluate(programs, in, values, kinds, k);
    most = std::max(most, stackrun::live_arenas());
    ASSERT_EQ(values, first) << k << " threads";
  }
  EXPECT_LE(most, 4u);
  // Not only because there were none: counts below the CPUs make arenas.
  if (stackrun::available_cpus() > 2) {
    EXPECT_GE(most, 1u);
  }
}

// Nothing of oneTBB's reaches standard error, whatever the count.
TEST(Threads, NothingOnStandardError) {
  std::fflush(stderr);
  const int saved = dup(2);
  char name[] = "/tmp/stackrun-stderr-XXXXXX";
  const int file = mkstemp(name);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  std::mt19937 rng(9);
  std::vector<program> programs;
  programs.reserve(1000);
  for (int i = 0; i < 1000; ++i)
    programs.push_back(stackrun::compile("DUP NUM " + std::to_string(i) + " MUL"));
  const std::vector<std::int64_t> in = random_inputs(rng, 100);
  std::vector<stackrun::value> values(programs.size() * in.size());
  std::vector<kind> kinds(values.size());
  for (const unsigned k : {stackrun::max_threads, 2 * std::thread::hardware_concurrency() + 1, 17u})
    stackrun::evaluate(programs, in, values, kinds, k);
  std::vector<double> scores(programs.size());
  stackrun::score(programs, in, in, scores, {.threads = stackrun::max_threads});
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  const off_t written = lseek(file, 0, SEEK_END);
  close(file);
  unlink(name);
  EXPECT_EQ(written, 0);
}

// Calls at once from threads of the caller's, and from within the caller's
// own oneTBB tasks (a wait inside one may take up another on the same
// thread, which then calls again), each give what a call alone gives.
TEST(Threads, CallsAtOnceAgreeWithACallAlone) {
  std::mt19937 rng(21);
  const population pop = random_population(rng, 1500);
  const std::vector<std::int64_t> in = random_inputs(rng, 40);
  std::vector<stackrun::value> values(pop.programs.size() * in.size());
  std::vector<kind> kinds(values.size());
  stackrun::evaluate(pop.programs, in, values, kinds, 1);
  std::vector<double> scores(pop.programs.size());
  stackrun::score(pop.programs, in, in, scores, {.threads = 1});
  std::atomic<int> wrong{0};
  const auto call = [&](unsigned threads) {
    std::vector<stackrun::value> v(values.size());
    std::vector<kind> k(values.size());
    stackrun::evaluate(pop.programs, in, v, k, threads);
    std::vector<double> s(scores.size());
    stackrun::score(pop.programs, in, in, s, {.threads = threads});
    if (v != values || k != kinds || s != scores) ++wrong;
  };
  std::vector<std::thread> callers;
  for (const unsigned threads : {0u, 3u, 0u, 5u})
    callers.emplace_back([&, threads] {
      for (int r = 0; r < 4; ++r) call(threads);
    });
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0) << "from threads of the caller's";
  // oneTBB hands its tasks over in code a race detector does not see
  // into: each task, before it reads what the caller made (the task's
  // captures among it), and this thread, after it made them, also pass an
  // atomic that it sees.
  static std::atomic<unsigned> order{0};
  const auto task = [&](int) {
    order.fetch_add(1, std::memory_order_acq_rel);
    call(0);
    order.fetch_add(1, std::memory_order_acq_rel);
  };
  order.fetch_add(1, std::memory_order_acq_rel);
  oneapi::tbb::parallel_for(0, 16, task);
  order.fetch_add(1, std::memory_order_acq_rel);
  EXPECT_EQ(wrong.load(), 0) << "from the caller's own oneTBB tasks";
}

// --- Score against a model with integers of any size. ---------------------

// A non-negative integer of any size, in base 2^32, lowest first.
struct big {
  std::vector<std::uint32_t> limbs;
  void add(const big& o) {
    std::uint64_t carry = 0;
    limbs.resize(std::max(limbs.size(), o.limbs.size()) + 1, 0);
    for (std::size_t i = 0; i < limbs.size(); ++i) {
      carry += std::uint64_t{limbs[i]} + (i < o.limbs.size() ? o.limbs[i] : 0);
      limbs[i] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    trim();
  }
  static big of(std::uint64_t v) {
    big b;
    b.limbs = {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
    b.trim();
    return b;
  }
  big times(const big& o) const {
    big r;
    r.limbs.assign(limbs.size() + o.limbs.size() + 1, 0);
    for (std::size_t i = 0; i < limbs.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < o.limbs.size(); ++j) {
        carry += std::uint64_t{limbs[i]} * o.limbs[j] + r.limbs[i + j];
        r.limbs[i + j] = static_cast<std::uint32_t>(carry);
        carry >>= 32;
      }
      r.limbs[i + o.limbs.size()] = static_cast<std::uint32_t>(carry);
    }
    r.trim();
    return r;
  }
  void trim() {
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  }
  // Its decimal digits, read back by strtod: rounded to the nearest double.
  double to_double() const {
    std::vector<std::uint32_t> n = limbs;
    std::string digits;
    while (!n.empty()) {
      std::uint64_t rest = 0;
      for (std::size_t i = n.size(); i-- > 0;) {
        const std::uint64_t cur = rest << 32 | n[i];
        n[i] = static_cast<std::uint32_t>(cur / 10);
        rest = cur % 10;
      }
      digits.insert(digits.begin(), static_cast<char>('0' + rest));
      while (!n.empty() && n.back() == 0) n.pop_back();
    }
    return digits.empty() ? 0.0 : std::strtod(digits.c_str(), nullptr);
  }
};

// |r - t| as a big number, from the signs: no 64-bit difference needed.
big distance(std::int64_t r, std::int64_t t) {
  const auto magnitude = [](std::int64_t v) {
    return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  };
  if ((r < 0) == (t < 0)) {
    const std::uint64_t a = magnitude(r);
    const std::uint64_t b = magnitude(t);
    return big::of(a > b ? a - b : b - a);
  }
  big d = big::of(magnitude(r));
  d.add(big::of(magnitude(t)));
  return d;
}

// The score as the header defines it, from the reference model's runs.
double model_score(std::span<const outcome> runs, const std::vector<std::int64_t>& targets, loss l,
                   double penalty, double limit) {
  big sum;
  std::uint64_t failed = 0;
  std::uint64_t hits = 0;
  for (std::size_t j = 0; j < runs.size(); ++j) {
    const outcome o = runs[j];
    if (o.kind != kind::result) {
      ++failed;
      continue;
    }
    hits += o.value == targets[j] ? 1 : 0;
    const big d = distance(o.value, targets[j]);
    sum.add(l == loss::squared ? d.times(d) : d);
  }
  if (l == loss::hits) return static_cast<double>(hits);
  const double s = failed == 0 ? sum.to_double() : sum.to_double() + static_cast<double>(failed) * penalty;
  return s > limit ? inf : s;
}

// Targets near results, at the bounds of the narrow sums, and anywhere.
std::vector<std::int64_t> random_targets(std::mt19937& rng, std::size_t n, int spread) {
  constexpr std::int64_t edges[] = {INT64_MIN,
                                    INT64_MAX,
                                    INT64_MIN + 1,
                                    std::int64_t{1} << 40,
                                    -(std::int64_t{1} << 40),
                                    (std::int64_t{1} << 40) + 1,
                                    std::int64_t{1} << 31,
                                    -(std::int64_t{1} << 31) - 1,
                                    std::int64_t{1} << 32,
                                    -(std::int64_t{1} << 33),
                                    (std::int64_t{1} << 34) + 1,
                                    std::int64_t{1} << 41,
                                    -(std::int64_t{1} << 50),
                                    1000000000,
                                    0};
  std::vector<std::int64_t> t(n);
  for (auto& v : t) {
    switch (spread) {
      case 0:  // near the results: many hits
        v = static_cast<std::int64_t>(rng() % 21) - 10;
        break;
      case 1:  // within the narrow bounds
        v = static_cast<std::int64_t>(rng() % 4000000001) - 2000000000;
        break;
      case 2:  // the far ends only: sums past 2^128
        v = rng() % 2 ? INT64_MIN : INT64_MAX;
        break;
      case 3:  // just past the narrow bound of squares: 2^31 to 2^32.6
        v = (rng() % 2 ? 1 : -1) * ((std::int64_t{1} << 31) + static_cast<std::int64_t>(rng()));
        break;
      default:
        v = rng() % 3 == 0 ? edges[rng() % std::size(edges)]
                           : static_cast<std::int64_t>(std::uint64_t{rng()} << 32 | rng());
    }
  }
  return t;
}

// Every loss, penalty and limit, at these thread counts and shapes, with
// copies, exact to the bit, on the current lane road.
void scores_exact(std::mt19937& rng, std::span<const shape> sizes, std::span<const unsigned> threads_of) {
  struct setting {
    loss l;
    double penalty;
  };
  const setting settings[] = {{loss::absolute, inf}, {loss::absolute, 0},    {loss::absolute, 0.5},
                              {loss::squared, inf},  {loss::squared, 1e300}, {loss::squared, 3},
                              {loss::hits, inf},     {loss::hits, 0}};
  for (const shape s : sizes) {
    const population pop = random_population(rng, s.programs);
    for (int spread = 0; spread < 5; ++spread) {
      // Inputs beyond the range, each a run with no result, half the time.
      const std::vector<std::int64_t> in = random_inputs(rng, s.inputs, spread % 2 == 0);
      std::vector<std::vector<outcome>> runs;
      runs.reserve(s.programs);
      for (const std::string& text : pop.texts) runs.push_back(reference_runs(text, in));
      const std::vector<std::int64_t> targets = random_targets(rng, s.inputs, spread);
      for (const setting& set : settings) {
        // No limit, then one that some scores pass and some do not.
        std::vector<double> unlimited(s.programs);
        for (std::size_t i = 0; i < s.programs; ++i)
          unlimited[i] = model_score(runs[i], targets, set.l, set.penalty, inf);
        std::vector<double> finite;
        for (const double v : unlimited)
          if (std::isfinite(v)) finite.push_back(v);
        std::sort(finite.begin(), finite.end());
        const double limit = finite.empty() ? 1.0 : finite[finite.size() / 2];
        for (const double lim : {inf, limit}) {
          std::vector<double> expected(s.programs);
          for (std::size_t i = 0; i < s.programs; ++i)
            expected[i] = set.l == loss::hits || !(unlimited[i] > lim) ? unlimited[i] : inf;
          for (const unsigned threads : threads_of) {
            const std::string where = std::string(stackrun::road_name(stackrun::current_road())) + ", " +
                                      std::to_string(s.programs) + " x " + std::to_string(s.inputs) +
                                      ", spread " + std::to_string(spread) + ", loss " +
                                      std::to_string(static_cast<int>(set.l)) + ", penalty " +
                                      std::to_string(set.penalty) + ", limit " + std::to_string(lim) +
                                      ", threads " + std::to_string(threads);
            std::vector<double> scores(s.programs, -1);
            stackrun::progress watch;
            stackrun::score(
                pop.programs, in, targets, scores,
                {.loss = set.l, .penalty = set.penalty, .limit = lim, .threads = threads, .watch = &watch});
            EXPECT_EQ(watch.done.load(), s.programs) << where;
            for (std::size_t i = 0; i < s.programs; ++i)
              ASSERT_EQ(scores[i], expected[i]) << where << ": " << pop.texts[i];
            if (set.l != loss::hits || threads > 3) continue;
            std::vector<std::int64_t> counts(s.programs, -1);
            stackrun::score(pop.programs, in, targets, counts, {.loss = loss::hits, .threads = threads});
            for (std::size_t i = 0; i < s.programs; ++i)
              ASSERT_EQ(static_cast<double>(counts[i]), expected[i]) << where << ": " << pop.texts[i];
          }
        }
      }
    }
  }
}

TEST(Score, ExactAgainstBigIntegersAtEveryThreadCount) {
  std::mt19937 rng(11);
  scores_exact(rng, shapes, thread_counts);
}

// Each lane road forced (the test above takes the processor's best), on
// one thread and on several, with and without inputs cut into runs.
TEST(Score, ExactAgainstBigIntegersOnEveryRoad) {
  const stackrun::lane_road before = stackrun::current_road();
  const shape sizes[] = {{7, 3}, {300, 8}, {40, 1500}, {3, 5000}};
  const unsigned threads[] = {1, 3};
  for (const stackrun::lane_road r :
       {stackrun::lane_road::portable, stackrun::lane_road::avx2, stackrun::lane_road::avx512}) {
    if (!stackrun::force_road(r)) continue;
    std::mt19937 rng(12);
    scores_exact(rng, sizes, threads);
  }
  stackrun::force_road(before);
}

// The edges of rounding: sums just past 2^53, 2^64 and 2^128, and ties.
TEST(Score, RoundsOnceToNearest) {
  struct sum_case {
    const char* name;
    std::vector<std::int64_t> targets;  // for "INV" on input 0: each term is |target|
    loss l;
  };
  const std::int64_t p53 = std::int64_t{1} << 53;
  const std::int64_t p37 = std::int64_t{1} << 37;  // squared, half a double's step at 2^128
  const sum_case cases[] = {
      {"2^53 + 1 is a tie, to even", {p53, 1}, loss::absolute},
      {"2^53 + 3 is a tie, up to even", {p53, 3}, loss::absolute},
      {"2^53 + 1 + 1 is exact", {p53, 1, 1}, loss::absolute},
      {"past 2^64", {INT64_MAX, INT64_MAX, INT64_MAX, 5}, loss::absolute},
      {"a tie that the last term breaks", {INT64_MIN, 1024, 1}, loss::absolute},
      {"a tie past 2^64 that the last term breaks",
       {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, 4096, 1},
       loss::absolute},
      {"a tie past 2^64, to even", {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, 4096}, loss::absolute},
      {"squares past 2^128", {INT64_MIN, INT64_MIN, INT64_MIN, 1}, loss::squared},
      {"squares: a tie past 2^128 that the last term breaks",
       {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, p37, p37, 1},
       loss::squared},
      {"squares: a tie past 2^128, to even",
       {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, p37, p37},
       loss::squared},
      {"squares past 2^128 with a low bit", {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, 3}, loss::squared},
  };
  for (const sum_case& c : cases) {
    const std::vector<program> ps{stackrun::compile("INV")};
    const std::vector<std::int64_t> in(c.targets.size(), 0);
    std::vector<double> got(1);
    stackrun::score(ps, in, c.targets, got, {.loss = c.l});
    EXPECT_EQ(got[0], model_score(reference_runs("INV", in), c.targets, c.l, inf, inf)) << c.name;
  }
}

TEST(Score, RefusesWhatItCannotScore) {
  const std::vector<program> ps(2, stackrun::compile("DUP"));
  const std::vector<std::int64_t> in{1, 2, 3};
  const std::vector<std::int64_t> targets{1, 2, 3};
  const std::vector<std::int64_t> short_targets{1, 2};
  std::vector<double> scores(2);
  std::vector<double> short_scores(1);
  std::vector<std::int64_t> counts(2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct score_refusal {
    const char* name;
    std::span<const std::int64_t> targets;
    std::span<double> scores;
    stackrun::score_options o;
  };
  const score_refusal cases[] = {
      {"fewer targets than inputs", short_targets, scores, {}},
      {"fewer scores than programs", targets, short_scores, {}},
      {"a negative penalty", targets, scores, {.penalty = -1}},
      {"a NaN penalty", targets, scores, {.penalty = nan}},
      {"a NaN limit", targets, scores, {.limit = nan}},
      {"too many threads", targets, scores, {.threads = stackrun::max_threads + 1}},
  };
  for (const score_refusal& c : cases)
    EXPECT_THROW(stackrun::score(ps, in, c.targets, c.scores, c.o), std::invalid_argument) << c.name;
  EXPECT_THROW(stackrun::score(ps, in, targets, counts, {.loss = loss::squared}), std::invalid_argument);
  EXPECT_THROW(stackrun::score(ps, in, short_targets, counts), std::invalid_argument);
  // No inputs: every loss is 0.
  std::vector<double> none(2, -1);
  stackrun::score(ps, {}, {}, none);
  EXPECT_EQ(none, (std::vector<double>{0, 0}));
  EXPECT_NO_THROW(stackrun::score({}, in, targets, std::span<double>{}));
}

// --- Progress and cancelling. --------------------------------------------

// A call whose stop is already set ends at once, at every thread count.
TEST(Cancel, AStopSetBeforeTheCallThrows) {
  std::mt19937 rng(13);
  const population pop = random_population(rng, 500);
  const std::vector<std::int64_t> in = random_inputs(rng, 700);
  std::vector<stackrun::value> values(pop.programs.size() * in.size());
  std::vector<kind> kinds(values.size());
  std::vector<double> scores(pop.programs.size());
  for (const unsigned threads : {1u, 4u, 0u}) {
    stackrun::progress watch;
    watch.stop = true;
    EXPECT_THROW(stackrun::evaluate(pop.programs, in, values, kinds, threads, &watch), stackrun::cancelled);
    EXPECT_THROW(stackrun::score(pop.programs, in, in, scores, {.threads = threads, .watch = &watch}),
                 stackrun::cancelled);
    EXPECT_LT(watch.done.load(), pop.programs.size());
  }
}

// A long call stopped from another thread while it runs throws, and the
// library is as good as before.
TEST(Cancel, AStopDuringTheCallEndsIt) {
  // Long programs on many inputs: far more work than the stop leaves time for.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "DUP MUL NUM 7 MOD ";
  std::vector<std::int64_t> in(100000);
  for (std::size_t j = 0; j < in.size(); ++j) in[j] = static_cast<std::int64_t>(j);
  // Each program of its own code; or ten of each of 300 codes, so that
  // copies wait for a first that another thread is running when the stop
  // comes.
  for (const int codes : {3000, 300}) {
    std::vector<program> programs;
    programs.reserve(3000);
    for (int i = 0; i < 3000; ++i)
      programs.push_back(stackrun::compile(text + "NUM " + std::to_string(i % codes) + " ADD"));
    for (const unsigned threads : {1u, 3u, 0u}) {
      const std::string where = std::to_string(codes) + " codes, " + std::to_string(threads) + " threads";
      stackrun::progress watch;
      std::thread stopper([&] {
        while (watch.done.load() == 0) std::this_thread::yield();
        watch.stop = true;
      });
      std::vector<double> scores(programs.size());
      EXPECT_THROW(stackrun::score(programs, in, in, scores, {.threads = threads, .watch = &watch}),
                   stackrun::cancelled)
          << where;
      stopper.join();
      EXPECT_LT(watch.done.load(), programs.size()) << where;
    }
  }
  // Usable afterwards.
  std::vector<double> scores(2);
  const std::vector<program> ps(2, stackrun::compile(std::string_view(text)));
  stackrun::score(ps, std::span(in).first(3), std::span(in).first(3), scores);
  EXPECT_EQ(scores[0], model_score(reference_runs(text, {0, 1, 2}), {0, 1, 2}, loss::absolute, inf, inf));
}

}  // namespace
