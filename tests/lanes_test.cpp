// The lane roads (machine/lanes.hpp): every road this processor can take,
// against the reference model, on the edges of each rule in vector form
// and on random programs of every shape, in batches of every length
// around a vector and a pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lane_edges.hpp"
#include "machine.hpp"
#include "random_program.hpp"
#include "reference.hpp"

namespace {

using stackrun::kind;
using stackrun::lane_road;
using stackrun::outcome;
using stackrun::value;

constexpr value limit = stackrun::value_limit;

std::vector<lane_road> roads() {
  std::vector<lane_road> out;
  for (lane_road r : {lane_road::portable, lane_road::avx2, lane_road::avx512})
    if (stackrun::road_supported(r)) out.push_back(r);
  return out;
}

// The outcomes of a program's plan on a road, as one batch.
std::vector<outcome> run_on(lane_road r, const stackrun::program& p, const std::vector<value>& in) {
  std::vector<value> values(in.size(), -7);
  std::vector<kind> kinds(in.size(), kind::input_error);
  stackrun::lane_space w;
  stackrun::run_lanes(r, stackrun::code_of(p).lanes, in, values, kinds, w);
  std::vector<outcome> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = {kinds[i], values[i]};
  return out;
}

// Checks every road on these inputs, each input also alone and in batches
// of 10, 16, 17 and 37 (one vector and more of AVX2 and AVX-512, with
// their tails), of 64, 127, 128 and 129 (the few vectors built for each
// count, and a pair plan's group of eight vectors, whole, short and one
// more), the whole list, the list over and over in a batch of more than
// two passes of the most cases a pass takes (1,024), and an empty batch
// (whose spans may hold no memory at all).
void agree(const std::string& text, const std::vector<value>& inputs) {
  const auto program = reference::program(text);
  const stackrun::program compiled = stackrun::compile(program);
  std::vector<value> in;
  for (std::size_t copy = 0; in.size() < 300; ++copy)
    for (std::size_t i = 0; i < inputs.size(); ++i) in.push_back(inputs[(i + copy) % inputs.size()]);
  std::vector<outcome> expected(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) expected[i] = reference::run(program, in[i]);
  for (lane_road r : roads()) {
    const std::vector<outcome> got = run_on(r, compiled, in);
    for (std::size_t i = 0; i < in.size(); ++i)
      ASSERT_EQ(got[i], expected[i]) << stackrun::road_name(r) << ": " << text << " on " << in[i] << " (lane "
                                     << i << " of " << in.size() << ")";
    std::vector<value> passes;
    for (std::size_t i = 0; passes.size() < 2 * 1024 + 37; i = (i + 1) % in.size()) passes.push_back(in[i]);
    const std::vector<outcome> many = run_on(r, compiled, passes);
    for (std::size_t i = 0; i < passes.size(); ++i)
      ASSERT_EQ(many[i], expected[i % in.size()])
          << stackrun::road_name(r) << ": " << text << " on " << passes[i] << " (lane " << i << " of "
          << passes.size() << ")";
    for (std::size_t n : {0, 1, 10, 16, 17, 37, 64, 127, 128, 129}) {
      const std::vector<value> part(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      const std::vector<outcome> few = run_on(r, compiled, part);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(few[i], expected[i])
            << stackrun::road_name(r) << ": " << text << " on " << in[i] << " in a batch of " << n;
    }
  }
}

class LaneEdges : public testing::TestWithParam<lane_edges::edge> {};

using lane_edges::edge;
using lane_edges::edges;

TEST_P(LaneEdges, EveryRoadAgreesWithReference) { agree(GetParam().program, GetParam().inputs); }

INSTANTIATE_TEST_SUITE_P(Roads, LaneEdges, testing::ValuesIn(edges), [](const auto& info) {
  std::string name;
  for (const char* c = info.param.what; *c != 0; ++c)
    name += (std::isalnum(static_cast<unsigned char>(*c)) != 0) ? *c : '_';
  return name;
});

// Every road's vector form of each rule against the definition, on operands
// spread over the whole range and packed near its edges.
std::vector<value> spread(std::mt19937& rng, std::size_t n) {
  static const value near[] = {0,     1,      -1,     2,     -2,    31622,  31623,         -31623, 44721,
                               65536, -65536, 65537,  92682, 46341, -46341, limit - 1,     limit,  -limit,
                               7,     -7,     100000, 3,     -3,    999999, 1000000001 / 2};
  std::vector<value> out(n);
  for (auto& v : out) {
    const auto pick = rng() % 3;
    if (pick == 0) {
      v = near[rng() % std::size(near)];
    } else if (pick == 1) {
      v = static_cast<value>(rng() % 2000001) - 1000000;
    } else {
      v = static_cast<value>(rng() % 2000000001) - limit;
    }
  }
  return out;
}

// Random programs of every shape: deep and shallow, with constants at the
// edges of every rule, on random batches.
std::string random_program(std::mt19937& rng) {
  static const char* const words[] = {"POP", "INV", "DUP", "DUP", "SWP", "ADD", "SUB",
                                      "MUL", "DIV", "MOD", "NUM", "NUM", "NUM", "FOO"};
  static const char* const constants[] = {"0",     "1",          "-1",          "2",          "3",
                                          "-7",    "1000",       "31622",       "1000000000", "-1000000000",
                                          "65536", "1000000001", "-2147483648", "99"};
  return test_programs::random_words(rng, words, constants, 24);
}

TEST(LaneRoads, AgreeWithReferenceOnRandomPrograms) {
  std::mt19937 rng(2027);
  for (int t = 0; t < 4000; ++t) {
    const std::string text = random_program(rng);
    agree(text, spread(rng, 1 + rng() % 40));
  }
}

// A population of programs that mostly run to their end, on small inputs,
// as a search has them: the folding and dropping of the plan on the common
// road.
TEST(LaneRoads, AgreeWithReferenceOnSearchLikePrograms) {
  std::mt19937 rng(11);
  static const char* const binary[] = {"ADD", "SUB", "MUL", "DIV", "MOD", "SWP"};
  for (int t = 0; t < 3000; ++t) {
    std::string text;
    int depth = 1;
    for (int left = 10; left > 0; --left) {
      const auto pick = rng() % 4;
      if (depth > 1 && (depth - 1 >= left || pick < 2)) {
        const auto which = rng() % 6;
        text += binary[which];
        depth -= which == 5 ? 0 : 1;
      } else if (pick == 2) {
        text += "NUM " + std::to_string(static_cast<int>(rng() % 199) - 99);
        ++depth;
      } else if (pick == 3) {
        text += "DUP";
        ++depth;
      } else {
        text += "INV";
      }
      text += ' ';
    }
    std::vector<value> in(1 + rng() % 60);
    for (auto& v : in) v = static_cast<value>(rng() % 201) - 100;
    agree(text, in);
  }
}

// Deep programs with many live registers take passes of fewer lanes.
TEST(LaneRoads, ManyLiveRegisters) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "DUP NUM 1 ADD ";
  for (int i = 0; i < 3000; ++i) text += "SUB ";
  agree(text, {0, 5, -5, 999999999, limit, -limit});
}

// Forcing a road makes every later run take it; the processor's best is
// what runs otherwise.
TEST(LaneRoads, ForcedRoadIsTaken) {
  const lane_road before = stackrun::current_road();
  for (lane_road r : roads()) {
    ASSERT_TRUE(stackrun::force_road(r));
    EXPECT_EQ(stackrun::current_road(), r);
    const auto program = reference::program("DUP NUM 1 ADD MUL");
    std::vector<value> in{65536, 3};
    std::vector<outcome> out(in.size());
    stackrun::workspace w;
    stackrun::detail::run(stackrun::code_of(stackrun::compile(program)), in, out, w);
    EXPECT_EQ(out[0], (outcome{kind::value_error, 0})) << stackrun::road_name(r);
    EXPECT_EQ(out[1], (outcome{kind::result, 12})) << stackrun::road_name(r);
  }
  stackrun::force_road(before);
}

// --- Score in the lanes: each road's tally against the plain one. --------

using stackrun::loss;
using stackrun::tally;

std::string shown(const tally& t) {
  return "{high " + std::to_string(t.high) + ", mid " +
         std::to_string(static_cast<std::uint64_t>(t.low >> 64)) + ", low " +
         std::to_string(static_cast<std::uint64_t>(t.low)) + ", failed " + std::to_string(t.failed) +
         ", hits " + std::to_string(t.hits) + "}";
}

// Targets of every kind the losses tell apart: near the results, at and
// beside each near bound, and anywhere in int64 (sums past 2^64 and 2^128).
std::vector<std::int64_t> targets_for(std::mt19937& rng, std::size_t n, int spread) {
  constexpr std::int64_t edges[] = {INT64_MIN,
                                    INT64_MAX,
                                    stackrun::near_absolute,
                                    -stackrun::near_absolute,
                                    stackrun::near_absolute + 1,
                                    -stackrun::near_absolute - 1,
                                    stackrun::near_squared,
                                    -stackrun::near_squared,
                                    stackrun::near_squared + 1,
                                    -stackrun::near_squared - 1,
                                    limit,
                                    -limit,
                                    limit + 1,
                                    std::int64_t{INT32_MIN},
                                    0};
  std::vector<std::int64_t> t(n);
  for (auto& v : t) {
    switch (spread) {
      case 0:  // the results themselves, about: many hits
        v = static_cast<std::int64_t>(rng() % 11) - 5;
        break;
      case 1:  // within the near bound of squares
        v = static_cast<std::int64_t>(std::uint64_t{rng()} % (2 * stackrun::near_squared + 1)) -
            stackrun::near_squared;
        break;
      case 2:  // at the edges
        v = edges[rng() % std::size(edges)];
        break;
      case 3:  // within the range, often at its ends
        v = rng() % 3 == 0 ? (rng() % 2 == 0 ? limit : -limit)
                           : static_cast<std::int64_t>(rng() % 2000000001) - limit;
        break;
      default:
        v = static_cast<std::int64_t>(std::uint64_t{rng()} << 32 | rng());
    }
  }
  return t;
}

// Every loss of one program on one batch: score_lanes on each road against
// add_chunk over run_lanes's outcomes (the cases that `excluded` flags
// made input errors), with `near` as score finds it and, where it holds,
// without it too.
void score_agrees(const std::string& text, const std::vector<value>& in,
                  const std::vector<std::int64_t>& targets, const std::vector<std::uint8_t>& excluded) {
  const stackrun::program compiled = stackrun::compile(reference::program(text));
  const stackrun::plan& p = stackrun::code_of(compiled).lanes;
  std::vector<value> keys(targets.size());
  std::transform(targets.begin(), targets.end(), keys.begin(), stackrun::hit_key);
  for (lane_road r : roads()) {
    std::vector<value> values(in.size());
    std::vector<kind> kinds(in.size());
    stackrun::lane_space w;
    stackrun::run_lanes(r, p, in, values, kinds, w);
    for (std::size_t i = 0; i < in.size(); ++i)
      if (!excluded.empty() && excluded[i] != 0) kinds[i] = kind::input_error;
    for (const loss l : {loss::absolute, loss::squared, loss::hits}) {
      const bool near = stackrun::all_within(
          targets, l == loss::squared ? stackrun::near_squared : stackrun::near_absolute);
      tally plain;
      stackrun::add_chunk(plain, l, values, kinds, targets, near);
      for (const bool as_near : {near, false}) {
        const stackrun::score_chunk b{targets.data(), stackrun::keyed(l, targets) ? keys.data() : nullptr,
                                      excluded.empty() ? nullptr : excluded.data(), l, as_near};
        tally fused;
        stackrun::score_lanes(r, p, in, b, fused, w);
        ASSERT_TRUE(fused == plain) << stackrun::road_name(r) << ", loss " << static_cast<int>(l)
                                    << (as_near ? ", near" : "") << ": " << text << " on " << in.size()
                                    << " cases: " << shown(fused) << " against " << shown(plain);
      }
    }
  }
}

// The same over batches of every length around a vector, a pass and a
// pair plan's group (64 cases on AVX2, 128 on AVX-512), where a call of
// one pass adds its terms up its own way, with and without excluded cases.
void score_agrees(std::mt19937& rng, const std::string& text, const std::vector<value>& inputs) {
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{16}, std::size_t{17}, std::size_t{37},
        std::size_t{64}, std::size_t{65}, std::size_t{128}, std::size_t{129}, std::size_t{300}}) {
    std::vector<value> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = inputs[i % inputs.size()];
    const std::vector<std::int64_t> targets = targets_for(rng, n, static_cast<int>(rng() % 5));
    std::vector<std::uint8_t> excluded;
    if (rng() % 2 == 0) {
      excluded.resize(n);
      for (auto& e : excluded) e = rng() % 5 == 0 ? 1 : 0;
    }
    score_agrees(text, in, targets, excluded);
  }
}

