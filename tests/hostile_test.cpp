// Hostile input through the real binary: every case must end with the
// documented status, the reference model's output byte for byte, and its
// one diagnostic line.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "reference.hpp"

namespace {

// The build must define STACKRUN_BINARY as something a std::string can be made from, and
// EXAMPLES_DIR, used by sample(), as a string literal, because it is joined there to the literal
// that follows it.
const std::string binary = STACKRUN_BINARY;

std::string repeat(const std::string& s, std::size_t times) {
  std::string r;
  // Reserving first keeps the longest use, 1,250,000 copies of a 34-byte piece, to one allocation
  // of 42.5 MB instead of repeated regrowth.
  r.reserve(s.size() * times);
  for (std::size_t i = 0; i < times; ++i) r += s;
  return r;
}

// The size is tied to the table below: the case of a 1 MiB word as a value expects the text "a
// word of 1048576 bytes", which is 1 << 20. It must also stay at or above 1 << 19, or Table would
// start to run these inputs through the model.
const std::string mib_word = repeat("A", 1 << 20);
const std::string mib_digits = repeat("7", 1 << 20);
const std::string mib_zeros = repeat("0", 1 << 20);

// One thread, several, and the default: the same answer every time.
const std::vector<std::vector<std::string>> thread_args{{"-j1"}, {"-j2"}, {"-j8"}, {}};

// Showing only the first argument is enough while each list in thread_args holds at most one.
std::string named(const std::vector<std::string>& args) { return args.empty() ? "default threads" : args[0]; }

// Runs the binary and checks it against the model.
void expect_like_model(const std::string& input, const std::string& label) {
  // The model is driven once per input, and its one answer is held against a run for each thread
  // setting, so a result that depends on the number of threads fails under the label of the
  // setting that caused it.
  const reference::answer want = reference::drive(input);
  for (const auto& args : thread_args) {
    const process::finished got = process::run(binary, input, nullptr, args);
    EXPECT_EQ(got.out, want.out) << label << ", " << named(args);
    // An empty message means that standard error must be wholly empty, so stray output on a
    // successful run fails too.
    EXPECT_EQ(got.err, want.message.empty() ? "" : "stackrun: " + want.message + "\n")
        << label << ", " << named(args);
    EXPECT_EQ(got.status, want.status) << label << ", " << named(args);
  }
}

struct hostile_case {
  const char* name;
  // A std::string, since some inputs hold NUL bytes. Such an input must be joined from pieces or
  // given its length, as "binary junk" is with 16; built from a bare literal it would stop at the
  // first NUL.
  std::string input;
  // Expected even when the status is 1: lines for values read before the error still appear, as in
  // "END 2 1 x", which gives "1\n". A finished batch is closed by an empty line, a batch cut short
  // is not.
  std::string out;
  int status;
  std::string err;  // the diagnostic line, without "stackrun: " and the line feed
};

std::vector<hostile_case> hostile_cases() {
  // Columns count from 1, and a batch begins at its count: in "END 2 1 x" the count is at column 5
  // and the x at column 9. Offending words are quoted up to 32 printable bytes and described by
  // their length beyond that, hence the pair of 32 and 33 bytes. A word with a NUL in it is no
  // longer END, so that program runs on, past a QUIT, to the next END.
  return {
      {"operand not a number", "NUM x END 1 1 QUIT", "", 1,
       "NUM is not followed by a number: 'x', at line 1, column 5"},
      {"count not a number", "END x", "", 1, "the count is not a number: 'x', at line 1, column 5"},
      {"value not a number", "END 2 1 x", "1\n", 1,
       "a value is not a number: 'x' (1 of 2 values read; the batch begins at line 1, column 5), at line 1, "
       "column 9"},
      {"lone sign as a value", "END 1 -", "", 1,
       "a value is not a number: '-' (0 of 1 values read; the batch begins at line 1, column 5), at line 1, "
       "column 7"},
      {"lone sign before a value", "END 1 + 5", "", 1,
       "a value is not a number: '+' (0 of 1 values read; the batch begins at line 1, column 5), at line 1, "
       "column 7"},
      {"lone sign as an operand", "NUM - END", "", 1,
       "NUM is not followed by a number: '-', at line 1, column 5"},
      {"lone sign as a count", "END -", "", 1, "the count is not a number: '-', at line 1, column 5"},
      {"double sign", "END 1 --5", "", 1,
       "a value is not a number: '--5' (0 of 1 values read; the batch begins at line 1, column 5), at line "
       "1, "
       "column 7"},
      {"count 2^31", "END 2147483648 1", "", 1, "the count is outside the 32-bit range, at line 1, column 5"},
      {"count -2^31-1", "END -2147483649", "", 1,
       "the count is outside the 32-bit range, at line 1, column 5"},
      {"count 2^31-1, input ends", "END 2147483647 1 2", "1\n2\n", 1,
       "input ends inside a batch (2 of 2147483647 values read; the batch begins at line 1, column 5), "
       "at end of input"},
      {"count -2^31", "END -2147483648 QUIT", "\n", 0, ""},
      {"1 MiB word", mib_word + " END 1 5 QUIT", "5\n\n", 0, ""},
      {"1 MiB word after NUM", "NUM" + mib_word + " END 1 5 QUIT", "5\n\n", 0, ""},
      {"1 MiB of digits as a value", "END 2 " + mib_digits + " 4 QUIT", "ERROR\n4\n\n", 0, ""},
      {"1 MiB of zeros then 7 as a value", "END 1 " + mib_zeros + "7 QUIT", "7\n\n", 0, ""},
      {"1 MiB of digits as an operand", "NUM " + mib_digits + " END 1 5 QUIT", "5\n\n", 0, ""},
      {"1 MiB of zeros then 42 as an operand", "NUM -" + mib_zeros + "42 ADD END 1 1 QUIT", "-41\n\n", 0, ""},
      {"1 MiB word as a value", "END 1 " + mib_word, "", 1,
       "a value is not a number: a word of 1048576 bytes (0 of 1 values read; the batch begins at line 1, "
       "column 5), at line 1, column 7"},
      {"terminal escape as a value", "END 2 1 \x1b]0;owned\x07", "1\n", 1,
       "a value is not a number: a word with bytes that are not printable (1 of 2 values read; the batch "
       "begins at line 1, column 5), at line 1, column 9"},
      {"33 bytes as a value", "END 1 " + repeat("b", 33), "", 1,
       "a value is not a number: a word of 33 bytes (0 of 1 values read; the batch begins at line 1, column "
       "5), at line 1, column 7"},
      {"32 bytes as a value", "END 1 " + repeat("b", 32), "", 1,
       "a value is not a number: '" + repeat("b", 32) +
           "' (0 of 1 values read; the batch begins at line 1, column 5), at line 1, column 7"},
      {"1 MiB of digits as a count", "END " + mib_digits, "", 1,
       "the count is outside the 32-bit range, at line 1, column 5"},
      {"NUL in a word", std::string("END") + '\0' + " 1 5 QUIT END 1 6 QUIT", "6\n\n", 0, ""},
      {"NUL as a word", '\0' + std::string(" END 1 5 QUIT"), "5\n\n", 0, ""},
      {"NUL after a value", std::string("END 2 5") + '\0' + " 6 QUIT", "5\n", 1,
       "a value is not a number: a word with bytes that are not printable (1 of 2 values read; the batch "
       "begins at line 1, column 5), at line 1, column 8"},
      {"control characters", "\x01\x02\x1b[31m END 1 5 QUIT", "5\n\n", 0, ""},
      {"vertical tab and form feed are blanks", "END\v1\f5\vQUIT", "5\n\n", 0, ""},
      {"CR LF line ends", "NUM 1 ADD END\r\n2\r\n1\r\n2\r\nQUIT\r\n", "2\n3\n\n", 0, ""},
      {"CR LF, error position", "END\r\n1\r\nfive\r\n", "", 1,
       "a value is not a number: 'five' (0 of 1 values read; the batch begins at line 2, column 1), at line "
       "3, "
       "column 1"},
      {"bytes above 127", "\xff\xfe\x80 END 1 5 QUIT", "5\n\n", 0, ""},
      {"bytes above 127 as a value",
       "END 1 \xe2\x80\x93"
       "5",
       "", 1,
       "a value is not a number: a word with bytes that are not printable (0 of 1 values read; the batch "
       "begins at line 1, column 5), at line 1, column 7"},
      {"binary junk", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16), "", 1,
       "input ends inside a program (the program begins at line 1, column 1), at end of input"},
  };
}

