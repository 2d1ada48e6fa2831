// The batch driver in-process, on bytes in memory, at every block size.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "driver.hpp"
#include "mode_cases.hpp"
#include "reference.hpp"

namespace {

struct answer {
  std::string out;
  int status;
  std::string message;
  friend bool operator==(const answer&, const answer&) = default;
  friend std::ostream& operator<<(std::ostream& os, const answer& a) {
    return os << "status " << a.status << ", message '" << a.message << "', output\n" << a.out;
  }
};

answer drive(std::string_view text, std::size_t block = 1 << 16, std::size_t piece = std::string::npos,
             reference::flags f = {}) {
  stackrun::memory_in in{text, piece};
  stackrun::memory_out out;
  const stackrun::report r = stackrun::drive(stackrun::memory_source(&in), stackrun::memory_sink(&out),
                                             {block, block, f.explain, f.strict});
  return {out.text, stackrun::exit_status(r), r.message};
}

answer model(std::string_view text, reference::flags f = {}) {
  const reference::answer a = reference::drive(text, f);
  return {a.out, a.status, a.message};
}

struct drive_case {
  const char* input;
  const char* out;
  int status = 0;
  const char* message = "";
};

const drive_case drive_cases[] = {
    {"NUM 1 ADD END 4 1 2 -5 1000000000 QUIT", "2\n3\n-4\nERROR\n\n"},
    {"QUIT", ""},
    {"", ""},
    {" \n\t ", ""},
    {"END 0 QUIT", "\n"},
    {"NUM 1 END -3 QUIT", "\n"},
    {"END -2147483648 QUIT", "\n"},
    {"END 2 5 -1000000001 QUIT", "5\nERROR\n\n"},
    {"ADD END 3 1 2 3 QUIT", "ERROR\nERROR\nERROR\n\n"},
    {"NUM 0 DIV END 2 5 6 QUIT", "ERROR\nERROR\n\n"},
    {"NUM 1 END 1 5 NUM 2 END 1 5 QUIT", "ERROR\n\nERROR\n\n"},
    {"END 1 5 END 1 6 QUIT", "5\n\n6\n\n"},
    {"quit END 1 4 QUIT", "4\n\n"},
    {"NUM 7 QUIT END 1 1 QUIT", "ERROR\n\n"},
    {"NUM +4 ADD END 1 1 QUIT", "5\n\n"},
    {"NUM 5ADD END 1 1 QUIT", "6\n\n"},
    {"END 2 3-4 QUIT", "3\n-4\n\n"},
    {"END 3 +0 -0 00012 QUIT", "0\n0\n12\n\n"},
    {"END 1 0000000000000000000000001000000000 QUIT", "1000000000\n\n"},
    {"END 1 99999999999999999999999999999999 QUIT", "ERROR\n\n"},
    {"NUM 123456789012345678901234567890 END 1 3 QUIT", "3\n\n"},
    {"END 1 5 QUIT trailing junk -", "5\n\n"},
    {"END 1 5", "5\n\n"},
    {"END\r\n1\r\n5\r\nQUIT\r\n", "5\n\n"},
    {"END 1 5 QUITX END 1 6 QUIT", "5\n\n6\n\n"},
    {"\x01 END 1 5 QUIT", "5\n\n"},
    {"DUP MUL END 4 2 -3 31623 1000000000 QUIT", "4\n9\nERROR\nERROR\n\n"},
    // Every length of a value, read and written, across the 8-byte groups
    // the reader and the formatter work in.
    {"END 22 0 -1 9 -10 99 -100 999 -1000 9999 -10000 99999 -100000 999999 -1000000 9999999 -10000000 "
     "99999999 -100000000 999999999 -1000000000 12345678 -87654321 QUIT",
     "0\n-1\n9\n-10\n99\n-100\n999\n-1000\n9999\n-10000\n99999\n-100000\n999999\n-1000000\n9999999\n"
     "-10000000\n99999999\n-100000000\n999999999\n-1000000000\n12345678\n-87654321\n\n"},
    {"END 4 12345678 123456789 1234567890 00000000001 QUIT", "12345678\n123456789\nERROR\n1\n\n"},
    {"NUM 12345678ADD END 1 1 QUIT", "12345679\n\n"},
    {"NUM -99999999MUL END 2 10 11 QUIT", "-999999990\nERROR\n\n"},
    // Words of two, three and four bytes, and a command word run into a
    // byte that is not blank, are no commands.
    {"NUM 2 AD ADDX ADD END 1 3 QUIT", "5\n\n"},
    {"NUM 2 ADD\x01 END 1 3 QUIT", "ERROR\n\n"},
    {"NUM 0 DIV ADD END 2 1 2 QUIT", "ERROR\nERROR\n\n"},
    // Input outside the format: lines due are written, then one diagnostic.
    {"NUM 1", "", 1, "input ends inside a program (the program begins at line 1, column 1), at end of input"},
    {"NUM", "", 1, "input ends after NUM (the program begins at line 1, column 1), at end of input"},
    {"NUM x END", "", 1, "NUM is not followed by a number: 'x', at line 1, column 5"},
    {"NUM - 3 END", "", 1, "NUM is not followed by a number: '-', at line 1, column 5"},
    {"END", "", 1, "input ends before a count, at end of input"},
    {"END\n  x", "", 1, "the count is not a number: 'x', at line 2, column 3"},
    {"END +", "", 1, "the count is not a number: '+', at line 1, column 5"},
    {"END 2147483648 1", "", 1, "the count is outside the 32-bit range, at line 1, column 5"},
    {"END -2147483649 1", "", 1, "the count is outside the 32-bit range, at line 1, column 5"},
    {"END 1 5 END 3 1 2", "5\n\n1\n2\n", 1,
     "input ends inside a batch (2 of 3 values read; the batch begins at line 1, column 13), at end of "
     "input"},
    {"END 3 1 2 QUIT", "1\n2\n", 1, "a value is not a number: 'QUIT', at line 1, column 11"},
    {"END 3 1 2 5QUIT", "1\n2\n5\n\n", 0},
    {"END 2 1\n\n 2x", "1\n2\n\n", 1,
     "input ends inside a program (the program begins at line 3, column 3), at end of input"},
    {"ADD END 2 1 -", "ERROR\n", 1, "a value is not a number: '-', at line 1, column 13"},
};

class DriveCase : public ::testing::TestWithParam<drive_case> {};

TEST_P(DriveCase, AtEveryBlockSize) {
  const drive_case& c = GetParam();
  const answer expected{c.out, c.status, c.message};
  EXPECT_EQ(model(c.input), expected) << "the reference model disagrees";
  EXPECT_EQ(drive(c.input), expected);
  for (std::size_t block : {1, 2, 3, 5, 8})
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::string::npos})
      EXPECT_EQ(drive(c.input, block, piece), expected) << "block " << block << ", piece " << piece;
}

