// The real binary on real input text: standard output, standard error and
// exit status compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "mode_cases.hpp"
#include "process.hpp"

namespace {

const std::string binary = STACKRUN_BINARY;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct e2e_case {
  const char* input;
  const char* out;
  const char* err;
  int status;
};

const e2e_case e2e_cases[] = {
    {"QUIT", "", "", 0},
    {"", "", "", 0},
    {"END 0 QUIT", "\n", "", 0},
    {"NUM 1 END -3 QUIT", "\n", "", 0},
    {"END 2 5 -1000000001 QUIT", "5\nERROR\n\n", "", 0},
    {"ADD END 3 1 2 3 QUIT", "ERROR\nERROR\nERROR\n\n", "", 0},
    {"NUM 0 DIV END 2 5 6 QUIT", "ERROR\nERROR\n\n", "", 0},
    {"NUM 1 END 1 5 NUM 2 END 1 5 QUIT", "ERROR\n\nERROR\n\n", "", 0},
    {"END 1 5 END 1 6 QUIT", "5\n\n6\n\n", "", 0},
    {"quit END 1 4 QUIT", "4\n\n", "", 0},
    {"NUM 7 QUIT END 1 1 QUIT", "ERROR\n\n", "", 0},
    {"NUM +4 ADD END 1 1\nQUIT\n", "5\n\n", "", 0},
    {"END 1 5\n", "5\n\n", "", 0},
    {"NUM 1 ADD END 2 1", "2\n",
     "stackrun: input ends inside a batch (1 of 2 values read; the batch begins at line 1, column 15), at "
     "end of input\n",
     1},
    {"NUM 1 ADD", "",
     "stackrun: input ends inside a program (the program begins at line 1, column 1), at end of input\n", 1},
    {"END 1 5\nEND\n\n  seven", "5\n\n",
     "stackrun: the count is not a number: 'seven', at line 4, column 3\n", 1},
    {"END 4294967296 1", "", "stackrun: the count is outside the 32-bit range, at line 1, column 5\n", 1},
    {"END 2 1 two", "1\n", "stackrun: a value is not a number: 'two', at line 1, column 9\n", 1},
};

class Binary : public ::testing::TestWithParam<e2e_case> {};

TEST_P(Binary, AnswersByteForByte) {
  const e2e_case& c = GetParam();
  const process::finished f = process::run(binary, c.input);
  EXPECT_EQ(f.out, c.out);
  EXPECT_EQ(f.err, c.err);
  EXPECT_EQ(f.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Binary, ::testing::ValuesIn(e2e_cases));

// The --explain and --strict cases of the in-process tests, on the command line.
class Modes : public ::testing::TestWithParam<mode::mode_case> {};

TEST_P(Modes, AnswersByteForByte) {
  const mode::mode_case& c = GetParam();
  const process::finished f = process::run(binary, c.input, nullptr, c.args());
  EXPECT_EQ(f.out, c.out);
  EXPECT_EQ(f.err, c.message.empty() ? "" : "stackrun: " + c.message + "\n");
  EXPECT_EQ(f.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Modes, ::testing::ValuesIn(mode::cases()),
                         mode::test_name<::testing::TestParamInfo<mode::mode_case>>);

TEST(EndToEnd, Demo) {
  const process::finished f = process::run(binary, slurp(EXAMPLES_DIR "/demo.txt"));
  EXPECT_EQ(f.out, slurp(EXAMPLES_DIR "/demo.out"));
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.status, 0);
}

TEST(EndToEnd, FullDiskIsAFailure) {
  const process::finished f = process::run(binary, "END 1 5 QUIT", "/dev/full");
  EXPECT_EQ(f.err, "stackrun: cannot write output: No space left on device\n");
  EXPECT_EQ(f.status, 1);
}

TEST(EndToEnd, ClosedPipeEndsQuietly) {
  // head takes one line and exits; stackrun must end without a word.
  const std::string err = testing::TempDir() + "stackrun-pipe-err";
  const std::string script = "{ echo END 300000; seq 300000; echo QUIT; } | '" + binary + "' 2>'" + err +
                             "' | head -1 >/dev/null && test ! -s '" + err + "'";
  const process::finished f = process::run("/bin/sh", "", nullptr, {"-c", script});
  EXPECT_EQ(f.status, 0) << "stackrun wrote to standard error after its reader went away";
}

// A coprocess: one block written, all its answers read, then the next.
TEST(EndToEnd, CoprocessAlternation) {
  process::child c = process::start(binary);
  ASSERT_GT(c.pid, 0);
  std::string got;
  for (int k = 0; k < 200; ++k) {
    const std::string block = "NUM " + std::to_string(k) + " ADD END 2 1 " + std::to_string(-k) + "\n";
    ASSERT_TRUE(process::send(c, block));
    ASSERT_TRUE(process::receive(c, 3, 5000, got)) << "no answer to block " << k << ", got: " << got;
    EXPECT_EQ(got, std::to_string(k + 1) + "\n0\n\n");
  }
  ASSERT_TRUE(process::send(c, "QUIT\n"));
  EXPECT_EQ(process::finish(c), 0);
}

// A long session: 100,000 round trips through one process, each read
// under a timeout, so a lost flush shows up as a failure, not a hang.
TEST(EndToEnd, CoprocessSoak) {
  process::child c = process::start(binary);
  ASSERT_GT(c.pid, 0);
  constexpr int trips = 100000;
  std::vector<double> micros;
  micros.reserve(trips);
  std::string got;
  for (int k = 0; k < trips; ++k) {
    const std::string block = k % 2 ? "NUM " + std::to_string(k) + " ADD END 1 5\n" : "DUP MUL END 2 3 -4\n";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(process::send(c, block));
    ASSERT_TRUE(process::receive(c, k % 2 ? 2 : 3, 5000, got)) << "round trip " << k << " got: " << got;
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    ASSERT_EQ(got, k % 2 ? std::to_string(k + 5) + "\n\n" : "9\n16\n\n") << "round trip " << k;
  }
  ASSERT_TRUE(process::send(c, "QUIT\n"));
  EXPECT_EQ(process::finish(c), 0);
  std::nth_element(micros.begin(), micros.begin() + trips / 2, micros.end());
  const double median = micros[trips / 2];
  RecordProperty("median_round_trip_us", std::to_string(median));
  std::cout << "median round trip: " << median << " us over " << trips << " trips\n";
}

}  // namespace
