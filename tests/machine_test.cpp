// The machine's rules, case by case and against the reference model.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "machine.hpp"
#include "random_program.hpp"
#include "reference.hpp"
#include "rows.hpp"

namespace {

using stackrun::kind;
using stackrun::outcome;

struct run_case {
  const char* program;
  stackrun::value input;
  outcome expected;
};

constexpr outcome result(stackrun::value v) { return {kind::result, v}; }
constexpr outcome underflow{kind::underflow, 0};
constexpr outcome value_error{kind::value_error, 0};
constexpr outcome depth_error{kind::depth_error, 0};

const run_case run_cases[] = {
    // Stack instructions and the end of a run.
    {"", 7, result(7)},
    {"NUM 7", 3, depth_error},
    {"NUM 1000000001", 4, result(4)},
    {"NUM -1000000001 NUM 99999999999999999999 ADD", 4, underflow},
    {"NUM -1000000000 INV", 0, depth_error},
    {"NUM -1000000000 INV SWP POP", 0, result(1000000000)},
    {"POP", 5, depth_error},
    {"POP POP", 5, underflow},
    {"DUP", 5, depth_error},
    {"DUP POP", 5, result(5)},
    {"SWP", 5, underflow},
    {"NUM 3 SWP POP", 9, result(3)},
    {"INV", -1000000000, result(1000000000)},
    {"INV INV INV", 8, result(-8)},
    {"num 3", 9, result(9)},
    {"FOO Pop NUMX QUIT", 9, result(9)},
    {"POP NUM 5", 1, result(5)},
    // Arithmetic: the left operand is the deeper value.
    {"NUM 3 SUB", 10, result(7)},
    {"NUM 3 SUB", -10, result(-13)},
    {"NUM 3 SWP SUB", 10, result(-7)},
    {"NUM 3 DIV", 7, result(2)},
    {"NUM 3 DIV", -7, result(-2)},
    {"NUM -3 DIV", 7, result(-2)},
    {"NUM 3 MOD", 7, result(1)},
    {"NUM 3 MOD", -7, result(-1)},
    {"NUM -3 MOD", 7, result(1)},
    {"NUM -3 MOD", -7, result(-1)},
    {"NUM 7 SWP DIV", -2, result(-3)},
    {"NUM 7 SWP MOD", -2, result(1)},
    {"INV NUM 7 SWP MOD", 2, result(1)},
    {"DUP DIV", 5, result(1)},
    {"DUP MOD", -5, result(0)},
    // One register twice: what it computes, and where it fails.
    {"DUP DIV", 0, value_error},
    {"DUP MOD", 0, value_error},
    {"INV DUP INV DIV", 7, result(-1)},
    {"DUP MOD NUM 3 ADD", 0, value_error},
    {"DUP SUB NUM 3 ADD", 1000000000, result(3)},
    {"DUP INV ADD", -1000000000, result(0)},
    {"DUP ADD", 500000000, result(1000000000)},
    {"DUP ADD", -500000001, value_error},
    {"DUP INV SUB", 500000001, value_error},
    {"INV DUP INV SUB", 3, result(-6)},
    {"NUM 0 DIV", 5, value_error},
    {"NUM 0 MOD", 5, value_error},
    {"NUM 0 SWP DIV", 0, value_error},
    {"NUM 9 SWP MOD", 0, value_error},
    {"DUP SUB DUP DIV", 4, value_error},
    {"NUM 1000000000 NUM 1 ADD", 0, value_error},
    {"NUM 1000000000 ADD", 1, value_error},
    {"INV NUM 1000000000 SUB", 1, value_error},
    {"NUM -1000000000 ADD", -1, value_error},
    {"NUM 1000 MUL", 1000000, result(1000000000)},
    {"NUM 100000 MUL", 100000, value_error},
    {"NUM 65536 MUL", 65536, value_error},
    {"DUP MUL", 65536, value_error},
    {"DUP MUL", 31622, result(999950884)},
    {"NUM -1000000000 SWP DIV", -1000000000, result(1)},
    {"NUM -1 DIV", -1000000000, result(1000000000)},
    {"NUM -1 MUL", -1000000000, result(1000000000)},
    {"NUM 1 MUL NUM 1 DIV NUM 0 ADD", 6, result(6)},
    {"NUM 0 MUL", 999, result(0)},
    {"NUM 1 MOD", 999, result(0)},
    {"ADD", 3, underflow},
    {"NUM 2 ADD ADD", 1, underflow},
    // Constant arithmetic: folded, with the same failures.
    {"NUM 6 NUM 7 MUL ADD", 1, result(43)},
    {"NUM 1000000000 NUM 1000000000 ADD POP", 1, value_error},
    {"NUM 5 NUM 0 DIV POP", 1, value_error},
    // The first failure decides: a value error before an underflow stays one.
    {"NUM 0 DIV ADD", 5, value_error},
    {"DUP NUM 0 DIV POP POP POP", 5, value_error},
    {"POP POP NUM 0 DIV", 5, underflow},
    {"NUM 1000000000 ADD NUM 5", 1, value_error},
    {"NUM 1000000000 ADD NUM 5", 0, depth_error},
    {"NUM 1000000000 ADD POP POP", 1, value_error},
    {"NUM 1000000000 ADD POP POP", 0, underflow},
};

void PrintTo(const run_case& c, std::ostream* os) {
  *os << '"' << c.program << "\" on " << c.input << " gives ";
  stackrun::PrintTo(c.expected, os);
}

std::string run_case_name(const ::testing::TestParamInfo<run_case>& info) {
  return test_names::case_name(info.index,
                               std::string(info.param.program) + " on " + std::to_string(info.param.input));
}

class RunCase : public ::testing::TestWithParam<run_case> {};

TEST_P(RunCase, MatchesTheRules) {
  const run_case& c = GetParam();
  const auto program = reference::program(c.program);
  EXPECT_EQ(stackrun::run(stackrun::compile(program), c.input), c.expected);
  EXPECT_EQ(reference::run(program, c.input), c.expected) << "the reference model disagrees";
}

INSTANTIATE_TEST_SUITE_P(Machine, RunCase, ::testing::ValuesIn(run_cases), run_case_name);

// What programs compile to: the listing shows which words leave a step.
struct listing_case {
  const char* program;
  const char* listing;
};

void PrintTo(const listing_case& c, std::ostream* os) {
  *os << '"' << c.program << "\" lists as\n" << c.listing;
}

const listing_case listing_cases[] = {
    // The stack words and NUM only move slots: no step.
    {"", "result r0\n"},
    {"DUP POP", "result r0\n"},
    {"INV", "result -r0\n"},
    {"INV INV", "result r0\n"},
    {"DUP SWP POP", "result r0\n"},
    {"NUM 5 SWP POP", "result 5\n"},
    {"NUM 1000000001 FOO num", "result r0\n"},
    // Constant arithmetic folds, whatever its shape.
    {"NUM 6 NUM 7 MUL ADD",
     "r1 = r0 + 42\n"
     "result r1\n"},
    {"NUM -7 NUM 2 DIV NUM 2 MOD SWP POP", "result -1\n"},
    {"NUM 3 INV NUM 4 SUB NUM 2 SWP DIV SWP POP", "result 0\n"},
    // Identities leave no step.
    {"NUM 1 MUL", "result r0\n"},
    {"NUM 1 SWP MUL", "result r0\n"},
    {"NUM -1 MUL", "result -r0\n"},
    {"NUM 0 MUL", "result 0\n"},
    {"NUM 0 SWP MUL", "result 0\n"},
    {"NUM 1 DIV", "result r0\n"},
    {"NUM -1 DIV", "result -r0\n"},
    {"NUM 0 ADD", "result r0\n"},
    {"NUM 0 SWP ADD", "result r0\n"},
    {"NUM 0 SUB", "result r0\n"},
    {"NUM 1 MOD", "result 0\n"},
    {"NUM -1 MOD", "result 0\n"},
    // Negations fold into the step that takes them.
    {"INV NUM 5 SUB",
     "r1 = r0 + 5\n"
     "result -r1\n"},
    {"INV DUP MUL",
     "r1 = r0 * r0\n"
     "result r1\n"},
    {"INV NUM -3 DIV",
     "r1 = r0 / 3\n"
     "result r1\n"},
    {"NUM -3 MOD",
     "r1 = r0 % 3\n"
     "result r1\n"},
    {"NUM 10 SWP SUB",
     "r1 = r0 + -10\n"
     "result -r1\n"},
    {"NUM 7 SWP DIV",
     "r1 = 7 / r0\n"
     "result r1\n"},
    // Registers are reused once no slot holds them.
    {"NUM 3 MUL NUM 1 ADD",
     "r1 = r0 * 3\n"
     "r0 = r1 + 1\n"
     "result r0\n"},
    {"DUP DUP MUL SWP NUM 7 DIV ADD",
     "r1 = r0 * r0\n"
     "r2 = r0 / 7\n"
     "r0 = r1 + r2\n"
     "result r0\n"},
    // Programs that can never end in a result.
    {"ADD", "end in underflow\n"},
    {"POP", "end in depth error\n"},
    {"NUM 7", "end in depth error\n"},
    {"NUM 0 DIV", "end in value error\n"},
    {"DUP NUM 0 MOD", "end in value error\n"},
    {"NUM 1000000000 NUM 1 ADD", "end in value error\n"},
    {"NUM 0 DIV DUP MUL", "end in value error\n"},
    // A step before the end stays: it may fail first.
    {"DUP MUL POP POP",
     "r1 = r0 * r0\n"
     "end in underflow\n"},
    {"DUP ADD DUP",
     "r1 = r0 * 2\n"
     "end in depth error\n"},
    // One register twice: a constant, or one step (a check where x is 0).
    {"DUP SUB NUM 3 ADD", "result 3\n"},
    {"INV DUP INV ADD", "result 0\n"},
    {"DUP INV SUB",
     "r1 = r0 * 2\n"
     "result r1\n"},
    {"INV DUP INV DIV NUM 5 MUL",
     "r1 = 0 % r0\n"
     "result -5\n"},
    {"DUP MOD", "r1 = 0 % r0\nresult 0\n"},
};

class Listing : public ::testing::TestWithParam<listing_case> {};

TEST_P(Listing, ShowsTheCompiledSteps) {
  EXPECT_EQ(stackrun::compile(GetParam().program).listing(), GetParam().listing);
}

INSTANTIATE_TEST_SUITE_P(Compiler, Listing, ::testing::ValuesIn(listing_cases),
                         [](const ::testing::TestParamInfo<listing_case>& info) {
                           return test_names::case_name(info.index, info.param.program);
                         });

// Text followed by the blanks that the number scanner may read.
std::string with_slack(std::string_view text) {
  std::string s(text);
  s.append(stackrun::scan::slack, ' ');
  return s;
}

// The number scanner that program text and the input stream share.
TEST(Scan, SignDigitsAndSaturation) {
  struct scan_case {
    std::string_view text;
    bool ok;
    std::int64_t value;
    std::size_t length;  // bytes the number takes
  };
  constexpr auto most = static_cast<std::int64_t>(stackrun::scan::saturated);
  const scan_case cases[] = {
      {"0", true, 0, 1},
      {"-0", true, 0, 2},
      {"+17 ", true, 17, 3},
      {"-1000000000", true, -1000000000, 11},
      {"12ab", true, 12, 2},
      {"0000000000000000000000042", true, 42, 25},
      {"999999999999", true, 999999999999, 12},
      {"1000000000000", true, most, 13},
      {"1000000000001", true, most, 13},
      {"-99999999999999999999999999", true, -most, 27},
      {"-", false, 0, 1},
      {"+x", false, 0, 1},
      {"--5", false, 0, 1},
      {"x", false, 0, 0},
  };
  for (const scan_case& c : cases) {
    const std::string padded = with_slack(c.text);
    const stackrun::scan::number n = stackrun::scan::whole(padded.c_str());
    EXPECT_EQ(n.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(n.value, c.value) << c.text;
    }
    EXPECT_EQ(static_cast<std::size_t>(n.end - padded.c_str()), c.length) << c.text;
  }
}

// The short road of the scanner reads exactly what whole() reads, for every
// sign, every run of up to five digits and what may follow them: it takes
// every number of up to four digits, and says when one is longer.
TEST(Scan, SmallReadsAsWholeDoes) {
  std::string text;
  for (const std::string_view sign : {"", "-", "+"})
    for (std::size_t length = 0; length <= 5; ++length) {
      std::size_t runs = 1;
      for (std::size_t i = 0; i < length; ++i) runs *= 10;
      for (std::size_t run = 0; run < runs; ++run)
        for (const char after : {' ', '\n', 'x', '-'}) {
          text.assign(sign);
          for (std::size_t i = 0, r = run; i < length; ++i, r /= 10) text += static_cast<char>('0' + r % 10);
          text += after;
          const std::string padded = with_slack(text);
          const stackrun::scan::small_number s = stackrun::scan::small(padded.c_str());
          const stackrun::scan::number w = stackrun::scan::whole(padded.c_str());
          // Five digits: the four it reads end at a digit, which tells
          // its reader that the number is longer.
          const bool longer = s.ok && *s.end >= '0' && *s.end <= '9';
          ASSERT_EQ(s.ok && !longer, w.ok && length <= 4) << text;
          ASSERT_EQ(longer, length == 5) << text;
          if (s.ok && !longer) {
            ASSERT_EQ(s.value, w.value) << text;
            ASSERT_EQ(s.end, w.end) << text;
          }
        }
    }
}

// A number cut anywhere and scanned in two calls reads as in one.
TEST(Scan, DigitsGoOnAcrossPieces) {
  for (const std::string_view digits :
       {"00012345678901234567", "999999999999999", "0000000000000000", "1234567"}) {
    const std::string text = with_slack(digits);
    std::uint64_t whole = 0;
    stackrun::scan::digits(text.c_str(), whole);
    for (std::size_t cut = 0; cut <= digits.size(); ++cut) {
      const std::string first = with_slack(digits.substr(0, cut));  // as a read before its refill
      std::uint64_t pieces = 0;
      stackrun::scan::digits(first.c_str(), pieces);
      stackrun::scan::digits(text.c_str() + cut, pieces);
      EXPECT_EQ(pieces, whole) << text << " cut at " << cut;
    }
  }
}

TEST(Decode, ExactWordsOnly) {
  for (const stackrun::op_info& row : stackrun::ops) {
    if (row.code != stackrun::op::NOP) {
      EXPECT_EQ(stackrun::decode(row.name), row.code) << row.name;
    }
  }
  for (const char* w : {"num", "Pop", "NUMX", "NU", "", "END", "QUIT", "ADD ", "MOD\n"})
    EXPECT_EQ(stackrun::decode(w), stackrun::op::NOP) << w;
}

// Division through double must be exact for every pair of values.
TEST(Arithmetic, QuotientAndRemainderAreExact) {
  std::vector<stackrun::value> edges{0, 1, 2, 3, 7, 10, 999999999, 1000000000, 65536, 31623, 46341};
  const std::size_t plain = edges.size();
  for (std::size_t i = 0; i < plain; ++i) edges.push_back(-edges[i]);
  std::mt19937 rng(1);
  std::uniform_int_distribution<stackrun::value> any(-1000000000, 1000000000);
  std::vector<std::pair<stackrun::value, stackrun::value>> pairs;
  for (auto a : edges)
    for (auto b : edges) pairs.emplace_back(a, b);
  for (int i = 0; i < 200000; ++i) {
    const stackrun::value b = any(rng) >> (i % 31);
    pairs.emplace_back(any(rng), b);
    if (b != 0) {  // exact multiples, and their neighbours
      const stackrun::value q = any(rng) % (1000000000 / std::abs(b) + 1);
      pairs.emplace_back(q * b, b);
      if (std::abs(q * b) < 1000000000) pairs.emplace_back(q * b + (q < 0 ? -1 : 1), b);
    }
  }
  for (auto [a, b] : pairs) {
    if (b == 0) continue;
    ASSERT_EQ(stackrun::quotient(a, b), a / b) << a << " / " << b;
    ASSERT_EQ(stackrun::remainder(a, b), a % b) << a << " % " << b;
  }
}

// Random programs: compiled code against the reference, one value at a
// time and in batches.
std::string random_program(std::mt19937& rng) {
  static const char* const words[] = {"POP", "INV", "DUP", "SWP", "ADD", "SUB",
                                      "MUL", "DIV", "MOD", "NUM", "NUM", "FOO"};
  static const char* const constants[] = {
      "0", "1", "-1", "2", "3", "-7", "1000", "31623", "1000000000", "-1000000000", "1000000001", "65536"};
  return test_programs::random_words(rng, words, constants, 14);
}

stackrun::value random_value(std::mt19937& rng) {
  static const stackrun::value edges[] = {0, 1, -1, 2, -2, 1000000000, -1000000000, 31623, 65536, 7};
  if (rng() % 2) return edges[rng() % std::size(edges)];
  return static_cast<stackrun::value>(rng() % 2000000001) - 1000000000;
}

TEST(Compiled, AgreesWithReferenceOnRandomPrograms) {
  std::mt19937 rng(7);
  stackrun::workspace w;
  for (int t = 0; t < 20000; ++t) {
    const std::string text = random_program(rng);
    const auto program = reference::program(text);
    const stackrun::program compiled = stackrun::compile(program);
    const stackrun::code& c = stackrun::code_of(compiled);
    std::vector<stackrun::value> in(1 + rng() % 300);
    for (auto& v : in) v = random_value(rng);
    std::vector<outcome> out(in.size());
    stackrun::detail::run(c, in, out, w);
    for (std::size_t i = 0; i < in.size(); ++i)
      ASSERT_EQ(out[i], reference::run(program, in[i])) << "program: " << text << " input: " << in[i];
  }
}

// Programs run as they are read, a few values at once in rows, against the
// reference: each lane on its own, whatever the others do.
struct listed_commands {
  const std::vector<stackrun::instruction>& program;
  std::size_t at = 0;
  bool next(stackrun::op& o) {
    // Other words do nothing; a source gives commands only.
    while (at < program.size() && stackrun::decode(program[at].word) == stackrun::op::NOP) ++at;
    if (at == program.size()) return false;
    o = stackrun::decode(program[at++].word);
    return true;
  }
  bool operand(std::int64_t& k) {
    k = program[at - 1].operand;
    return true;
  }
  bool refused() const { return false; }
};

TEST(Rows, AgreeWithReferenceOnRandomPrograms) {
  std::mt19937 rng(19);
  for (int t = 0; t < 20000; ++t) {
    const std::string text = random_program(rng);
    const auto program = reference::program(text);
    stackrun::value in[stackrun::row_lanes] = {};
    const std::size_t n = 1 + rng() % stackrun::row_lanes;
    for (std::size_t i = 0; i < n; ++i) in[i] = random_value(rng);
    stackrun::rows r;
    std::copy_n(in, n, start(r, n));
    listed_commands src{program};
    ASSERT_TRUE(run_rows(src, r)) << text;
    outcome out[stackrun::row_lanes];
    outcomes(r, n, out);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(out[i], reference::run(program, in[i])) << "program: " << text << " input: " << in[i];
  }
}

// The rows' arithmetic at the edges of each rule (arithmetic_edges in
// code.hpp), against the scalar rule (apply) that the compiler folds and
// the runner runs, in every lane of rows of one to eight values (four or
// fewer take the narrow half), failing and passing lanes side by side.
// Each pair runs as "a OP b" with b a constant, and as "a OP b" with a a
// constant and b the lane's value.
using stackrun::arithmetic_edge;
using stackrun::arithmetic_edges;

outcome scalar_rule(const arithmetic_edge& e) {
  const std::optional<stackrun::value> r = stackrun::apply(e.o, e.a, e.b);
  return r ? outcome{kind::result, *r} : outcome{kind::value_error, 0};
}

TEST(Rows, ArithmeticAtTheEdgesOfEachRule) {
  constexpr std::size_t edges = std::size(arithmetic_edges);
  for (std::size_t i = 0; i < edges; ++i) {
    const arithmetic_edge& e = arithmetic_edges[i];
    const std::string word(stackrun::info(e.o).name);
    // Lane j runs edge i + j of the same command where there is one, so
    // that failing and passing lanes sit side by side.
    std::vector<arithmetic_edge> lanes;
    for (std::size_t k = 0; k < edges && lanes.size() < stackrun::row_lanes; ++k)
      if (arithmetic_edges[(i + k) % edges].o == e.o) lanes.push_back(arithmetic_edges[(i + k) % edges]);
    for (std::size_t n = 1; n <= lanes.size(); ++n)
      for (bool constant_b : {true, false}) {
        // The input is a (b the constant), or b (a the constant, the input
        // swapped under it); the other lanes take their own edge's input
        // with this edge's constant.
        const std::string text = constant_b ? "NUM " + std::to_string(e.b) + " " + word
                                            : "NUM " + std::to_string(e.a) + " SWP " + word;
        const auto program = reference::program(text);
        stackrun::rows r;
        stackrun::value* in = start(r, n);
        for (std::size_t j = 0; j < n; ++j) in[j] = constant_b ? lanes[j].a : lanes[j].b;
        listed_commands src{program};
        ASSERT_TRUE(run_rows(src, r)) << text;
        outcome out[stackrun::row_lanes];
        outcomes(r, n, out);
        for (std::size_t j = 0; j < n; ++j) {
          const arithmetic_edge lane{e.o, constant_b ? lanes[j].a : e.a, constant_b ? e.b : lanes[j].b};
          EXPECT_EQ(out[j], scalar_rule(lane))
              << lane.a << " " << word << " " << lane.b << ", lane " << j << " of " << n;
        }
      }
  }
}

// Deep stacks with many live registers shrink the batch; results stay.
TEST(Compiled, ManyLiveRegisters) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "DUP NUM 1 ADD ";
  for (int i = 0; i < 5000; ++i) text += "SUB ";
  const auto program = reference::program(text);
  const stackrun::program compiled = stackrun::compile(program);
  const stackrun::code& c = stackrun::code_of(compiled);
  EXPECT_GT(c.registers, 4000u);
  EXPECT_LT(stackrun::lanes_for(c), 256u);
  std::vector<stackrun::value> in{0, 5, -5, 999999999, 1000000000, -1000000000};
  std::vector<outcome> out(in.size());
  stackrun::workspace w;
  stackrun::detail::run(c, in, out, w);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], reference::run(program, in[i])) << in[i];
}

}  // namespace

