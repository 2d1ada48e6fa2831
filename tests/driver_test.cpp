// The batch driver in-process, on bytes in memory, at every read size.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>
#include <string>
#include <utility>

#include <stackrun/stackrun.hpp>

#include "filter.hpp"
#include "filter_cases.hpp"
#include "general.hpp"
#include "lanes.hpp"
#include "mode_cases.hpp"
#include "random_program.hpp"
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

answer drive(std::string_view text, const stackrun::options& opt, std::size_t per_read = std::string::npos) {
  stackrun::memory_in in{text, per_read};
  stackrun::memory_out out;
  const stackrun::report r = stackrun::drive(stackrun::memory_source(&in), stackrun::memory_sink(&out), opt);
  return {out.text, stackrun::exit_status(r), r.message};
}

answer drive(std::string_view text, std::size_t read_size = 1 << 16, std::size_t per_read = std::string::npos,
             reference::flags f = {}) {
  return drive(text, {read_size, read_size, f.explain, f.strict}, per_read);
}

// The parallel road: `threads` threads, pieces of about `cost` bytes.
answer drive_threads(std::string_view text, unsigned threads, std::size_t cost, std::size_t read_size,
                     std::size_t per_read = std::string::npos, reference::flags f = {}) {
  stackrun::options opt{read_size, read_size, f.explain, f.strict};
  opt.threads = threads;
  opt.piece = cost;
  return drive(text, opt, per_read);
}

answer model(std::string_view text, reference::flags f = {}) {
  const reference::answer a = reference::drive(text, f);
  return {a.out, a.status, a.message};
}

class DriveCase : public ::testing::TestWithParam<filter::filter_case> {};

TEST_P(DriveCase, AtEveryReadSize) {
  const filter::filter_case& c = GetParam();
  const answer expected{c.out, c.status, c.message};
  EXPECT_EQ(model(c.input), expected) << "the reference model disagrees";
  EXPECT_EQ(drive(c.input), expected);
  for (std::size_t read_size : {1, 2, 3, 5, 8})
    for (std::size_t per_read : {std::size_t{1}, std::size_t{3}, std::string::npos})
      EXPECT_EQ(drive(c.input, read_size, per_read), expected)
          << "reads of " << read_size << ", " << per_read << " bytes a read";
}

// Cut into pieces anywhere, on any number of threads, with reads
// that fill or fall short: the same answer as one thread.
void expect_on_threads(std::string_view input, const answer& expected, reference::flags f = {}) {
  for (unsigned threads : {2u, 3u, 8u})
    for (std::size_t cost : {1, 2, 5, 64})
      for (std::size_t read_size : {1, 3, 64})
        for (std::size_t per_read : {std::size_t{1}, std::string::npos})
          EXPECT_EQ(drive_threads(input, threads, cost, read_size, per_read, f), expected)
              << threads << " threads, pieces of " << cost << ", reads of " << read_size << ", " << per_read
              << " bytes a read";
}

TEST_P(DriveCase, OnThreads) {
  const filter::filter_case& c = GetParam();
  expect_on_threads(c.input, {c.out, c.status, c.message});
}

INSTANTIATE_TEST_SUITE_P(Driver, DriveCase, ::testing::ValuesIn(filter::cases), filter::name_of{});

class ModeCase : public ::testing::TestWithParam<mode::mode_case> {};

TEST_P(ModeCase, AtEveryReadSize) {
  const mode::mode_case& c = GetParam();
  const reference::flags f{c.explain, c.strict};
  const answer expected{c.out, c.status, c.message};
  EXPECT_EQ(model(c.input, f), expected) << "the reference model disagrees";
  for (std::size_t read_size : {1, 2, 3, 5, 8, 1 << 16})
    for (std::size_t per_read : {std::size_t{1}, std::size_t{3}, std::string::npos})
      EXPECT_EQ(drive(c.input, read_size, per_read, f), expected)
          << "reads of " << read_size << ", " << per_read << " bytes a read";
}

