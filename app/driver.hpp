// The batch driver: reads blocks (a program, a count, that many values),
// answers one line per value and an empty line per batch, until "QUIT".
#pragma once

#include <cstddef>
#include <string>

#include "io.hpp"

namespace stackrun {

struct options {
  std::size_t in_block = std::size_t{256} << 10;   // bytes per read
  std::size_t out_block = std::size_t{256} << 10;  // bytes per write, at most
  bool explain = false;                            // "ERROR" says why: underflow, value, depth or input
  bool strict = false;  // words and numbers a careful author never writes stop the run
  unsigned threads = 1;
};

enum class ending : unsigned char {
  quit,         // "QUIT" where a program would begin
  input_ended,  // the end of the input where a program would begin
  bad_input,    // the input broke off or held a token out of place
  out_of_memory,
  read_failed,
  write_failed,
  pipe_closed,  // the reader went away: end quietly
};

struct report {
  ending why = ending::quit;
  std::string message;  // "what, where" for the diagnostic line, or empty
};

report drive(source in, sink out, const options& opt = {});

// 0 for a clean end, 1 for any failure.
int exit_status(const report& r) noexcept;

}  // namespace stackrun