INSTANTIATE_TEST_SUITE_P(Driver, DriveCase, ::testing::ValuesIn(drive_cases));

class ModeCase : public ::testing::TestWithParam<mode::mode_case> {};

TEST_P(ModeCase, AtEveryBlockSize) {
  const mode::mode_case& c = GetParam();
  const reference::flags f{c.explain, c.strict};
  const answer expected{c.out, c.status, c.message};
  EXPECT_EQ(model(c.input, f), expected) << "the reference model disagrees";
  for (std::size_t block : {1, 2, 3, 5, 8, 1 << 16})
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::string::npos})
      EXPECT_EQ(drive(c.input, block, piece, f), expected) << "block " << block << ", piece " << piece;
}

INSTANTIATE_TEST_SUITE_P(Driver, ModeCase, ::testing::ValuesIn(mode::cases()),
                         mode::test_name<::testing::TestParamInfo<mode::mode_case>>);

TEST(Driver, FailedWriteIsReported) {
  const std::string text = "END 3 1 2 3 QUIT";
  stackrun::memory_in in{text};
  stackrun::memory_out out;
  out.room = 2;
  const stackrun::report r = stackrun::drive(stackrun::memory_source(&in), stackrun::memory_sink(&out), {});
  EXPECT_EQ(r.why, stackrun::ending::write_failed);
  EXPECT_EQ(r.message, "cannot write output: No space left on device");
  EXPECT_EQ(stackrun::exit_status(r), 1);
}

