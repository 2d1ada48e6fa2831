// A plain model of stackrun, written straight from the rules: words are
// compared at every step, the stack is a growable vector, numbers are kept
// as digit strings. It is the oracle of the tests and the fuzzers.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "machine.hpp"

namespace reference {

// One run of a program on a value within the range.
stackrun::outcome run(const std::vector<stackrun::instruction>& program, long long input);

struct answer {
  std::string out;      // standard output
  int status = 0;       // exit status
  std::string message;  // the diagnostic after "stackrun: ", or empty
};

struct flags {
  bool explain = false;  // "ERROR" lines name the kind of failure
  bool strict = false;   // unknown words and glued numbers are malformed input
};

// The whole filter on one input text (reads that never fail, writes that
// never fail).
answer drive(std::string_view text, flags f = {});

// Splits program text into instructions as the driver reads them; a NUM
// without a number after it gets an operand of 0.
std::vector<stackrun::instruction> program(std::string_view text);

}  // namespace reference

namespace stackrun {
// How test failures show an outcome.
inline void PrintTo(const outcome& o, std::ostream* os) {
  *os << kind_name(o.kind);
  if (o.kind == kind::result) *os << ' ' << o.value;
}
}  // namespace stackrun