TEST_P(ModeCase, OnThreads) {
  const mode::mode_case& c = GetParam();
  expect_on_threads(c.input, {c.out, c.status, c.message}, {c.explain, c.strict});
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

// A source that gives one piece of text, then finds no memory for more.
long read_then_run_out(void* ctx, char* buf, std::size_t n) {
  auto& text = *static_cast<std::string_view*>(ctx);
  if (text.empty()) throw std::bad_alloc();
  const std::size_t k = std::min(n, text.size());
  std::copy_n(text.data(), k, buf);
  text.remove_prefix(k);
  return static_cast<long>(k);
}

TEST(Driver, RunningOutOfMemoryHasItsOwnEnding) {
  std::string_view text = "END 2 5\n6 NUM";
  stackrun::memory_out out;
  const stackrun::report r =
      stackrun::drive(stackrun::source{&text, read_then_run_out}, stackrun::memory_sink(&out), {});
  EXPECT_EQ(r.why, stackrun::ending::out_of_memory);
  EXPECT_EQ(r.message, "out of memory, at line 2, column 6");
  EXPECT_EQ(stackrun::exit_status(r), 1);
  EXPECT_EQ(out.text, "5\n6\n\n") << "the lines due are written";
}

// On one large batch, and on many blocks of a few values: no read after
// the one whose answers filled the output when the pipe closed.
TEST(Driver, ClosedPipeEndsQuietly) {
  std::string batch = "END 100000";
  for (int i = 0; i < 100000; ++i) batch += " 1";
  std::string blocks;
  for (int i = 0; i < 20000; ++i) blocks += "NUM 1 ADD END 2\n1\n2\n";
  constexpr std::size_t read = 1 << 16;
  for (const std::string& text : {batch, blocks}) {
    stackrun::memory_in in{text, read};
    stackrun::memory_out out;
    out.room = 10;
    out.error = EPIPE;
    const stackrun::report r =
        stackrun::drive(stackrun::memory_source(&in), stackrun::memory_sink(&out), {read, 256});
    EXPECT_EQ(r.why, stackrun::ending::pipe_closed) << text.substr(0, 20);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(in.rest.size(), text.size() - read) << text.substr(0, 20);
  }
}

// Random inputs, mostly well formed, with junk and truncation: the driver
// must answer exactly as the model at every read size.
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

// The driver answers `text` as the model does, in one read and in reads
// of `read_size` bytes, the source giving `per_read` bytes a call.
::testing::AssertionResult agrees(const std::string& text, reference::flags f, std::size_t read_size,
                                  std::size_t per_read) {
  const answer expected = model(text, f);
  const std::string label =
      std::string(f.explain ? "--explain " : "") + (f.strict ? "--strict " : "") + "input: " + text;
  if (const answer got = drive(text, 1 << 16, std::string::npos, f); got != expected)
    return ::testing::AssertionFailure() << label << "\ngot " << got << "\nexpected " << expected;
  if (const answer got = drive(text, read_size, per_read, f); got != expected)
    return ::testing::AssertionFailure()
           << "reads of " << read_size << ", " << label << "\ngot " << got << "\nexpected " << expected;
  return ::testing::AssertionSuccess();
}

TEST(Driver, AgreesWithReferenceOnRandomInputs) {
  std::mt19937 rng(11);
  for (int t = 0; t < 3000; ++t) {
    const std::string text = random_input(rng);
    const reference::flags f{(t & 1) != 0, (t & 2) != 0};
    const std::size_t read_size = 1 + rng() % 9;
    ASSERT_TRUE(agrees(text, f, read_size, 1 + rng() % 5));
  }
}

// Programs of many steps (more than fill the first segment of the step list)
// on small and large batches: the small-batch road runs code of one segment
// and of several, and must answer exactly as the model.
TEST(Driver, AgreesWithReferenceOnProgramsOfManySteps) {
  static const char* const pieces[] = {"DUP ADD", "NUM 3 MUL", "NUM -2 ADD", "DUP NUM 7 MOD ADD", "INV",
                                       "DUP MUL", "NUM 5 DIV", "DUP SUB",    "NUM 1000 MUL",      "SWP",
                                       "DUP DIV", "NUM 0 MOD", "POP"};
  std::mt19937 rng(13);
  for (int t = 0; t < 400; ++t) {
    std::string text;
    for (int b = 0; b < 3; ++b) {
      text += "DUP";
      const int n = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) (text += ' ') += pieces[rng() % std::size(pieces)];
      const int count = rng() % 4 == 0 ? 9 + static_cast<int>(rng() % 20) : static_cast<int>(rng() % 9);
      text += " ADD END " + std::to_string(count);
      for (int i = 0; i < count; ++i) text += ' ' + std::to_string(static_cast<int>(rng() % 2001) - 1000);
      text += '\n';
    }
    text += "QUIT";
    const reference::flags f{(t & 1) != 0, false};
    const answer expected = model(text, f);
    ASSERT_EQ(drive(text, 1 << 16, std::string::npos, f), expected)
        << (f.explain ? "--explain " : "") << text;
    const std::size_t read_size = 1 + rng() % 64;
    ASSERT_EQ(drive(text, read_size, 1 + rng() % 5, f), expected) << "reads of " << read_size << ", " << text;
  }
}