TEST(Hostile, Table) {
  // The loop keeps the returned vector alive until it ends, so the references into it stay valid.
  for (const hostile_case& c : hostile_cases()) {
    for (const auto& args : thread_args) {
      const process::finished f = process::run(binary, c.input, nullptr, args);
      EXPECT_EQ(f.out, c.out) << c.name << ", " << named(args);
      EXPECT_EQ(f.err, c.err.empty() ? "" : "stackrun: " + c.err + "\n") << c.name << ", " << named(args);
      EXPECT_EQ(f.status, c.status) << c.name << ", " << named(args);
    }
    if (c.input.size() < (1 << 19)) {  // the model agrees on the small ones
      const reference::answer want = reference::drive(c.input);
      // This checks the table against the model, without the binary: a failure labelled "model:"
      // means that the two expectations disagree.
      EXPECT_EQ(want.out, c.out) << "model: " << c.name;
      EXPECT_EQ(want.message, c.err) << "model: " << c.name;
    }
  }
}

std::string sample() {
  // Binary mode keeps line ends as they are stored, so that each prefix is cut at a byte of the
  // file itself.
  std::ifstream f(EXAMPLES_DIR "/demo.txt", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Cut anywhere, the input still ends with the lines due and its status.
TEST(Hostile, EveryPrefix) {
  const std::string text = sample();
  // Both ends count: the empty input and the whole text. Each prefix starts the binary once per
  // entry of thread_args, so a longer demo file slows this test in proportion.
  for (std::size_t n = 0; n <= text.size(); ++n)
    expect_like_model(text.substr(0, n), "prefix of " + std::to_string(n));
}

// "QUIT" stands for the end only where a program would begin.
TEST(Hostile, QuitInEveryPosition) {
  // Two programs with their batches: NUM 1 ADD on the values 3 and 4, then DUP on the value 5. A
  // program would begin at positions 0, 7 and 11; elsewhere QUIT lands as an operand, a count, a
  // value or a word inside a program.
  const std::vector<std::string> tokens{"NUM", "1", "ADD", "END", "2", "3", "4", "DUP", "END", "1", "5"};
  for (std::size_t at = 0; at <= tokens.size(); ++at) {
    std::string input;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i == at) input += "QUIT ";
      input += tokens[i] + " ";
    }
    // The inner loop places QUIT before a token, so the position after the last one needs its own
    // step.
    if (at == tokens.size()) input += "QUIT";
    expect_like_model(input, input);
  }
}

TEST(Hostile, TenMillionInstructions) {
  const std::string input =
      repeat("DUP NUM 1 ADD SWP POP INV INV FOO ", 1250000) + "END 3 5 -1 1000000001 QUIT\n";
  const process::finished f = process::run(binary, input);
  EXPECT_EQ(f.out, "1250005\n1249999\nERROR\n\n");  // each piece adds one
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.status, 0);
}

}  // namespace
