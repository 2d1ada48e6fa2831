// stackrun::trace: the words carried out, the stack after each, the
// failing word, and an outcome that is always run's.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "machine.hpp"
#include "random_program.hpp"

namespace {

using stackrun::kind;
using stackrun::outcome;

// A trace as one line: "index word: stack" per step, "!" before a failing
// word's kind, then "=> " and the outcome.
std::string shown(const stackrun::trace_result& t) {
  std::string s;
  for (const stackrun::trace_step& step : t.steps) {
    s += std::to_string(step.index) + ' ' + step.word + ':';
    // An empty stack adds nothing, so a POP of the only value shows as "0 POP:" with the separator
    // right after it.
    for (const stackrun::value v : step.stack) s += ' ' + std::to_string(v);
    // In a step, kind::result means that the word did not fail.
    if (step.failure != kind::result) s += " !" + std::string(stackrun::kind_name(step.failure));
    s += " | ";
  }
  s += "=> " + std::string(stackrun::kind_name(t.outcome.kind));
  if (t.outcome.kind == kind::result) s += ' ' + std::to_string(t.outcome.value);
  return s;
}

// The input is 64 bits wide so that a case can pass values outside the range, down to INT64_MIN;
// expected is in the form that shown() writes.
struct trace_case {
  const char* text;
  std::int64_t input;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter of a
// failing case.
void PrintTo(const trace_case& c, std::ostream* os) { *os << '"' << c.text << "\" on " << c.input; }

class TraceCase : public ::testing::TestWithParam<trace_case> {};

// The same compiled program goes through trace and run, so a case checks the written steps and
// also that tracing leaves the outcome unchanged.
TEST_P(TraceCase, ShowsEveryWordAndTheStackAfterIt) {
  const trace_case& c = GetParam();
  const stackrun::program p = stackrun::compile(c.text);
  const stackrun::trace_result t = stackrun::trace(p, c.input);
  EXPECT_EQ(shown(t), c.expected);
  EXPECT_EQ(t.outcome, stackrun::run(p, c.input));
}

// The cases fix both ends of the range: 1000000000 is accepted as an input and 1000000001 is not.
// 31623 is there because its square, 1000014129, is just past the limit, so MUL fails and its two
// operands stay on the stack. Division drops the fraction towards zero: -7 by 3 gives -2.
INSTANTIATE_TEST_SUITE_P(
    Trace, TraceCase,
    ::testing::Values(
        trace_case{"", 5, "=> result 5"},
        trace_case{"DUP MUL NUM 1 ADD", 3, "0 DUP: 3 3 | 1 MUL: 9 | 2 NUM 1: 9 1 | 3 ADD: 10 | => result 10"},
        trace_case{"NUM 2 SWP SUB", 7, "0 NUM 2: 7 2 | 1 SWP: 2 7 | 2 SUB: -5 | => result -5"},
        trace_case{"INV POP NUM 4", 8, "0 INV: -8 | 1 POP: | 2 NUM 4: 4 | => result 4"},
        trace_case{"NUM 3 DIV NUM 2 MOD", -7,
                   "0 NUM 3: -7 3 | 1 DIV: -2 | 2 NUM 2: -2 2 | 3 MOD: 0 | => result 0"},
        // Words that do nothing are carried out too, as written.
        trace_case{"FOO num QUIT", 1, "0 FOO: 1 | 1 num: 1 | 2 QUIT: 1 | => result 1"},
        // An operand outside the range pushes nothing; a sign is read away.
        trace_case{"NUM 1000000001 NUM +4 ADD", 1,
                   "0 NUM 1000000001: 1 | 1 NUM 4: 1 4 | 2 ADD: 5 | => result 5"},
        trace_case{"NUM 5ADD", 1, "0 NUM 5: 1 5 | 1 ADD: 6 | => result 6"},
        // A failing word is the last step, with the stack it found.
        trace_case{"ADD NUM 1", 4, "0 ADD: 4 !underflow | => underflow"},
        trace_case{"POP POP", 4, "0 POP: | 1 POP: !underflow | => underflow"},
        trace_case{"NUM 0 DIV NUM 1", 9, "0 NUM 0: 9 0 | 1 DIV: 9 0 !value error | => value error"},
        trace_case{"NUM 0 MOD", 9, "0 NUM 0: 9 0 | 1 MOD: 9 0 !value error | => value error"},
        trace_case{"DUP MUL", 31623, "0 DUP: 31623 31623 | 1 MUL: 31623 31623 !value error | => value error"},
        trace_case{
            "DUP ADD", 1000000000,
            "0 DUP: 1000000000 1000000000 | 1 ADD: 1000000000 1000000000 !value error | => value error"},
        trace_case{"INV DUP SUB", -1000000000,
                   "0 INV: 1000000000 | 1 DUP: 1000000000 1000000000 | 2 SUB: 0 | => result 0"},
        // The end with other than one value is no word's fault.
        trace_case{"DUP", 2, "0 DUP: 2 2 | => depth error"}, trace_case{"POP", 2, "0 POP: | => depth error"},
        // An input outside the range is not run.
        trace_case{"DUP", 1000000001, "=> input error"}, trace_case{"", INT64_MIN, "=> input error"}),
    [](const ::testing::TestParamInfo<trace_case>& info) {
      // The index goes in with the text because "DUP" and the empty program each occur twice, and
      // GoogleTest needs distinct names within a suite.
      return test_names::case_name(info.index, info.param.text);
    });

// Random programs, made from text and from arrays, of every outcome kind.
std::string random_text(std::mt19937& rng) {
  // NUM is listed three times to make it likelier than the other words; FOO is a word that does
  // nothing.
  static const std::array<const char*, 13> words = {"POP", "INV", "DUP", "SWP", "ADD", "SUB", "MUL",
                                                    "DIV", "MOD", "NUM", "NUM", "NUM", "FOO"};
  // 1000000001 lies outside the range, so a NUM with it pushes nothing.
  static const std::array<const char*, 10> constants = {
      "0", "1", "-1", "2", "3", "31623", "1000000000", "-999999999", "1000000001", "65536"};
  return test_programs::random_words(rng, words, constants, 14);
}

std::int64_t random_input(std::mt19937& rng) {
  // The last two values are outside the range and lead to input errors, which the even draw below
  // cannot produce.
  static const std::array<std::int64_t, 9> edges = {0,           1,     -1,         2,        1000000000,
                                                    -1000000000, 31623, 1000000001, INT64_MAX};
  if (rng() % 2 != 0) return edges[rng() % edges.size()];
  // The remainder runs from 0 to 2000000000, so the result covers -1000000000 to 1000000000, both
  // included. The cast comes before the subtraction because the generator's type is unsigned and
  // would wrap below zero.
  return static_cast<std::int64_t>(rng() % 2000000001) - 1000000000;
}

// What holds of every trace: steps in program order from the first word,
// each word the program's, a failing word last and only where the run
// fails there, and every word carried out where none fails.
void expect_well_formed(const stackrun::program& p, const stackrun::trace_result& t,
                        const std::string& what) {
  // The ASSERT macros return from the enclosing function, which therefore has to return void.
  for (std::size_t k = 0; k < t.steps.size(); ++k) {
    const stackrun::trace_step& s = t.steps[k];
    ASSERT_EQ(s.index, k) << what;
    // Only as many characters as the program's word has are compared, so whatever the step's word
    // carries after them is accepted.
    ASSERT_EQ(s.word.substr(0, p.word(k).size()), p.word(k)) << what;
    const bool last = k + 1 == t.steps.size();
    // Just the last step may hold a failure, and then it must equal the outcome's kind. After a
    // depth error even the last step reads kind::result, since that error belongs to no word.
    ASSERT_EQ(s.failure, last && (t.outcome.kind == kind::underflow || t.outcome.kind == kind::value_error)
                             ? t.outcome.kind
                             : kind::result)
        << what;
  }
  if (t.outcome.kind == kind::input_error) {
    ASSERT_TRUE(t.steps.empty()) << what;
  }
  // Both kinds mean that the run reached the end of the program, so there must be one step for
  // each of its words.
  if (t.outcome.kind == kind::result || t.outcome.kind == kind::depth_error) {
    ASSERT_EQ(t.steps.size(), p.size()) << what;
    // With no steps the stack is still the single input, hence depth 1. DUP on 2 ends with two
    // values and POP with none; the next check demands a depth error for both, and a result for
    // exactly one value.
    const std::size_t depth = t.steps.empty() ? 1 : t.steps.back().stack.size();
    ASSERT_EQ(depth == 1, t.outcome.kind == kind::result) << what;
    // An empty program has no last step to read. Where there is one, its stack holds a value, as
    // depth was just found to be 1.
    if (t.outcome.kind == kind::result && !t.steps.empty()) {
      ASSERT_EQ(t.steps.back().stack.back(), t.outcome.value) << what;
    }
  }
}

TEST(Trace, OutcomeIsRunsOnRandomPrograms) {
  // The fixed seed gives the same sequence of draws on every run, so a failure can be repeated.
  std::mt19937 rng(18);
  // Counts outcomes by the numeric value of their kind, so the size must grow with the
  // enumeration.
  std::array<int, 5> kinds{};
  for (int i = 0; i < 4000; ++i) {
    const std::string text = random_text(rng);
    const stackrun::program p = stackrun::compile(text);
    for (int j = 0; j < 4; ++j) {
      const std::int64_t x = random_input(rng);
      const std::string what = '"' + text + "\" on " + std::to_string(x);
      const stackrun::trace_result t = stackrun::trace(p, x);
      ASSERT_EQ(t.outcome, stackrun::run(p, x)) << what;
      expect_well_formed(p, t, what);
      ++kinds[static_cast<std::size_t>(t.outcome.kind)];
    }
  }
  // Without this the test could pass while the random programs never reached some kind of outcome.
  // EXPECT rather than ASSERT lets one run report every kind that is missing.
  for (std::size_t k = 0; k < kinds.size(); ++k)
    EXPECT_GT(kinds[k], 0) << "no random run ended in " << stackrun::kind_name(static_cast<kind>(k));
}

TEST(Trace, OutcomeIsRunsOnProgramsFromArrays) {
  std::mt19937 rng(180);
  static const std::array<std::int64_t, 6> operands = {0, 2, -3, 1000000000, 1000000001, INT64_MIN};
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 11, so the empty program is drawn too.
    std::vector<stackrun::opcode> ops(rng() % 12);
    // The two arrays run in parallel: each opcode has an operand at its own index, whether or not
    // it uses one.
    std::vector<std::int64_t> args(ops.size());
    for (std::size_t k = 0; k < ops.size(); ++k) {
      // The + 1 lets NOP itself be drawn; an opcode numbered after NOP would never be.
      ops[k] = static_cast<stackrun::opcode>(rng() % (static_cast<unsigned>(stackrun::opcode::NOP) + 1));
      args[k] = operands[rng() % operands.size()];
    }
    const stackrun::program p = stackrun::compile(ops, args);
    const std::int64_t x = random_input(rng);
    const stackrun::trace_result t = stackrun::trace(p, x);
    // There is no source text here, so the listing identifies the failing program.
    ASSERT_EQ(t.outcome, stackrun::run(p, x)) << p.listing();
    expect_well_formed(p, t, p.listing());
  }
}

// The 7 paired with NOP appears neither in its word nor on the stack, while NUM shows and pushes
// its -3. Two values are left, hence the depth error.
TEST(Trace, NopFromArraysReadsNop) {
  const std::array<stackrun::opcode, 2> ops = {stackrun::opcode::NOP, stackrun::opcode::NUM};
  const std::array<std::int64_t, 2> args = {7, -3};
  EXPECT_EQ(shown(stackrun::trace(stackrun::compile(ops, args), 1)),
            "0 NOP: 1 | 1 NUM -3: 1 -3 | => depth error");
}

}  // namespace