// Blocks of a short program and a few values are read in one pass and run
// on all their values at once, on a stack of rows of bounded depth; other
// blocks are compiled, or handed to the general reader part way. Programs
// of every length around those bounds (random commands; as many pushes as
// not, so that many run to their end; half pushes first, so that the stack
// grows half as deep as the program is long), counts around a row of values,
// values that fail in some lanes only (a zero divisor, a result outside the
// range, an input outside it) and programs that fail before they underflow
// must answer as the model, with and without the kinds named.
TEST(Driver, ShortProgramsAgreeWithReferenceAroundTheirLimits) {
  static const char* const pushes[] = {"DUP", "NUM 3", "NUM -2", "NUM 0", "NUM 1000000000", "NUM 7777777777"};
  static const char* const others[] = {"ADD", "SUB", "MUL", "DIV", "MOD", "INV", "SWP", "POP"};
  static const char* const shallower[] = {"ADD", "SUB", "MUL", "DIV", "MOD", "POP"};
  static const char* const values[] = {"0",           "1",          "-1",         "5",
                                       "-1000000000", "1000000000", "1000000001", "65536"};
  std::mt19937 rng(17);
  const auto pick = [&rng](const auto& words) { return words[rng() % std::size(words)]; };
  for (const int length : {0, 1, 2, 30, 46, 47, 48, 49, 50, 97, 98, 120}) {
    for (const int count : {0, 1, 2, 7, 8, 9, 40}) {
      for (int t = 0; t < 12; ++t) {
        std::string text;
        for (int b = 0; b < 2; ++b) {
          for (int i = 0; i < length; ++i) {
            if (t % 3 == 2) {                 // half pushes, then as many commands that take one off
              const bool plain = t % 2 == 0;  // the sum of the input and ones, which always has a result
              (text += 2 * i < length ? plain ? "NUM 1" : pick(pushes)
                       : plain ? "ADD"
                                      : pick(shallower)) += ' ';
              continue;
            }
            const bool push = t % 3 == 0 ? rng() % 8 == 0 : rng() % 2 == 0;
            (text += push ? pick(pushes) : pick(others)) += ' ';
          }
          text += "END " + std::to_string(count);
          for (int i = 0; i < count; ++i) (text += '\n') += pick(values);
          text += '\n';
        }
        text += "QUIT\n";
        const reference::flags f{(t / 3 & 1) != 0, (t / 6 & 1) != 0};
        ASSERT_TRUE(agrees(text, f, 1 + rng() % 200, std::string::npos));
      }
    }
  }
}

