// The filter's answers to whole inputs: one table, run in-process at every
// read size (driver_test.cpp) and through the real binary (e2e_test.cpp).
#pragma once

#include <ostream>

#include "case_name.hpp"

namespace filter {

struct filter_case {
  const char* input;
  const char* out;
  int status = 0;
  const char* message = "";  // the diagnostic after "stackrun: ", or empty
};

inline void PrintTo(const filter_case& c, std::ostream* os) {
  test_names::print_text(*os, c.input);
  *os << " gives ";
  test_names::print_text(*os, c.out);
  *os << ", status " << c.status;
  if (*c.message != 0) *os << ", \"" << c.message << '"';
}

// For INSTANTIATE_TEST_SUITE_P: a name from the input.
struct name_of {
  template <class Info>
  std::string operator()(const Info& info) const {
    return test_names::case_name(info.index, info.param.input);
  }
};

inline const filter_case cases[] = {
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
    {"END 3 1 2 QUIT", "1\n2\n", 1,
     "a value is not a number: 'QUIT' (2 of 3 values read; the batch begins at line 1, column 5), at line 1, "
     "column 11"},
    {"END 3 1 2 5QUIT", "1\n2\n5\n\n", 0},
    {"END 3 1 2\nDUP END 1 1\n", "1\n2\n", 1,
     "a value is not a number: 'DUP' (2 of 3 values read; the batch begins at line 1, column 5), at line 2, "
     "column 1"},
    {"END 2 1\n\n 2x", "1\n2\n\n", 1,
     "input ends inside a program (the program begins at line 3, column 3), at end of input"},
    {"ADD END 2 1 -", "ERROR\n", 1,
     "a value is not a number: '-' (1 of 2 values read; the batch begins at line 1, column 9), at line 1, "
     "column 13"},
    // Line ends and positions as the binary sees them.
    {"NUM +4 ADD END 1 1\nQUIT\n", "5\n\n"},
    {"END 1 5\n", "5\n\n"},
    {"NUM 1 ADD END 2 1", "2\n", 1,
     "input ends inside a batch (1 of 2 values read; the batch begins at line 1, column 15), at end of "
     "input"},
    {"END 1 5\nEND\n\n  seven", "5\n\n", 1, "the count is not a number: 'seven', at line 4, column 3"},
    {"END 4294967296 1", "", 1, "the count is outside the 32-bit range, at line 1, column 5"},
    {"END 2 1 two", "1\n", 1,
     "a value is not a number: 'two' (1 of 2 values read; the batch begins at line 1, column 5), at line 1, "
     "column 9"},
};

}  // namespace filter