TEST(LaneScore, AgreesWithThePlainTallyAtTheEdges) {
  std::mt19937 rng(5);
  for (const edge& e : edges) {
    SCOPED_TRACE(e.what);
    for (int spread = 0; spread < 5; ++spread) {
      std::vector<value> in(300);
      for (std::size_t i = 0; i < in.size(); ++i) in[i] = e.inputs[i % e.inputs.size()];
      score_agrees(e.program, in, targets_for(rng, in.size(), spread), {});
    }
    score_agrees(rng, e.program, e.inputs);
  }
}

// Results at the range's ends against targets at the far ends of int64,
// each term the largest a loss takes, squared sums well past 2^128.
TEST(LaneScore, AgreesWithThePlainTallyOnTheLargestTerms) {
  const std::vector<value> in(300, limit);
  for (const char* text : {"", "INV", "POP NUM 1000000000", "NUM 1 SUB NUM 1 ADD"}) {
    for (const std::int64_t t : {INT64_MIN, INT64_MAX, std::int64_t{0}}) {
      SCOPED_TRACE(std::string(text) + " against " + std::to_string(t));
      score_agrees(text, in, std::vector<std::int64_t>(in.size(), t), {});
    }
  }
}

TEST(LaneScore, AgreesWithThePlainTallyOnRandomPrograms) {
  std::mt19937 rng(2029);
  for (int t = 0; t < 1500; ++t) score_agrees(rng, random_program(rng), spread(rng, 1 + rng() % 40));
}

