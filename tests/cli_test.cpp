// The command line of the real binary: options, FILEs and their failures,
// each compared byte for byte on standard output, standard error and status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "process.hpp"

namespace {

const std::string binary = STACKRUN_BINARY;
const std::string try_help = "Try 'stackrun --help' for more information.\n";
const std::string usage_line = "Usage: stackrun [OPTION]... [FILE]...\n";

// Files the cases name: "@a" in an argument stands for the path of file a.
struct file {
  const char* name;
  const char* text;
};
const file files[] = {
    {"a", "END 1 5\n"},
    {"b", "END 1 6\nQUIT\n"},
    {"num", "NUM 1"},  // no line feed: the next file's first digits continue it
    {"add", "2 ADD END 1 1 QUIT"},
};

// The files stand in a directory of their own, the current one while the
// cases run: "@" is "./", so that no case depends on where it is.
std::string dir() { return testing::TempDir() + "stackrun-cli-" + std::to_string(::getpid()) + "/"; }

struct cli_case {
  const char* name;
  std::vector<std::string> args;
  const char* input;
  std::string out;
  std::string err;
  int status;
};

// Bytes outside printable ASCII as \xNN, so that a case's name in the log
// does not act on the terminal either.
std::string shown(const std::string& s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= ' ' && b < 0x7F) {
      out += c;
    } else {
      constexpr const char* hex = "0123456789ABCDEF";
      out += {'\\', 'x', hex[b >> 4], hex[b & 15]};
    }
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const cli_case& c) {
  os << "stackrun";
  for (const std::string& a : c.args) os << " '" << shown(a) << "'";
  return os << " < '" << shown(c.input) << "'";
}