// Batches large enough for the lanes, whose values are drawn from the
// cases of the number rule (every length up to past the exact digits,
// signs, leading zeros, numbers glued to other bytes, words that are no
// number) and every blank: the bulk readers, AVX2 ones included, must
// answer as the model, a fault at every place within a 16-byte load.
TEST(Driver, LargeBatchesAgreeWithReference) {
  static const char* const tokens[] = {"0",
                                       "7",
                                       "-7",
                                       "+7",
                                       "-0",
                                       "+0",
                                       "12",
                                       "123",
                                       "1234",
                                       "12345",
                                       "123456",
                                       "1234567",
                                       "12345678",
                                       "123456789",
                                       "-123456789",
                                       "999999999",
                                       "1000000000",
                                       "-1000000000",
                                       "1000000001",
                                       "-1000000001",
                                       "9999999999",
                                       "99999999999",
                                       "999999999999",
                                       "-999999999999",
                                       "1000000000000",
                                       "0000000000000000000000042",
                                       "000000000001",
                                       "0000000000001",
                                       "00000000000000012",
                                       "1234567890123456",
                                       "12345678901234567",
                                       "5ADD",
                                       "-",
                                       "+",
                                       "--5",
                                       "+-5",
                                       "x",
                                       "12ab",
                                       "1e5"};
  static const char* const blanks[] = {" ", "\n", "\t", "\r\n", "  ", "\v", "\f", "       \n"};
  std::mt19937 rng(13);
  for (int t = 0; t < 400; ++t) {
    const int count = 9 + static_cast<int>(rng() % 2000);
    // Every answer shows its value; some leave the range.
    std::string text = "DUP NUM 7 MOD SWP NUM 3 DIV ADD DUP ADD DUP ADD END " + std::to_string(count) + "\n";
    // Mostly plain values, so that a fault falls deep in the batch, in
    // runs of long and short ones, so that the length of the next values
    // is misjudged too.
    const unsigned odd = rng() % 4;
    int bound = 1000000000;
    for (int i = 0; i < count; ++i) {
      if (rng() % 100 == 0) bound = bound == 1000000000 ? 1000 : 1000000000;
      text += rng() % 256 < odd ? tokens[rng() % std::size(tokens)]
                                : std::to_string(static_cast<int>(rng() % (2u * bound + 1)) - bound);
      text += blanks[rng() % std::size(blanks)];
    }
    text += "QUIT";
    if (t % 5 == 0) text.resize(rng() % (text.size() + 1));
    const reference::flags f{(t & 1) != 0, (t & 2) != 0};
    const answer expected = model(text, f);
    const std::string label = std::string(f.explain ? "--explain " : "") + (f.strict ? "--strict " : "");
    ASSERT_EQ(drive(text, 1 << 16, std::string::npos, f), expected) << label << "input: " << text;
    const std::size_t read_size = 16 + rng() % 300;
    ASSERT_EQ(drive(text, read_size, 1 + rng() % 200, f), expected)
        << "reads of " << read_size << ", " << label;
  }
}

// Positions after long runs of line feeds and of other bytes (a block's
// line feeds are counted 64 bytes at a time, in rounds of up to 255),
// against the model.
TEST(Driver, PositionsAfterLongRunsOfLineFeeds) {
  for (const std::size_t n : {63, 64, 65, 127, 16319, 16320, 16321, 16384, 40000})
    for (const char* filler : {"\n", " \n", "\t\t\t\n"}) {
      std::string text = "END 3 1\n";
      for (std::size_t i = 0; i < n; ++i) text += filler;
      text += std::string(n % 7, ' ') + "2 x";
      const answer expected = model(text);
      EXPECT_EQ(drive(text), expected) << n << " runs";
      EXPECT_EQ(drive(text, 4096), expected) << n << " runs, blocks of 4096";
    }
}

// Long inputs whose end or fault lies deep in a batch that was cut into
// many pieces: the diagnostic counts the values read since the batch began
// and says where it began, as with one thread.
TEST(Driver, ThreadsAgreeDeepInsideLongBatches) {
  std::string values;
  for (int i = 0; i < 3000; ++i) values += std::to_string(i * 7 - 9000) + (i % 10 == 9 ? "\n" : " ");
  const std::string block = "DUP MUL NUM 3 SUB END 3500\n" + values;
  const std::pair<const char*, std::string> cases[] = {
      {"the input ends inside the batch", "END 1 5\n" + block},
      {"a value is not a number", "END 1 5\n" + block + " x 1 2"},
      {"a value runs into a word (strict)", "END 1 5\n" + block + " 12abc 1"},
      {"blocks, then the long batch ends early", "NUM 1 END 2 3 4\n" + block + block},
  };
  for (const auto& [name, text] : cases)
    for (const reference::flags f : {reference::flags{}, reference::flags{false, true}}) {
      const answer expected = drive(text, 1 << 16, std::string::npos, f);
      for (std::size_t cost : {64, 1000})
        EXPECT_EQ(drive_threads(text, 4, cost, 4096, std::string::npos, f), expected)
            << name << (f.strict ? ", --strict" : "") << ", pieces of " << cost;
    }
}