TEST(Driver, ClosedPipeEndsQuietly) {
  std::string text = "END 100000";
  for (int i = 0; i < 100000; ++i) text += " 1";
  stackrun::memory_in in{text, 4096};
  stackrun::memory_out out;
  out.room = 10;
  out.error = EPIPE;
  const stackrun::report r =
      stackrun::drive(stackrun::memory_source(&in), stackrun::memory_sink(&out), {4096, 4096});
  EXPECT_EQ(r.why, stackrun::ending::pipe_closed);
  EXPECT_EQ(r.message, "");
  EXPECT_LT(in.rest.size(), text.size()) << "stops reading soon after the pipe closed";
  EXPECT_GT(in.rest.size(), 0u);
}

// Random inputs, mostly well formed, with junk and truncation: the driver
// must answer exactly as the model at every block size.
std::string random_input(std::mt19937& rng) {
  static const char* const words[] = {"NUM", "NUM", "POP", "INV",  "DUP", "SWP", "ADD",  "SUB", "MUL",
                                      "DIV", "MOD", "END", "QUIT", "num", "X",   "NUM+", "\x80"};
  static const char* const numbers[] = {
      "0",          "1",     "-1",  "+2",         "3", "-7", "1000000000", "-1000000000",
      "1000000001", "65536", "007", "2147483648", "x", "-",  "12ab",       "99999999999999999999"};
  static const char* const blanks[] = {" ", "\n", "\t", "\r\n", "  "};
  std::string s;
  const int blocks = static_cast<int>(rng() % 5);
  auto blank = [&] { s += blanks[rng() % std::size(blanks)]; };
  for (int b = 0; b < blocks; ++b) {
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      const std::string w = words[rng() % std::size(words)];
      if (w == "END" && rng() % 4) continue;
      s += w;
      blank();
      if (w == "NUM") {
        s += numbers[rng() % std::size(numbers)];
        blank();
      }
    }
    s += "END";
    blank();
    const int count = static_cast<int>(rng() % 6) - 1;
    s += std::to_string(count);
    blank();
    for (int i = 0; i < count + static_cast<int>(rng() % 2); ++i) {
      s += rng() % 3 ? std::to_string(static_cast<int>(rng() % 2001) - 1000)
                     : numbers[rng() % std::size(numbers)];
      blank();
    }
  }
  if (rng() % 2) s += "QUIT";
  if (rng() % 4 == 0) s.resize(rng() % (s.size() + 1));
  return s;
}

TEST(Driver, AgreesWithReferenceOnRandomInputs) {
  std::mt19937 rng(11);
  for (int t = 0; t < 3000; ++t) {
    const std::string text = random_input(rng);
    const reference::flags f{(t & 1) != 0, (t & 2) != 0};
    const answer expected = model(text, f);
    const std::string label =
        std::string(f.explain ? "--explain " : "") + (f.strict ? "--strict " : "") + "input: " + text;
    ASSERT_EQ(drive(text, 1 << 16, std::string::npos, f), expected) << label;
    const std::size_t block = 1 + rng() % 9;
    ASSERT_EQ(drive(text, block, 1 + rng() % 5, f), expected) << "block " << block << ", " << label;
  }
}

}  // namespace