const cli_case cli_cases[] = {
    // Without options and FILEs: the filter on standard input, as ever.
    {"NoArguments", {}, "END 1 5 QUIT", "5\n\n", "", 0},
    {"Version", {"--version"}, "END 1 5 QUIT", "stackrun " STACKRUN_VERSION "\n", "", 0},
    {"VersionAfterAFile", {"@a", "--version"}, "", "stackrun " STACKRUN_VERSION "\n", "", 0},
    // Options that keep valid input's answers as they are.
    {"Explain", {"--explain"}, "END 1 5 QUIT", "5\n\n", "", 0},
    {"Strict", {"--strict"}, "DUP MUL END 2 3 -4 QUIT", "9\n16\n\n", "", 0},
    {"ThreadsSeparate", {"-j", "4"}, "END 1 5 QUIT", "5\n\n", "", 0},
    {"ThreadsGlued", {"-j4"}, "END 1 5 QUIT", "5\n\n", "", 0},
    {"ThreadsLongEquals", {"--threads=4"}, "END 1 5 QUIT", "5\n\n", "", 0},
    {"ThreadsLongSeparate", {"--threads", "4"}, "END 1 5 QUIT", "5\n\n", "", 0},
    {"ThreadsOne", {"-j1", "--strict", "--explain"}, "END 1 5 QUIT", "5\n\n", "", 0},
    // Usage errors: nothing on standard output, status 2.
    {"UnknownLong",
     {"--frobnicate"},
     "END 1 5 QUIT",
     "",
     "stackrun: unknown option '--frobnicate'\n" + try_help,
     2},
    {"UnknownWithValue", {"--thread=4"}, "", "", "stackrun: unknown option '--thread=4'\n" + try_help, 2},
    {"UnknownShort", {"-x"}, "", "", "stackrun: unknown option '-x'\n" + try_help, 2},
    {"UnknownInACluster", {"-hx"}, "", "", "stackrun: unknown option '-x'\n" + try_help, 2},
    {"LongPrefixIsNotAnOption", {"--vers"}, "", "", "stackrun: unknown option '--vers'\n" + try_help, 2},
    {"UnknownEvenAfterAFile", {"@a", "--nope"}, "", "", "stackrun: unknown option '--nope'\n" + try_help, 2},
    {"ShortMissingNumber", {"-j"}, "", "", "stackrun: option '-j' needs a number\n" + try_help, 2},
    {"LongMissingNumber",
     {"--threads"},
     "",
     "",
     "stackrun: option '--threads' needs a number\n" + try_help,
     2},
    {"ZeroThreads",
     {"-j0"},
     "",
     "",
     "stackrun: the thread count is not a number from 1 to 4096: '0'\n" + try_help,
     2},
    {"TooManyThreads",
     {"--threads=4097"},
     "",
     "",
     "stackrun: the thread count is not a number from 1 to 4096: '4097'\n" + try_help,
     2},
    {"ThreadsNotANumber",
     {"-j", "four"},
     "",
     "",
     "stackrun: the thread count is not a number from 1 to 4096: 'four'\n" + try_help,
     2},
    {"ThreadsWithTrail",
     {"--threads", "4x"},
     "",
     "",
     "stackrun: the thread count is not a number from 1 to 4096: '4x'\n" + try_help,
     2},
    {"ThreadsEmpty",
     {"--threads="},
     "",
     "",
     "stackrun: the thread count is not a number from 1 to 4096: ''\n" + try_help,
     2},
    {"ThreadsNegative",
     {"-j-1"},
     "",
     "",
     "stackrun: the thread count is not a number from 1 to 4096: '-1'\n" + try_help,
     2},
    {"FlagWithValue",
     {"--strict=yes"},
     "",
     "",
     "stackrun: option '--strict' takes no argument\n" + try_help,
     2},
    {"HelpWithValue", {"--help=all"}, "", "", "stackrun: option '--help' takes no argument\n" + try_help, 2},
    // FILEs, read in order as one stream.
    {"TwoFilesJoined", {"@a", "@b"}, "", "5\n\n6\n\n", "", 0},
    {"JoinedAsCatJoinsThem", {"@num", "@add"}, "", "13\n\n", "", 0},
    {"DashIsStandardInput", {"@a", "-", "@b"}, "END 1 7\n", "5\n\n7\n\n6\n\n", "", 0},
    {"DashAlone", {"-"}, "END 1 7 QUIT", "7\n\n", "", 0},
    {"QuitInTheFirstFileEndsTheRun", {"@b", "@a"}, "", "6\n\n", "", 0},
    {"SameFileTwice", {"@a", "@a"}, "", "5\n\n5\n\n", "", 0},
    {"InputEndsInsideTheLastFile",
     {"@num"},
     "",
     "",
     "stackrun: input ends inside a program (the program begins at line 1, column 1), at end of input\n",
     1},
    {"DoubleDashEndsOptions",
     {"--", "--version"},
     "",
     "",
     "stackrun: --version: No such file or directory\n",
     2},
    {"DoubleDashThenDash", {"--", "-"}, "END 1 8 QUIT", "8\n\n", "", 0},
    {"MissingFile", {"@a", "@missing", "@b"}, "", "", "stackrun: @missing: No such file or directory\n", 2},
    {"Directory", {"@"}, "", "", "stackrun: @: Is a directory\n", 2},
    // Arguments in a diagnostic, quoted as the shell reads them back: no
    // byte of an argument acts on the terminal.
    {"NameWithAnEscape",
     {"x\033[31mred"},
     "",
     "",
     "stackrun: 'x'$'\\033''[31mred': No such file or directory\n",
     2},
    {"EmptyName", {""}, "", "", "stackrun: '': No such file or directory\n", 2},
    {"NameWithABlank",
     {"my answers.txt"},
     "",
     "",
     "stackrun: 'my answers.txt': No such file or directory\n",
     2},
    {"NameWithAQuote", {"it's"}, "", "", "stackrun: 'it'\\''s': No such file or directory\n", 2},
    {"NameWithALineFeed", {"a\nb"}, "", "", "stackrun: 'a'$'\\n''b': No such file or directory\n", 2},
    {"NameBeyondAscii", {"r\u00FCn.txt"}, "", "", "stackrun: r\u00FCn.txt: No such file or directory\n", 2},
    {"NameNotUtf8", {"a\xFF\xC3"}, "", "", "stackrun: 'a'$'\\377\\303': No such file or directory\n", 2},
    {"NameWithAnOverlongSlash",
     {"a\xC0\xAF"},
     "",
     "",
     "stackrun: 'a'$'\\300\\257': No such file or directory\n",
     2},
    {"NameWithAControlBeyondAscii",
     {"a\xC2\x9B"
      "2J"},
     "",
     "",
     "stackrun: 'a'$'\\302\\233''2J': No such file or directory\n",
     2},
    {"NameWithADirectionOverride",
     {"a\xE2\x80\xAE"  // NOLINT(misc-misleading-bidirectional): the override is the case
      "b"},
     "",
     "",
     "stackrun: 'a'$'\\342\\200\\256''b': No such file or directory\n",
     2},
    {"UnknownOptionWithAnEscape",
     {"--x\033[2J"},
     "",
     "",
     "stackrun: unknown option '--x'$'\\033''[2J'\n" + try_help,
     2},
    {"UnknownShortOptionThatIsAControl",
     {"-\a"},
     "",
     "",
     "stackrun: unknown option '-'$'\\a'\n" + try_help,
     2},
    {"ThreadsThatAreAControl",
     {"-j\033"},
     "",
     "",
     "stackrun: the thread count is not a number from 1 to 4096: $'\\033'\n" + try_help,
     2},
};

