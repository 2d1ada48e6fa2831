// The real binary on real input text: standard output, standard error and
// exit status compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "filter_cases.hpp"
#include "general.hpp"
#include "lane_edges.hpp"
#include "lanes.hpp"
#include "mode_cases.hpp"
#include "process.hpp"
#include "reference.hpp"

namespace {

const std::string binary = STACKRUN_BINARY;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Binary : public ::testing::TestWithParam<filter::filter_case> {};

TEST_P(Binary, AnswersByteForByte) {
  const filter::filter_case& c = GetParam();
  const process::finished f = process::run(binary, c.input);
  EXPECT_EQ(f.out, c.out);
  EXPECT_EQ(f.err, *c.message == 0 ? std::string() : "stackrun: " + std::string(c.message) + "\n");
  EXPECT_EQ(f.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Binary, ::testing::ValuesIn(filter::cases), filter::name_of{});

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

// A program too long for the memory the process may have: one line on
// standard error, its own ending, status 1. (The sanitizers reserve more
// address space than the limit allows, so not under them.)
TEST(EndToEnd, RunningOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the address space limit leaves the sanitizer's shadow memory no room";
#else
  const std::string script = "ulimit -v 150000 && yes DUP | head -c 100000000 | '" + binary + "'";
  const process::finished f = process::run("/bin/sh", "", nullptr, {"-c", script});
  EXPECT_EQ(f.out, "");
  EXPECT_TRUE(f.err.starts_with("stackrun: out of memory, at line ")) << f.err;
  EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
  EXPECT_EQ(f.status, 1);
#endif
}

// More threads than the machine has CPUs simply run: the answers of one
// thread, and nothing on standard error, from a pipe and from a file.
TEST(EndToEnd, MoreThreadsThanCpusRunQuietly) {
  std::string text;
  for (int b = 0; b < 40; ++b) {
    text += "DUP MUL NUM " + std::to_string(b) + " ADD END 20000\n";
    for (int i = 0; i < 20000; ++i) text += std::to_string(i % 60000 - 30000) + " ";
    text += "\n";
  }
  ASSERT_GT(text.size(), std::size_t{1} << 20) << "smaller files are read, not mapped";
  const std::string path = testing::TempDir() + "stackrun-threads-" + std::to_string(::getpid());
  {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  const process::finished one = process::run(binary, text, nullptr, {"-j1"});
  ASSERT_EQ(one.status, 0) << one.err;
  for (const char* threads : {"-j4096", "-j1000", "-j129"}) {
    const process::finished piped = process::run(binary, text, nullptr, {threads});
    EXPECT_EQ(piped.out, one.out) << threads;
    EXPECT_EQ(piped.err, "") << threads;
    EXPECT_EQ(piped.status, 0) << threads;
    const process::finished mapped = process::run(binary, "", nullptr, {threads, path});
    EXPECT_EQ(mapped.out, one.out) << threads << ", " << path;
    EXPECT_EQ(mapped.err, "") << threads << ", " << path;
    EXPECT_EQ(mapped.status, 0) << threads << ", " << path;
  }
  std::remove(path.c_str());
}

// A regular file is mapped, not read, when threads are on: the same
// answers as one thread, whatever its end is and wherever it falls against
// a page, given as a FILE and as standard input already partly read.
TEST(EndToEnd, MappedFileAnswersAsOneThread) {
  std::string body = "NUM 3 MUL END 150000\n";
  for (int i = 0; i < 150000; ++i) body += std::to_string(i - 50000) + "\n";
  for (int i = 0; i < 20000; ++i) body += "DUP ADD END 2 " + std::to_string(i) + " -7\n";
  ASSERT_GT(body.size(), std::size_t{1} << 20) << "smaller files are read, not mapped";
  const std::string path = testing::TempDir() + "stackrun-mapped-" + std::to_string(::getpid());
  for (const char* ending :
       {"", "END 3 1 2", "NUM 1 ADD END 2 5 x7\n", "QUIT\nEND 1 5\n", "SWP END 2 1\n2"}) {
    for (const std::size_t align : {std::size_t{0}, std::size_t{4096}, std::size_t{4095}}) {
      std::string text = body;
      if (align != 0) text.append((align - (text.size() + std::strlen(ending)) % 4096) % 4096, '\n');
      text += ending;
      {
        std::ofstream f(path, std::ios::binary);
        f << text;
      }
      const std::string what =
          "ending \"" + std::string(ending) + "\", " + std::to_string(text.size()) + " bytes";
      const auto offset = [&](const char* threads) {
        std::string script = "exec <'" + path + "'; read -r first; exec '";
        script += binary + "' " + threads;
        return process::run("/bin/sh", "", nullptr, {"-c", script});
      };
      const process::finished one = process::run(binary, "", nullptr, {"-j1", path});
      const process::finished many = process::run(binary, "", nullptr, {"-j4", path});
      EXPECT_EQ(many.out, one.out) << what;
      EXPECT_EQ(many.err, one.err) << what;
      EXPECT_EQ(many.status, one.status) << what;
      const process::finished one_rest = offset("-j1");
      const process::finished many_rest = offset("-j4");
      EXPECT_EQ(many_rest.out, one_rest.out) << what << ", after its first line";
      EXPECT_EQ(many_rest.err, one_rest.err) << what << ", after its first line";
      EXPECT_EQ(many_rest.status, one_rest.status) << what << ", after its first line";
      EXPECT_NE(one_rest.out, one.out) << what << ": the first line was not read before";
    }
  }
  std::remove(path.c_str());
}

// Long tokens in a mapped file: a word, a number and a run of blanks
// longer than a program may run without a cut (left to one thread), words
// a little shorter in several blocks (pieces that carry them), and a long
// program of short words: the same answers as one thread, which reads.
TEST(EndToEnd, MappedFileWithLongTokensAnswersAsOneThread) {
  const std::size_t mib = std::size_t{1} << 20;
  std::string words;
  for (std::size_t i = 0; i < 6; ++i)
    words += "DUP " + std::string(3 * mib + 1000 * i, 'B') + " MUL END 2 3 -4\n";
  std::string program;
  while (program.size() < 5 * mib) program += "DUP POP NOP ";
  const std::pair<const char*, std::string> cases[] = {
      {"a word of 6 MiB", "DUP " + std::string(6 * mib, 'A') + " MUL END 2 3 4\nNUM 1 ADD END 1 1\nQUIT\n"},
      {"a value of 6 MiB of digits", "DUP MUL END 3 1 " + std::string(6 * mib, '7') + " 5\nEND 1 9\n"},
      {"6 MiB of blanks", "DUP MUL END 2 1" + std::string(6 * mib, ' ') + "2\nEND 1 9\n"},
      {"blocks with words of 3 MiB", words + "END 1 7\n"},
      {"a program of 5 MiB", program + "END 2 5 6\nEND 1 8\n"},
      {"a word of 6 MiB, cut short", "DUP " + std::string(6 * mib, 'A')},
  };
  const std::string path = testing::TempDir() + "stackrun-long-" + std::to_string(::getpid());
  for (const auto& [what, text] : cases) {
    std::ofstream(path, std::ios::binary) << text;
    const process::finished one = process::run(binary, "", nullptr, {"-j1", path});
    for (const char* threads : {"-j2", "-j4", "-j8"}) {
      const process::finished many = process::run(binary, "", nullptr, {threads, path});
      EXPECT_EQ(many.out, one.out) << what << ", " << threads;
      EXPECT_EQ(many.err, one.err) << what << ", " << threads;
      EXPECT_EQ(many.status, one.status) << what << ", " << threads;
    }
  }
  std::remove(path.c_str());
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

// A block that fills a read exactly (the pipe's 64 KiB, the 256 KiB that
// stackrun reads at once), then a wait: every answer still comes before stackrun waits
// for more, with threads on. Values of 16 bytes keep the answers smaller
// than a pipe holds.
TEST(EndToEnd, CoprocessBlocksThatFillARead) {
  for (const char* threads : {"-j4", "-j15"}) {
    process::child c = process::start(binary, false, {threads});
    ASSERT_GT(c.pid, 0);
    for (std::size_t size : {std::size_t{64} << 10, std::size_t{256} << 10, std::size_t{64} << 10}) {
      const std::size_t count = size / 16 - 1;
      std::string head = "END " + std::to_string(count);
      head.resize(15, ' ');
      std::string block = head + "\n";
      for (std::size_t i = 0; i < count; ++i) block += "000000000000007\n";
      ASSERT_EQ(block.size(), size);
      ASSERT_TRUE(process::send(c, block));
      std::string got;
      ASSERT_TRUE(process::receive(c, static_cast<int>(count) + 1, 5000, got))
          << threads << ", a block of " << size << " bytes: " << std::count(got.begin(), got.end(), '\n')
          << " lines came";
      std::string want;
      for (std::size_t i = 0; i < count; ++i) want += "7\n";
      EXPECT_EQ(got, want + "\n") << threads << ", a block of " << size << " bytes";
    }
    ASSERT_TRUE(process::send(c, "QUIT\n"));
    EXPECT_EQ(process::finish(c), 0);
  }
}

// FILEs before standard input: all their answers come before stackrun
// waits on standard input, whatever the thread count and wherever the end of
// a file falls against a read. The client writes nothing on standard input
// before it has them all, and every read waits under a timeout.
TEST(EndToEnd, FilesAreAnsweredBeforeStandardInputIsAwaited) {
  // Blocks of three answer lines, then line feeds up to `size` bytes.
  const auto blocks = [](std::size_t size, std::string& answers) {
    std::string text;
    for (int i = 0; text.size() + 40 < size; ++i) {
      text += "NUM " + std::to_string(i) + " ADD END 2 1 -1\n";
      answers += std::to_string(i + 1) + "\n" + std::to_string(i - 1) + "\n\n";
    }
    text.resize(size, '\n');
    return text;
  };
  const std::string stem = testing::TempDir() + "stackrun-files-" + std::to_string(::getpid());
  const std::vector<std::vector<std::size_t>> cases{
      {100000}, {98000}, {std::size_t{64} << 10}, {std::size_t{256} << 10}, {600000}, {100000, 30000}};
  for (const std::vector<std::size_t>& sizes : cases) {
    std::vector<std::string> args;
    std::string answers;
    std::string what = "files of";
    for (const std::size_t size : sizes) {
      args.push_back(stem + "-" + std::to_string(args.size()));
      std::ofstream(args.back(), std::ios::binary) << blocks(size, answers);
      what.append(1, ' ').append(std::to_string(size));
    }
    args.emplace_back("-");
    const auto lines = static_cast<int>(std::count(answers.begin(), answers.end(), '\n'));
    for (const char* threads : {"-j1", "-j2", "-j4", "-j8"}) {
      std::vector<std::string> command{threads};
      command.insert(command.end(), args.begin(), args.end());
      process::child c = process::start(binary, false, command);
      ASSERT_GT(c.pid, 0);
      std::string got;
      const bool all = process::receive(c, lines, 10000, got);
      EXPECT_TRUE(all) << what << ", " << threads << ": " << std::count(got.begin(), got.end(), '\n')
                       << " of " << lines << " lines before standard input";
      if (all) {
        EXPECT_TRUE(got == answers) << what << ", " << threads << ": other answers";
        ASSERT_TRUE(process::send(c, "DUP MUL END 1 7\n"));
        EXPECT_TRUE(process::receive(c, 2, 10000, got)) << what << ", " << threads;
        EXPECT_EQ(got, "49\n\n") << what << ", " << threads;
        ASSERT_TRUE(process::send(c, "QUIT\n"));
      }
      EXPECT_EQ(process::finish(c), 0) << what << ", " << threads;
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i) std::remove(args[i].c_str());
  }
}

// A file cut shorter by another process while stackrun reads it: the
// answers of what stood before the cut, then one diagnostic and status 1,
// on one thread (which reads the file) and on several (which map it). The
// reader of the answers waits after the first line, so that stackrun is
// held a bounded way into the file (a pipe's worth of answers, the pieces
// in flight) when the file is cut, far before the cut.
TEST(EndToEnd, AFileCutShorterWhileReadIsAFailure) {
  constexpr std::size_t size = std::size_t{16} << 20;
  constexpr std::size_t cut = size / 2;
  // Plain names in the directory for temporary files, made the current
  // one, so that the diagnostic names no path.
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(testing::TempDir().c_str()), 0);
  const std::string path = "stackrun-cut-" + std::to_string(::getpid());
  const std::string prefix = path + "-prefix";
  // One long batch, and many small blocks: the cut falls between two
  // values, and where a program would begin.
  std::string batch = "DUP MUL END " + std::to_string(size / 8) + "\n";
  for (int i = 0; batch.size() < size; ++i) batch += std::to_string(i % 100000 - 50000) + "\n";
  std::string blocks;
  for (int i = 0; blocks.size() < size; ++i) blocks += "NUM " + std::to_string(i % 1000) + " ADD END 2 1 2\n";
  for (const auto& [what, text] : {std::pair{"a batch", batch}, std::pair{"blocks", blocks}}) {
    const std::size_t at = text.rfind('\n', cut) + 1;  // the cut falls at the start of a line
    std::ofstream(prefix, std::ios::binary) << text.substr(0, at);
    const std::string due = process::run(binary, "", nullptr, {"-j1", prefix}).out;
    for (const char* threads : {"-j1", "-j2", "-j4", "-j8"}) {
      std::ofstream(path, std::ios::binary) << text;
      process::child c = process::start(binary, false, {threads, path});
      ASSERT_GT(c.pid, 0);
      std::string got;
      EXPECT_TRUE(process::receive(c, 1, 10000, got)) << what << ", " << threads;
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(at)), 0);
      std::string rest;
      EXPECT_TRUE(process::receive_rest(c, 10000, rest)) << what << ", " << threads;
      got += rest;
      std::string err;
      EXPECT_EQ(process::finish(c, &err), 1) << what << ", " << threads;
      EXPECT_EQ(err, "stackrun: " + path + ": the file shrank while it was read\n")
          << what << ", " << threads;
      EXPECT_TRUE(got == due) << what << ", " << threads << ": " << got.size() << " bytes of answers for "
                              << due.size();
    }
  }
  std::remove(path.c_str());
  std::remove(prefix.c_str());
  ASSERT_EQ(::chdir(here), 0);
}

// Batches long enough for the lane roads, with each road this processor
// has forced for the binary (STACKRUN_ROAD): the bytes of the reference
// model, with and without --explain, on one thread and on several from
// standard input, and on several from a file. Each edge of the lane
// roads' rules runs on batches just under, at and just over the length
// from which the lane roads take a batch, and on one of several passes and
// a rest, its inputs in turn with inputs outside the range among them;
// programs run of as many steps as the lane roads take and of one more;
// then come batches of a program that fails for some values: one of
// 200,000 values (cut into pieces on threads, in a file large enough to
// be mapped), one that breaks off at a word that is no number after passes
// of it were answered, and one that the input ends inside.
std::string lane_values(const std::vector<std::string>& values, std::int64_t count, std::size_t from = 0) {
  std::string text;
  for (std::int64_t i = 0; i < count; ++i)
    (text += values[(from + static_cast<std::size_t>(i)) % values.size()]) += i % 9 == 8 ? '\n' : ' ';
  return text;
}

// An input, and what each of its blocks is, by the first line of its
// answers.
struct lane_input {
  explicit lane_input(std::string name) : what(std::move(name)) {}
  std::string what;
  std::string text;
  std::vector<std::pair<std::size_t, std::string>> blocks;
  void add(const std::string& block, std::int64_t count, const std::string& name) {
    const std::size_t line = blocks.empty() ? 0 : blocks.back().first + static_cast<std::size_t>(last + 1);
    blocks.emplace_back(line, name);
    last = count;
    text += block;
  }
  // The block whose answers hold the first line where `got` and `want` differ.
  [[nodiscard]] std::string where(const std::string& got, const std::string& want) const {
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    const auto line = static_cast<std::size_t>(std::count(got.begin(), got.begin() + at, '\n'));
    std::string name = "?";
    for (const auto& [first, block] : blocks)
      if (first <= line) name = block;
    return "line " + std::to_string(line + 1) + " of the answers, in " + name;
  }
  std::int64_t last = 0;
};

std::vector<lane_input> lane_inputs() {
  constexpr std::int64_t at = stackrun::serial::lane_batch;
  const auto batch = [](const std::string& program, const std::vector<std::string>& values,
                        std::int64_t count, std::size_t from = 0) {
    return program + " END " + std::to_string(count) + "\n" + lane_values(values, count, from) + "\n";
  };
  std::vector<lane_input> inputs;
  lane_input edges{"the edges of the rules"};
  for (const lane_edges::edge& e : lane_edges::edges) {
    std::vector<std::string> values;
    for (const stackrun::value v : e.inputs) values.push_back(std::to_string(v));
    values.insert(values.end(), {"1000000001", "-1000000001", "99999999999"});
    std::size_t from = 0;
    for (const std::int64_t count : {at - 1, at, at + 1, 3 * at + 17})
      edges.add(batch(e.program, values, count, from++), count,
                std::string(e.what) + " (" + e.program + "), a batch of " + std::to_string(count));
  }
  edges.text += "QUIT\n";
  inputs.push_back(std::move(edges));
  // Programs of as many steps as the lane roads take, and of one more: in
  // the release build only, as the reference model carries out each of
  // their words for each value and takes most of a minute on them under
  // the sanitizers.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  for (const std::size_t steps : {stackrun::serial::lane_steps, stackrun::serial::lane_steps + 1}) {
    std::string program = "DUP";
    for (std::size_t i = 0; i + 1 < steps; ++i) program += i % 2 != 0 ? " NUM 3 ADD" : " NUM -3 ADD";
    lane_input many{"a program of " + std::to_string(steps) + " steps"};
    many.add(batch(program + " MUL", {"0", "-7", "31622", "31625", "1000000001"}, at + 2), at + 2, many.what);
    many.text += "QUIT\n";
    inputs.push_back(std::move(many));
  }
#endif
  const std::string program = "DUP NUM 7 MOD SWP NUM 3 DIV ADD DUP MUL NUM 1000 SWP DIV";
  const std::vector<std::string> values{"0", "-6", "31622", "-1000000000", "47", "100000", "1000000001"};
  const std::string head = program + " END 2000\n";
  lane_input big{"a batch of 200,000 values"};
  big.add(batch(program, values, 200000) + "QUIT\n", 200000, big.what);
  inputs.push_back(std::move(big));
  lane_input word{"a value that is not a number, deep in a long batch"};
  word.add(head + lane_values(values, 700) + " x 5\n", 2000, word.what);
  inputs.push_back(std::move(word));
  lane_input ended{"the input ends inside a long batch"};
  ended.add(head + lane_values(values, 1300), 2000, ended.what);
  inputs.push_back(std::move(ended));
  return inputs;
}