namespace {

// Program text compiles to the same code as the driver's reading of it.
TEST(CompileText, MatchesRecords) {
  const char* const texts[] = {"",
                               "NUM 3 MUL NUM 1 ADD",
                               "NUM +4 ADD",
                               "NUM 5ADD",
                               "num 3 FOO",
                               "NUM 99999999999999999999999 ADD",
                               "\tDUP\r\nMUL  ",
                               "NUM -0 SUB",
                               "QUIT"};
  for (const char* t : texts) {
    const stackrun::program c = stackrun::compile(std::string_view(t));
    const auto records = reference::program(t);
    EXPECT_EQ(c.listing(), stackrun::compile(records).listing()) << t;
    for (stackrun::value v : {0, 7, -31623, 1000000000})
      EXPECT_EQ(stackrun::run(c, v), reference::run(records, v)) << t << " on " << v;
  }
}

struct syntax_case {
  const char* text;
  const char* what;
  std::size_t offset;
};

TEST(CompileText, RejectsWhatIsNotAProgram) {
  const syntax_case cases[] = {
      {"NUM", "NUM is not followed by a number", 3},
      {"NUM x", "NUM is not followed by a number", 4},
      {"NUM -", "NUM is not followed by a number", 4},
      {"DUP NUM\n\t+ ADD", "NUM is not followed by a number", 9},
      {"ADD END", "the program holds the word END", 4},
      {"NUM 1 END 1 5", "the program holds the word END", 6},
  };
  for (const syntax_case& c : cases) {
    try {
      (void)stackrun::compile(std::string_view(c.text));
      ADD_FAILURE() << "compiled: " << c.text;
    } catch (const stackrun::syntax_error& e) {
      EXPECT_STREQ(e.what(), c.what) << c.text;
      EXPECT_EQ(e.offset(), c.offset) << c.text;
    }
  }
}

// The public entry points check what the compiled code assumes.
TEST(PublicRun, InputsOutsideTheRangeAreInputErrors) {
  const stackrun::program inv = stackrun::compile("INV");
  EXPECT_EQ(stackrun::run(inv, 2000000000), (outcome{kind::input_error, 0}));
  EXPECT_EQ(stackrun::run(inv, INT32_MIN), (outcome{kind::input_error, 0}));
  EXPECT_EQ(stackrun::run(inv, -1000000000), (outcome{kind::result, 1000000000}));
  const std::vector<std::int64_t> wide{1, INT64_MIN, 1000000001, -1000000000, INT64_MAX};
  std::vector<outcome> out(wide.size());
  stackrun::run(stackrun::compile("NUM 0 DIV"), wide, out);
  const std::vector<outcome> expected{{kind::value_error, 0},
                                      {kind::input_error, 0},
                                      {kind::input_error, 0},
                                      {kind::value_error, 0},
                                      {kind::input_error, 0}};
  EXPECT_EQ(out, expected);
  const std::vector<std::int32_t> narrow{INT32_MIN, 7};
  std::vector<outcome> two(2);
  stackrun::run(inv, narrow, two);
  EXPECT_EQ(two, (std::vector<outcome>{{kind::input_error, 0}, {kind::result, -7}}));
  std::vector<outcome> short_out(1);
  EXPECT_THROW(stackrun::run(inv, narrow, short_out), std::invalid_argument);
}

TEST(PublicRun, EmptyProgramGivesItsInput) {
  const stackrun::program p;
  EXPECT_EQ(stackrun::run(p, 5), (outcome{kind::result, 5}));
  EXPECT_EQ(p.listing(), stackrun::compile("").listing());
}

// Many programs on a few inputs, and a few programs on many: row-major,
// each outcome that of run(), the same for every thread count.
struct population_case {
  int programs;
  int inputs;
  friend std::ostream& operator<<(std::ostream& os, const population_case& c) {
    return os << c.programs << " programs on " << c.inputs << " inputs";
  }
};

class Evaluate : public ::testing::TestWithParam<population_case> {};

TEST_P(Evaluate, RowMajorAndTheSameForEveryThreadCount) {
  std::mt19937 rng(3);
  std::vector<stackrun::program> programs;
  std::vector<std::string> texts;
  for (int i = 0; i < GetParam().programs; ++i) {
    texts.push_back(random_program(rng));
    programs.push_back(stackrun::compile(texts.back()));
  }
  std::vector<std::int64_t> inputs{0, 1, -1, 7, 1000000000, -1000000000, 5000000000, 31623};
  while (inputs.size() < static_cast<std::size_t>(GetParam().inputs))
    inputs.push_back(static_cast<std::int64_t>(rng() % 4001) - 2000);
  inputs.resize(static_cast<std::size_t>(GetParam().inputs));
  std::vector<outcome> one(programs.size() * inputs.size());
  stackrun::evaluate(programs, inputs, one, 1);
  for (std::size_t i = 0; i < programs.size(); ++i)
    for (std::size_t j = 0; j < inputs.size(); ++j)
      ASSERT_EQ(one[i * inputs.size() + j], stackrun::run(programs[i], inputs[j]))
          << texts[i] << ", input " << j;
  for (unsigned threads : {0u, 2u, 3u, 16u}) {
    std::vector<outcome> many(one.size());
    stackrun::evaluate(programs, inputs, many, threads);
    EXPECT_EQ(many, one) << threads << " threads";
  }
  std::vector<outcome> wrong(one.size() - 1);
  EXPECT_THROW(stackrun::evaluate(programs, inputs, wrong), std::invalid_argument);
  // No inputs, or no programs: nothing to do, and no outcome.
  std::vector<outcome> none;
  EXPECT_NO_THROW(stackrun::evaluate(programs, {}, none));
  EXPECT_NO_THROW(stackrun::evaluate({}, inputs, none));
  std::vector<outcome> one_too_many(1);
  EXPECT_THROW(stackrun::evaluate(programs, {}, one_too_many), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Population, Evaluate,
                         ::testing::Values(population_case{300, 8}, population_case{3000, 16},
                                           population_case{3, 40000}, population_case{1, 9000}));

}  // namespace