std::string expand(std::string s) {
  for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, "./");
  return s;
}

class Cli : public ::testing::TestWithParam<cli_case> {
 protected:
  static void SetUpTestSuite() {
    ::mkdir(dir().c_str(), 0700);
    for (const file& f : files) std::ofstream(dir() + f.name, std::ios::binary) << f.text;
    ASSERT_EQ(::chdir(dir().c_str()), 0);
  }
  static void TearDownTestSuite() {
    for (const file& f : files) ::unlink((dir() + f.name).c_str());
    ASSERT_EQ(::chdir("/"), 0);
    ::rmdir(dir().c_str());
  }
};

TEST_P(Cli, AnswersByteForByte) {
  const cli_case& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(expand(a));
  const process::finished f = process::run(binary, c.input, nullptr, args);
  EXPECT_EQ(f.out, c.out);
  EXPECT_EQ(f.err, expand(c.err));
  EXPECT_EQ(f.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Cli, ::testing::ValuesIn(cli_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both spellings print the same help, which names every option.
TEST(CommandLine, Help) {
  const process::finished shrt = process::run(binary, "END 1 5 QUIT", nullptr, {"-h"});
  const process::finished lng = process::run(binary, "", nullptr, {"--strict", "--help", "-j2"});
  EXPECT_EQ(shrt.out.rfind(usage_line, 0), 0u) << shrt.out;
  EXPECT_EQ(shrt.out, lng.out);
  EXPECT_EQ(shrt.err + lng.err, "");
  EXPECT_EQ(shrt.status, 0);
  EXPECT_EQ(lng.status, 0);
  for (const char* option :
       {"--explain", "--strict", "--trace", "--list", "-j,", "--threads=N", "-h,", "--help", "--version"})
    EXPECT_NE(shrt.out.find(option), std::string::npos) << option;
}

TEST(CommandLine, HelpOnAFullDiskIsAFailure) {
  const process::finished f = process::run(binary, "", "/dev/full", {"--help"});
  EXPECT_EQ(f.err, "stackrun: cannot write output: No space left on device\n");
  EXPECT_EQ(f.status, 1);
}

// A standard input left non-blocking is waited on: the pieces arrive
// apart, so every read but the first finds the pipe empty.
TEST(CommandLine, NonBlockingInputIsWaitedOn) {
  process::child c = process::start(binary, true);
  ASSERT_GT(c.pid, 0);
  std::string got;
  for (const char* piece : {"NUM 1 ADD END 3 1\n", "2\n", "3\n"}) {
    ::usleep(20000);
    ASSERT_TRUE(process::send(c, piece));
  }
  ASSERT_TRUE(process::receive(c, 4, 5000, got)) << got;
  EXPECT_EQ(got, "2\n3\n4\n\n");
  ASSERT_TRUE(process::send(c, "QUIT\n"));
  EXPECT_EQ(process::finish(c), 0);
}

}  // namespace
