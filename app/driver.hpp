// The batch driver: reads blocks (a program, a count, that many values),
// answers one line per value and an empty line per batch, until "QUIT".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "io.hpp"

namespace stackrun {

struct options {
  std::size_t in_block = std::size_t{256} << 10;   // bytes per read
  std::size_t out_block = std::size_t{256} << 10;  // bytes per write, at most
  bool explain = false;                            // "ERROR" says why: underflow, value, depth or input
  bool strict = false;    // words and numbers a careful author never writes stop the run
  unsigned threads = 1;   // 1: one thread; more: the parallel road
  std::size_t piece = 0;  // bytes per piece of work on the parallel road; 0: its default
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

// The program of a batch that the parallel road cuts into stretches: its
// text, and its code, compiled by the first stretch that needs it and then
// only read, by every stretch of the batch on any thread. The stretches
// that share it run under the same options (--strict decides whether the
// text compiles); a text that does not compile keeps its report.
struct shared_program {
  explicit shared_program(std::string program);
  shared_program(const shared_program&) = delete;
  shared_program& operator=(const shared_program&) = delete;
  shared_program(shared_program&&) = delete;
  shared_program& operator=(shared_program&&) = delete;
  ~shared_program();

  const std::string text;
  struct compiled;  // the code, or why there is none
  // Made once, under `once`; read-only from then on. `done` says so to
  // those that do not wait for it.
  mutable std::once_flag once;
  mutable std::unique_ptr<const compiled> made;
  mutable std::atomic<bool> done{false};
};

// The steps that each value of a batch of this program runs, known once a
// stretch has compiled it (-1 until then): none when it does not compile,
// or when it cannot end in a result and the kinds of failure are not named.
std::int64_t steps_per_value(const shared_program& p, bool explain) noexcept;

// Where a stretch of the input starts: where a program would begin, or
// inside a batch, given the text of its program through "END" and the
// number of its values still to come.
struct resume {
  std::string_view program;  // empty: at the start of a block
  // When set, the program's text and its code, compiled once for all the
  // stretches of the batch; `program` is then its text.
  const shared_program* shared = nullptr;
  std::int64_t count = 0;  // the batch's count, and its values still to come
  std::int64_t values = 0;
  std::uint64_t count_line = 0;  // where the count stands
  std::uint64_t count_column = 0;
  std::uint64_t line = 1;  // where the stretch stands in the whole input
  std::uint64_t column = 1;
  // The end of the source is a cut, not the end of the input: a stretch
  // may end there between two values, and `left` says how many are due.
  bool cut = false;
};

// The single-threaded road from `from`; with a cut, `left` receives the
// values of the open batch not yet read (0 at the start of a block).
report drive_from(source in, sink out, const options& opt, const resume& from, std::int64_t* left = nullptr);

// The report of a write that failed with `error`.
report write_failure(int error);

// 0 for a clean end, 1 for any failure.
int exit_status(const report& r) noexcept;

}  // namespace stackrun
