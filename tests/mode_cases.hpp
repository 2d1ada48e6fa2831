// Cases for --explain and --strict, shared by the in-process tests and the
// tests of the real binary: input, options, and the expected answer.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace mode {

// Pairs input texts and option settings with the output, exit status and diagnostic they must
// produce, so that several test suites can check the same answers. cases() builds the rows, args()
// turns a row's two flags into command-line words, and test_name() derives a test identifier from
// a row's name and flags. The rows carry no behaviour of their own, and nothing here runs a
// program. Rows that fail set both a status of 1 and a message, while the others leave both at
// their defaults.
struct mode_case {
  const char* name;
  bool explain;
  bool strict;
  std::string input;
  // Includes what was written before a failure: the "typo" row expects the first batch's "2" and
  // its blank line, although the next program then stops the run.
  std::string out;
  int status = 0;
  std::string message{};  // the diagnostic after "stackrun: ", or empty

  // The options as written on the command line.
  std::vector<std::string> args() const {
    // With both flags set the order is fixed, --explain before --strict; with neither the vector
    // is empty. Each option is an element of its own, so no splitting or quoting is needed.
    std::vector<std::string> a;
    if (explain) a.emplace_back("--explain");
    if (strict) a.emplace_back("--strict");
    return a;
  }
  // Prints the name and options but not the input, which may span lines or hold unprintable bytes.
  friend std::ostream& operator<<(std::ostream& os, const mode_case& c) {
    return os << c.name << (c.explain ? " --explain" : "") << (c.strict ? " --strict" : "");
  }
};

// A test name from the case: its words in camel case, and its options.
template <class Info>
std::string test_name(const Info& info) {
  // Only a `param` member is needed of Info, which lets this header do without including
  // GoogleTest.
  const mode_case& c = info.param;
  std::string n;
  // Starts true so that the first letter is raised too: "lower-case quit" under --strict becomes
  // "LowerCaseQuit_Strict".
  bool up = true;
  for (const char* p = c.name; *p != '\0'; ++p) {
    const char ch = *p;
    // Spelled out as ASCII ranges, so the answer does not depend on the locale or on whether char
    // is signed.
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) {
      // A run of separators, such as the comma and space in "typo, without strict", only sets the
      // flag again, giving "TypoWithoutStrict".
      up = true;
      continue;
    }
    // Capitals and digits pass unchanged, so "missing END" keeps its END.
    n += up && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    up = false;
  }
  // GoogleTest needs unique names within a suite. Punctuation is lost above, so two rows with the
  // same options must differ in more than that.
  return n + (c.explain ? "_Explain" : "") + (c.strict ? "_Strict" : "");
}

// Valid with or without --strict, and used by three rows. The fourth value, 1000000000, plus 1
// exceeds the machine's limit, so the first batch ends in an error even here; the second squares 3
// and -4 into 9 and 16.
inline const std::string clean = "NUM 1 ADD END 4 1 2 -5 1000000000\nDUP MUL END 2 3 -4\nQUIT\n";