// Batches long enough to be cut into many pieces, which share the code of
// their program, compiled once: whatever the program's code comes to (a
// result, a failure every run meets, a program that --strict refuses, so
// that every piece shares a failed compile), with and without --explain
// and --strict, and inputs that end or break off inside the batch.
TEST(Driver, PiecesOfABatchShareItsCode) {
  std::string values;
  for (int i = 0; i < 1500; ++i)
    values += std::to_string(i * 1543 % 70001 - 35000) + (i % 12 == 11 ? "\n" : " ");
  const std::pair<const char*, const char*> programs[] = {
      {"runs to a result, some values overflow", "DUP DUP MUL MUL NUM 7 ADD"},
      {"divides by the value", "NUM 1000 SWP DIV NUM 3 MOD"},
      {"always underflows", "POP POP"},
      {"always leaves two values", "DUP"},
      {"a step that fails for every value", "NUM 0 NUM 0 DIV"},
      {"a word that is no command (strict refuses it)", "DUP foo ADD"},
      {"an instruction in the wrong case (strict refuses it)", "DUP add"},
  };
  const std::pair<const char*, const char*> endings[] = {
      {"the batch is whole", "\nNUM 2 END 2 1 2 QUIT"},
      {"the input ends inside the batch", ""},
      {"a value is not a number", " x 1 2"},
      {"a value runs into a word", " 12abc 1"},
  };
  for (const auto& [what, program] : programs)
    for (const auto& [how, ending] : endings) {
      const int count = *ending == '\n' ? 1500 : 1600;
      const std::string text = "NUM 1 END 2 3 4\n" + std::string(program) + " END " + std::to_string(count) +
                               "\n" + values + ending;
      for (const reference::flags f : {reference::flags{}, reference::flags{true, false},
                                       reference::flags{false, true}, reference::flags{true, true}}) {
        const answer expected = model(text, f);
        for (unsigned threads : {2u, 8u})
          for (std::size_t cost : {1, 64, 4096})
            for (std::size_t read_size : {64, 4096})
              EXPECT_EQ(drive_threads(text, threads, cost, read_size, std::string::npos, f), expected)
                  << what << ", " << how << (f.explain ? ", --explain" : "") << (f.strict ? ", --strict" : "")
                  << ", " << threads << " threads, pieces of " << cost << ", reads of " << read_size;
      }
    }
}

// A program as long as a piece may hold (4 MiB of text), and one just
// longer, which the splitter leaves to one thread from its start: both
// answered as with one thread, the first by pieces that share its code.
TEST(Driver, ProgramsAtThePieceLimitAgreeOnThreads) {
  constexpr std::size_t limit = std::size_t{4} << 20;
  std::string values;
  for (int i = 0; i < 600; ++i) values += std::to_string(i * 37 - 9000) + ' ';
  for (const std::size_t length : {limit - 4096, limit + 4096}) {
    std::string program = "DUP";
    while (program.size() + 12 < length) program += " NUM 1 ADD";
    std::string text = std::move(program);
    ((text += " END 600\n") += values) += "\nQUIT";
    const answer expected = drive(text);
    ASSERT_EQ(expected.status, 0) << expected;
    for (unsigned threads : {2u, 8u})
      EXPECT_EQ(drive_threads(text, threads, 1, 4096), expected)
          << "a program of " << length << " bytes or so, " << threads << " threads";
  }
}

TEST(Driver, ThreadsAgreeOnRandomInputs) {
  std::mt19937 rng(12);
  for (int t = 0; t < 3000; ++t) {
    const std::string text = random_input(rng);
    const reference::flags f{(t & 1) != 0, (t & 2) != 0};
    const answer expected = drive(text, 1 << 16, std::string::npos, f);
    const unsigned threads = 2 + rng() % 7;
    const std::size_t cost = 1 + rng() % 40;
    const std::size_t read_size = 1 + rng() % 64;
    ASSERT_EQ(drive_threads(text, threads, cost, read_size, std::string::npos, f), expected)
        << threads << " threads, pieces of " << cost << ", reads of " << read_size
        << (f.explain ? ", --explain" : "") << (f.strict ? ", --strict" : "") << ", input: " << text;
  }
}

