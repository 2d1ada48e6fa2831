// The filter's --trace and --list through the real binary: their "#" lines
// byte for byte, and the rest of the output, the diagnostic and the status
// exactly those of the same run without them, at every thread count.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "filter_cases.hpp"
#include "mode_cases.hpp"
#include "process.hpp"

namespace {

const std::string binary = STACKRUN_BINARY;

struct traced_case {
  const char* input;
  std::vector<std::string> args;
  const char* out;
  int status = 0;
  const char* message = "";
};

void PrintTo(const traced_case& c, std::ostream* os) {
  test_names::print_text(*os, c.input);
  for (const std::string& a : c.args) *os << ' ' << a;
}

const traced_case traced_cases[] = {
    {"DUP MUL NUM 1 ADD END 2 3 -4 QUIT",
     {"--trace"},
     "# input [3]\n# 0 DUP [3 3]\n# 1 MUL [9]\n# 2 NUM 1 [9 1]\n# 3 ADD [10]\n10\n"
     "# input [-4]\n# 0 DUP [-4 -4]\n# 1 MUL [16]\n# 2 NUM 1 [16 1]\n# 3 ADD [17]\n17\n\n"},
    // Every value of a batch that underflows is traced, though the run
    // without --explain answers it unseen.
    {"ADD END 2 1 2 QUIT",
     {"--trace"},
     "# input [1]\n# 0 ADD [1] ERROR underflow\nERROR\n# input [2]\n# 0 ADD [2] ERROR underflow\nERROR\n\n"},
    {"POP POP END 1 8 QUIT", {"--trace"}, "# input [8]\n# 0 POP []\n# 1 POP [] ERROR underflow\nERROR\n\n"},
    {"NUM 0 DIV END 1 5 QUIT",
     {"--trace", "--explain"},
     "# input [5]\n# 0 NUM 0 [5 0]\n# 1 DIV [5 0] ERROR value\nERROR value\n\n"},
    {"DUP MUL END 1 31623 QUIT",
     {"--trace"},
     "# input [31623]\n# 0 DUP [31623 31623]\n# 1 MUL [31623 31623] ERROR value\nERROR\n\n"},
    // Words that are no command are carried out as written, QUIT among them.
    {"NUM 7 QUIT foo END 1 1 QUIT",
     {"--trace"},
     "# input [1]\n# 0 NUM 7 [1 7]\n# 1 QUIT [1 7]\n# 2 foo [1 7]\n# end [1 7] ERROR depth\nERROR\n\n"},
    {"NUM 1000000001 NUM +4 ADD END 1 3 QUIT",
     {"--trace"},
     "# input [3]\n# 0 NUM 1000000001 [3]\n# 1 NUM 4 [3 4]\n# 2 ADD [7]\n7\n\n"},
    {"NUM 5ADD END 1 1 QUIT", {"--trace"}, "# input [1]\n# 0 NUM 5 [1 5]\n# 1 ADD [6]\n6\n\n"},
    {"DUP END 2 1000000001 -99999999999999999999 QUIT",
     {"--trace", "--explain"},
     "# input outside the range ERROR input\nERROR input\n# input outside the range ERROR input\nERROR "
     "input\n\n"},
    {"END 1 7 QUIT", {"--trace"}, "# input [7]\n7\n\n"},
    {"DUP END 0 QUIT", {"--trace"}, "\n"},
    // --list: the compiled steps after END, before the batch's lines.
    {"NUM 2 NUM 3 ADD MUL END 2 4 5 DUP END 1 1 QUIT",
     {"--list"},
     "# r1 = r0 * 5\n# result r1\n20\n25\n\n# end in depth error\nERROR\n\n"},
    {"ADD END 1 4 QUIT", {"--list"}, "# end in underflow\nERROR\n\n"},
    {"DUP ADD END 1 4 QUIT",
     {"--list", "--trace"},
     "# r1 = r0 * 2\n# result r1\n# input [4]\n# 0 DUP [4 4]\n# 1 ADD [8]\n8\n\n"},
    {"END 1 4 QUIT", {"--list"}, "# result r0\n4\n\n"},
    // Malformed input stops where it does without the options, with the
    // same diagnostic and status.
    {"DUP END 3 1 x 2 QUIT",
     {"--trace"},
     "# input [1]\n# 0 DUP [1 1]\n# end [1 1] ERROR depth\nERROR\n",
     1,
     "a value is not a number: 'x' (1 of 3 values read; the batch begins at line 1, column 9), at line 1, "
     "column 13"},
    {"DUP END 1",
     {"--list"},
     "# end in depth error\n",
     1,
     "input ends inside a batch (0 of 1 values read; the batch begins at line 1, column 9), at end of input"},
    {"foo END 1 1 QUIT", {"--trace", "--strict"}, "", 1, "not an instruction: 'foo', at line 1, column 1"},
};

class Traced : public ::testing::TestWithParam<traced_case> {};

TEST_P(Traced, WritesItsLinesByteForByte) {
  const traced_case& c = GetParam();
  for (const char* threads : {"-j1", "-j4"}) {
    std::vector<std::string> args = c.args;
    args.emplace_back(threads);
    const process::finished f = process::run(binary, c.input, nullptr, args);
    EXPECT_EQ(f.out, c.out) << threads;
    EXPECT_EQ(f.err, *c.message == 0 ? std::string() : "stackrun: " + std::string(c.message) + "\n")
        << threads;
    EXPECT_EQ(f.status, c.status) << threads;
  }
}

INSTANTIATE_TEST_SUITE_P(Trace, Traced, ::testing::ValuesIn(traced_cases),
                         [](const ::testing::TestParamInfo<traced_case>& info) {
                           std::string text = info.param.input;
                           for (const std::string& a : info.param.args) text += ' ' + a;
                           return test_names::case_name(info.index, text);
                         });

// The output without its "#" lines.
std::string untraced(const std::string& out) {
  std::istringstream in(out);
  std::string kept;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind('#', 0) == 0) continue;
    kept += line;
    if (!in.eof()) kept += '\n';
  }
  return kept;
}

