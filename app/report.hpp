// What a run of the filter is given (its options) and how it ends (its
// report): shared by every road, the pipeline and the command line.
#pragma once

#include <cstddef>
#include <string>

namespace stackrun {

struct options {
  std::size_t read_size = std::size_t{256} << 10;   // bytes per read
  std::size_t write_size = std::size_t{256} << 10;  // bytes per write, at most
  bool explain = false;                             // "ERROR" says why: underflow, value, depth or input
  bool strict = false;    // words and numbers a careful author never writes stop the run
  unsigned threads = 1;   // 1: one thread; more: the parallel road
  std::size_t piece = 0;  // bytes per piece of work on the parallel road; 0: its default
  bool trace = false;     // each value's run, word by word, in "#" lines before its line (one thread)
  bool list = false;      // each program's compiled steps in "#" lines before its batch (one thread)
  // Values a batch needs to run on the lane roads; 0: their default (serial::lane_batch).
  std::size_t lane_batch = 0;
};

enum class ending : unsigned char {
  quit,         // "QUIT" where a program would begin
  input_ended,  // the end of the input where a program would begin
  bad_input,    // the input broke off or held a token out of place
  out_of_memory,
  read_failed,
  file_shrank,  // a file was cut shorter while it was read (the message names no file)
  write_failed,
  pipe_closed,  // the reader went away: end quietly
};

struct report {
  ending why = ending::quit;
  std::string message;  // "what, where" for the diagnostic line, or empty
};

// The report of a file cut shorter while it was read.
report shrank_report();

// The report of a write that failed with `error`.
report write_failure(int error);

// 0 for a clean end, 1 for any failure.
int exit_status(const report& r) noexcept;

}  // namespace stackrun