TEST(LaneScore, AgreesWithThePlainTallyWithManyLiveRegisters) {
  std::mt19937 rng(3);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "DUP NUM 1 ADD ";
  for (int i = 0; i < 3000; ++i) text += "SUB ";
  score_agrees(rng, text, {0, 5, -5, 999999999, limit, -limit});
}

// The plan keeps what can fail or reach the end, and no more.
// The steps a plan keeps, and whether it is a pair plan (two registers,
// each step reading the one it does not write), which the vector roads
// run in their own registers.
struct kept {
  const char* program;
  std::uint32_t steps;
  bool pair;
};
const kept plans[] = {
    {"DUP NUM 3 DIV POP", 0, false},                          // cannot fail, never read
    {"DUP NUM 3 MOD POP", 0, false},                          //
    {"DUP NUM 3 ADD POP", 1, true},                           // can fail
    {"DUP NUM 0 SWP DIV POP", 1, true},                       // a zero divisor can fail it
    {"NUM 3 DIV NUM 5 MOD", 2, true},                         // both reach the end
    {"DUP NUM 7 MOD DUP", 0, false},                          // a depth error: nothing reaches the end
    {"NUM 0 DIV DUP ADD", 0, false},                          // every run fails at the first division
    {"INV NUM 1 MUL NUM 0 ADD", 0, false},                    // identities
    {"DUP MUL NUM 3 ADD NUM 2 SWP DIV", 3, true},             // r1 = r0 * r0, r0 = r1 + 3, r1 = 2 / r0
    {"DUP NUM 1 ADD MUL", 2, false},                          // r1 = r0 + 1, r2 = r0 * r1: three registers
    {"DUP NUM 1 ADD DUP NUM 1 ADD MUL ADD", 4, false},        // three live at once
    {"NUM 5 ADD NUM -3 ADD NUM 2 MUL", 1, true},              // a run of steps by constants: one
    {"NUM 3 ADD DUP NUM 4 ADD MUL", 3, false},                // a result read twice ends a run
    {"NUM 1000 MUL NUM 500 ADD NUM 999999999 MUL", 2, true},  // no operand gets through all three
    {"DUP NUM 3 ADD NUM 5 MUL SWP NUM 2 ADD DIV", 3, false},  // a run, another, a quotient
};