// Every input of the filter's own tables, and random ones: with --trace,
// --list or both, at 1, 3 and 16 threads, the lines that do not begin with
// "#" are the output without them, and the rest is the same.
void expect_only_comments_added(const std::string& input, const std::vector<std::string>& base,
                                const std::string& what) {
  const process::finished plain = process::run(binary, input, nullptr, base);
  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string>>{{"--trace"}, {"--list"}, {"--trace", "--list"}}) {
    std::string first;
    for (const char* threads : {"-j1", "-j3", "-j16"}) {
      std::vector<std::string> args = base;
      args.insert(args.end(), extra.begin(), extra.end());
      args.emplace_back(threads);
      const process::finished f = process::run(binary, input, nullptr, args);
      const std::string label = what + ' ' + extra[0] + (extra.size() > 1 ? " --list " : " ") + threads;
      ASSERT_EQ(untraced(f.out), plain.out) << label;
      ASSERT_EQ(f.err, plain.err) << label;
      ASSERT_EQ(f.status, plain.status) << label;
      if (first.empty()) first = f.out;
      ASSERT_EQ(f.out, first) << label << ": the same for every thread count";
    }
  }
}

TEST(Trace, AddsOnlyCommentLinesToTheFiltersCases) {
  for (const filter::filter_case& c : filter::cases) expect_only_comments_added(c.input, {}, c.input);
}

TEST(Trace, AddsOnlyCommentLinesInEveryMode) {
  for (const mode::mode_case& c : mode::cases()) expect_only_comments_added(c.input, c.args(), c.name);
}

TEST(Trace, AddsOnlyCommentLinesToRandomInput) {
  std::mt19937 rng(18);
  const std::vector<std::string> tokens = {"NUM", "NUM", "DUP", "POP",   "INV",        "SWP", "ADD", "SUB",
                                           "MUL", "DIV", "MOD", "FOO",   "QUIT",       "END", "END", "0",
                                           "1",   "-3",  "7",   "31623", "1000000001", "x",   "\n",  "\t"};
  for (int i = 0; i < 30; ++i) {
    std::string input;
    const std::size_t n = rng() % 40;
    for (std::size_t k = 0; k < n; ++k) input += tokens[rng() % tokens.size()] + ' ';
    if (rng() % 2 != 0) input += "QUIT";
    expect_only_comments_added(input, {}, input);
  }
}

}  // namespace