// Batches on the lane roads, each road this processor can take forced in
// turn, taken from their default length on and from a few values on
// (options::lane_batch): random programs (every word, constants at the
// edges of the rules) on values at the range's edges, outside it, zero
// divisors and words that are no number, counts around a vector, a pass
// and the default length, with --explain and --strict, in reads of every
// size and cut into pieces on threads: as the model.
TEST(Driver, LaneRoadsAgreeWithReference) {
  static const char* const words[] = {"POP", "INV", "DUP", "DUP", "SWP", "ADD", "SUB",
                                      "MUL", "DIV", "MOD", "NUM", "NUM", "NUM", "FOO"};
  static const char* const operands[] = {"0",          "1",           "-1",    "3",    "-7",        "31622",
                                         "1000000000", "-1000000000", "65536", "1000", "1000000001"};
  static const char* const values[] = {"0",     "1",     "-1",          "7",          "-3",         "31622",
                                       "31623", "65536", "-1000000000", "1000000000", "1000000001", "-44721"};
  constexpr std::int64_t at = stackrun::serial::lane_batch;
  const std::int64_t counts[] = {9, 16, 17, 255, 256, 257, at - 1, at, at + 1, 700};
  const stackrun::lane_road before = stackrun::current_road();
  std::mt19937 rng(29);
  for (const stackrun::lane_road road :
       {stackrun::lane_road::portable, stackrun::lane_road::avx2, stackrun::lane_road::avx512}) {
    if (!stackrun::force_road(road)) continue;
    const std::string on = std::string(stackrun::road_name(road)) + ", ";
    for (int t = 0; t < 150; ++t) {
      std::string text;
      for (int b = 0; b < 2; ++b) {
        const std::int64_t count = counts[rng() % std::size(counts)];
        text += test_programs::random_words(rng, words, operands, 16) + "END " + std::to_string(count) + "\n";
        for (std::int64_t i = 0; i < count; ++i) {
          text += rng() % 500 == 0 ? "x"
                  : rng() % 4 == 0 ? values[rng() % std::size(values)]
                                   : std::to_string(static_cast<int>(rng() % 2001) - 1000);
          text += i % 10 == 9 ? '\n' : ' ';
        }
      }
      text += "QUIT";
      if (t % 7 == 0) text.resize(rng() % (text.size() + 1));
      const reference::flags f{(t & 1) != 0, (t & 2) != 0};
      const answer expected = model(text, f);
      const std::string label = on + (f.explain ? "--explain " : "") + (f.strict ? "--strict " : "");
      for (const std::size_t lanes_from : {std::size_t{0}, std::size_t{9}}) {
        stackrun::options opt{1 << 16, 1 << 16, f.explain, f.strict};
        opt.lane_batch = lanes_from;
        ASSERT_EQ(drive(text, opt), expected) << label << "lanes from " << lanes_from << ", input: " << text;
        const std::size_t read_size = 1 + rng() % 300;
        opt.read_size = opt.write_size = read_size;
        ASSERT_EQ(drive(text, opt, 1 + rng() % 200), expected)
            << label << "lanes from " << lanes_from << ", reads of " << read_size << ", input: " << text;
        opt.threads = 2 + rng() % 7;
        opt.piece = 1 + rng() % 400;
        ASSERT_EQ(drive(text, opt), expected) << label << "lanes from " << lanes_from << ", " << opt.threads
                                              << " threads, pieces of " << opt.piece << ", input: " << text;
      }
    }
  }
  stackrun::force_road(before);
}

}  // namespace