TEST(LanePlan, DropsWhatCannotChangeAnOutcome) {
  for (const kept& k : plans) {
    const stackrun::program compiled = stackrun::compile(k.program);
    const stackrun::plan& p = stackrun::code_of(compiled).lanes;
    EXPECT_EQ(p.count, k.steps) << k.program;
    EXPECT_EQ(p.pair, k.pair) << k.program;
  }
}

// A plan made again into the one of the program before (as the filter
// makes one for each long batch) is the plan made afresh, whatever the
// one before held: longer or shorter, inline or not, or none at all.
TEST(LanePlan, MadeAgainInPlaceIsMadeAfresh) {
  std::string many;
  for (int i = 0; i < 400; ++i) many += "DUP NUM " + std::to_string(i % 17 - 8) + " MUL ADD NUM 3 SWP DIV ";
  std::vector<std::string> programs = {
      many,         "DUP MUL",           "",        "NUM 0 DIV",
      many + "DUP", "DUP NUM 1 ADD MUL", "POP POP", "DUP NUM 7 MOD SWP NUM 3 DIV ADD DUP ADD DUP ADD"};
  std::mt19937 rng(31);
  for (int t = 0; t < 300; ++t) programs.push_back(random_program(rng));
  const auto same = [](const stackrun::lane_step& a, const stackrun::lane_step& b) { return a == b; };
  stackrun::plan reused;
  for (const std::string& text : programs) {
    const stackrun::program compiled = stackrun::compile(text);
    const stackrun::code& c = stackrun::code_of(compiled);
    const stackrun::plan fresh = stackrun::make_plan(c);
    stackrun::make_plan(c, reused);
    EXPECT_TRUE(reused.made) << text;
    EXPECT_EQ(reused.end_kind, fresh.end_kind) << text;
    EXPECT_EQ(reused.answer, fresh.answer) << text;
    EXPECT_EQ(reused.registers, fresh.registers) << text;
    EXPECT_EQ(reused.pair, fresh.pair) << text;
    ASSERT_EQ(reused.count, fresh.count) << text;
    for (std::size_t i = 0; i < fresh.count; ++i)
      EXPECT_TRUE(same(reused.steps()[i], fresh.steps()[i])) << text << ", step " << i;
    for (std::size_t i = 0; i < fresh.near.size(); ++i)
      EXPECT_TRUE(same(reused.near[i], fresh.near[i])) << text << ", inline step " << i;
  }
}

}  // namespace