// Builds a fresh vector on each call. In a row with a hex escape, the character after it must not
// be a hex digit, or the escape would swallow it; "\xBFNUM" works because N is not one.
inline std::vector<mode_case> cases() {
  // The flags stand in the order explain, strict, so "off, on" means --strict alone.
  constexpr bool on = true;
  constexpr bool off = false;
  return {
      // --explain: each "ERROR" says which kind of run it was.
      {"explain result and input", on, off, "NUM 1 ADD END 3 1 -5 1000000001 QUIT", "2\n-4\nERROR input\n\n"},
      {"explain value error", on, off, "NUM 1 ADD END 1 1000000000 QUIT", "ERROR value\n\n"},
      {"explain zero divisor", on, off, "NUM 0 DIV END 3 5 1000000001 6 QUIT",
       "ERROR value\nERROR input\nERROR value\n\n"},
      {"explain underflow", on, off, "ADD END 3 1 2 3 QUIT",
       "ERROR underflow\nERROR underflow\nERROR underflow\n\n"},
      {"explain depth", on, off, "DUP END 2 1 2 NUM 1 END 1 5 POP END 1 7 QUIT",
       "ERROR depth\nERROR depth\n\nERROR depth\n\nERROR depth\n\n"},
      // The values after an underflow are run too: a value error may come first.
      {"explain after an underflow", on, off, "DUP MUL POP POP END 4 1 100000 -2000000000 2 QUIT",
       "ERROR underflow\nERROR value\nERROR input\nERROR underflow\n\n"},
      {"without explain after an underflow", off, off, "DUP MUL POP POP END 4 1 100000 -2000000000 2 QUIT",
       "ERROR\nERROR\nERROR\nERROR\n\n"},
      {"explain keeps diagnostics", on, off, "ADD END 3 1 x", "ERROR underflow\n", 1,
       "a value is not a number: 'x' (1 of 3 values read; the batch begins at line 1, column 9), at line 1, "
       "column 13"},
      {"explain on clean input", on, off, clean, "2\n3\n-4\nERROR value\n\n9\n16\n\n"},

      // --strict: what a careful author never writes stops the run.
      {"strict on clean input", off, on, clean, "2\n3\n-4\nERROR\n\n9\n16\n\n"},
      {"strict and explain on clean input", on, on, clean, "2\n3\n-4\nERROR value\n\n9\n16\n\n"},
      {"typo", off, on, "NUM 1 ADD END 1 1 DUPP END 1 1 QUIT", "2\n\n", 1,
       "not an instruction: 'DUPP', at line 1, column 19"},
      {"typo, without strict", off, off, "DUPP END 1 1 QUIT", "1\n\n"},
      {"other case", off, on, "NUM 1 add END 1 1 QUIT", "", 1,
       "an instruction in the wrong case: 'add', at line 1, column 7"},
      {"lower-case quit", off, on, "END 1 1 quit", "1\n\n", 1,
       "not an instruction: 'quit', at line 1, column 9"},
      {"missing END", off, on, "NUM 1 ADD END 1 5\nDUP MUL 2 3 4\nQUIT\n", "6\n\n", 1,
       "a number where an instruction is due (is END missing?): '2', at line 2, column 9"},
      {"signed number as an instruction", off, on, "-7 END 1 1 QUIT", "", 1,
       "a number where an instruction is due (is END missing?): '-7', at line 1, column 1"},
      {"byte order mark", off, on, "\xEF\xBB\xBFNUM 1 ADD END 1 1 QUIT", "", 1,
       "a byte order mark in a program, at line 1, column 1"},
      {"byte order mark, without strict", off, off, "\xEF\xBB\xBFNUM 1 ADD END 1 1 QUIT", "ERROR\n\n"},
      {"QUIT inside a program", off, on, "END 1 1\nNUM 7 QUIT END 1 1 QUIT", "1\n\n", 1,
       "QUIT inside a program (is END missing?), at line 2, column 7"},
      {"long unknown word", off, on, "DUP " + std::string(40, 'X') + " END 1 1 QUIT", "", 1,
       "not an instruction: a word of 40 bytes, at line 1, column 5"},
      {"unprintable unknown word", off, on, "\x1b[2J END 1 1 QUIT", "", 1,
       "not an instruction: a word with bytes that are not printable, at line 1, column 1"},
      {"exponent", off, on, "END 2 1 1e5 QUIT", "1\n", 1,
       "a value runs into other characters: '1e5' (1 of 2 values read; the batch begins at line 1, column "
       "5), "
       "at line 1, column 9"},
      {"exponent, without strict", off, off, "END 2 1 1e5 QUIT", "1\n1\n\n", 1,
       "input ends inside a program (the program begins at line 1, column 10), at end of input"},
      {"hexadecimal", off, on, "END 1 0x10 QUIT", "", 1,
       "a value runs into other characters: '0x10' (0 of 1 values read; the batch begins at line 1, column "
       "5), "
       "at line 1, column 7"},
      {"digits and letters as a count", off, on, "END 12abc", "", 1,
       "the count runs into other characters: '12abc', at line 1, column 5"},
      {"difference", off, on, "END 2 1-2 QUIT", "", 1,
       "a value runs into other characters: '1-2' (0 of 2 values read; the batch begins at line 1, column "
       "5), "
       "at line 1, column 7"},
      {"difference, without strict", off, off, "END 2 1-2 QUIT", "1\n-2\n\n"},
      {"operand into a word", off, on, "NUM 5ADD END 1 1 QUIT", "", 1,
       "the number after NUM runs into other characters: '5ADD', at line 1, column 5"},
      {"last value into QUIT", off, on, "END 2 4 5QUIT", "4\n", 1,
       "a value runs into other characters: '5QUIT' (1 of 2 values read; the batch begins at line 1, column "
       "5), at line 1, column 9"},
      {"number at the end of the input", off, on, "END 1 5", "5\n\n"},
      {"strict keeps the end of input", off, on, "NUM 1 ADD\nEND 3 1 2", "2\n3\n", 1,
       "input ends inside a batch (2 of 3 values read; the batch begins at line 2, column 5), at end of "
       "input"},
  };
}

}  // namespace mode