namespace {

// compile(text, strict) refuses what --strict refuses in a program, with the
// same words, at the place the filter names.
struct strict_case {
  const char* program;
  const char* what;  // the diagnostic, before ", at line 1, column ..."
  std::size_t offset;
};

const strict_case strict_cases[] = {
    {"DUP DUPP", "not an instruction: 'DUPP'", 4},
    {"dup", "an instruction in the wrong case: 'dup'", 0},
    {"NUM 1 Add", "an instruction in the wrong case: 'Add'", 6},
    {"ADDD", "not an instruction: 'ADDD'", 0},
    {"POP 2", "a number where an instruction is due (is END missing?): '2'", 4},
    {"-7x", "a number where an instruction is due (is END missing?): '-7x'", 0},
    {"DUP QUIT", "QUIT inside a program (is END missing?)", 4},
    {"\xEF\xBB\xBF"
     "DUP",
     "a byte order mark in a program", 0},
    {"NUM 5ADD", "the number after NUM runs into other characters: '5ADD'", 4},
    {"NUM\t-3x POP", "the number after NUM runs into other characters: '-3x'", 4},
    {"DUP \x01\x02", "not an instruction: a word with bytes that are not printable", 4},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ", "not an instruction: a word of 36 bytes", 0},
};

TEST(StrictProgram, LibraryRefusesWhatTheFilterRefuses) {
  for (const strict_case& c : strict_cases) {
    const std::string at = ", at line 1, column " + std::to_string(c.offset + 1);
    const answer filtered =
        drive(std::string(c.program) + " END 1 0\n", 1 << 16, std::string::npos, {.strict = true});
    EXPECT_EQ(filtered.message, c.what + at) << c.program;
    try {
      (void)stackrun::compile(c.program, true);
      ADD_FAILURE() << "compiled: " << c.program;
    } catch (const stackrun::syntax_error& e) {
      EXPECT_STREQ(e.what(), c.what) << c.program;
      EXPECT_EQ(e.offset(), c.offset) << c.program;
    }
  }
}

TEST(StrictProgram, CarefulTextCompilesAsWithoutStrict) {
  for (const char* text : {"", "NUM 3 MUL NUM 1 ADD", "NUM +4\tADD\n", "NUM -0 SUB", "  DUP MUL  "}) {
    const stackrun::program loose = stackrun::compile(text, false);
    EXPECT_EQ(stackrun::compile(text, true).listing(), loose.listing()) << text;
    EXPECT_EQ(stackrun::compile(std::string_view(text)).listing(), loose.listing()) << text;
  }
}

}  // namespace

namespace {

// The splitter at its edges: END glued to a word or inside one, a batch
// whose last value runs into the next word, counts and values at their
// limits, each placed at every offset around a piece boundary (pieces of
// every size from 1 byte up, so that the splitter's jump to the next END
// starts at every byte), answered on threads as with one thread.
struct split_case {
  const char* name;
  const char* input;
};

const split_case split_cases[] = {
    {"END inside a word", "NUM 2 XEND 0 MUL END 1 5\nNUM 1 END 1 2\n"},
    {"END glued before a word", "NUM 2 ENDX 0 MUL END 1 5\nDUP END 1 3\n"},
    {"END glued to a number", "NUM 3 2END 1 ADD END 1 4\nNUM 5 END 0\n"},
    {"END at the end of a word", "DUP ADDEND 1 2 END 2 3 4\nNUM 1 END 1 1\n"},
    {"two ENDs in a word", "XENDEND 7 NUM 9 END 1 1\nNUM 2 END 1 1\n"},
    {"a last value glued to the next program", "NUM 1 ADD END 1 5DUP END 1 7\n"},
    {"a last value glued to END", "NUM 1 ADD END 2 5 6END 1 7\n"},
    {"a count glued to a word", "NUM 1 ADD END 1x 5 6\n"},
    {"counts at the 32-bit limits", "NUM 1 END 2147483648 1\nNUM 1 END -2147483649 1\n"},
    {"a count of 2^31 - 1, cut short", "DUP END 2147483647 1 2 3\n"},
    {"a negative count", "NUM 1 END -1 NUM 2 END 1 3\n"},
    {"values at the range's limits", "DUP MUL END 4 1000000000 -1000000000 1000000001 31623\n"},
    {"values past 64 bits", "INV END 2 99999999999999999999999 -000000000000000000000007\n"},
    {"signs without digits", "NUM 1 END 3 1 - 2\n"},
};

TEST(Splitter, AgreesWithOneThreadAroundEveryCut) {
  for (const split_case& c : split_cases) {
    std::string text;
    for (int copy = 0; copy < 3; ++copy) text += c.input;  // later copies start after earlier cuts
    for (const reference::flags f : {reference::flags{}, reference::flags{false, true}}) {
      const answer expected = model(text, f);
      ASSERT_EQ(drive(text, 1 << 16, std::string::npos, f), expected) << c.name;
      for (std::size_t cost = 1; cost <= text.size() + 1; ++cost)
        for (unsigned threads : {2u, 3u})
          ASSERT_EQ(drive_threads(text, threads, cost, 4096, std::string::npos, f), expected)
              << c.name << (f.strict ? ", --strict" : "") << ", " << threads << " threads, pieces of "
              << cost;
    }
  }
}

}  // namespace