TEST(EndToEnd, LongBatchesOnEveryLaneRoad) {
  const std::string path = testing::TempDir() + "stackrun-lanes-" + std::to_string(::getpid());
  for (const lane_input& in : lane_inputs()) {
    std::ofstream(path, std::ios::binary) << in.text;
    for (const bool explain : {false, true}) {
      const reference::answer expected = reference::drive(in.text, {explain, false});
      for (const stackrun::lane_road road :
           {stackrun::lane_road::portable, stackrun::lane_road::avx2, stackrun::lane_road::avx512}) {
        if (!stackrun::road_supported(road)) continue;
        const std::string forced = "STACKRUN_ROAD=" + std::string(stackrun::road_name(road));
        for (const auto& [threads, file] :
             {std::pair{"-j1", false}, std::pair{"-j4", false}, std::pair{"-j4", true}}) {
          std::vector<std::string> args{forced, binary, threads};
          if (explain) args.emplace_back("--explain");
          if (file) args.push_back(path);
          const process::finished f = process::run("/usr/bin/env", file ? "" : in.text, nullptr, args);
          std::string how = in.what;
          (((how += ", ") += forced) += ' ') += threads;
          how += file ? " FILE" : " <stdin";
          if (explain) how += " --explain";
          EXPECT_TRUE(f.out == expected.out) << how << ": " << in.where(f.out, expected.out);
          EXPECT_EQ(f.err, expected.message.empty() ? "" : "stackrun: " + expected.message + "\n") << how;
          EXPECT_EQ(f.status, expected.status) << how;
        }
      }
    }
  }
  std::remove(path.c_str());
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
