// What the parallel road hands to the road of one thread: where a piece of
// the input starts (a resume), and the program of a batch that is cut into
// pieces, compiled once for all of them (a shared_program). The splitter,
// the pipeline and the driver depend on this unit; it depends on none of
// them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "code.hpp"
#include "io.hpp"
#include "report.hpp"

namespace stackrun {

// The program of a batch that the parallel road cuts into pieces: its
// text, and its code, compiled by the first piece that needs it and then
// only read, by every piece of the batch on any thread. The pieces that
// share it run under the same options (--strict decides whether the text
// compiles); a text that does not compile keeps its report.
struct shared_program {
  explicit shared_program(std::string program);
  // The text where it stands, not copied: it must outlive the program (a
  // mapped file's, which the parallel road keeps to its end).
  struct in_place {};
  shared_program(std::string_view program, in_place /*unused*/);
  shared_program(const shared_program&) = delete;
  shared_program& operator=(const shared_program&) = delete;
  shared_program(shared_program&&) = delete;
  shared_program& operator=(shared_program&&) = delete;
  ~shared_program();

  const std::string owned;  // the text, unless in place
  const std::string_view text;
  // The code, or why there is none.
  struct compiled {
    stackrun::code code;
    bool ok = false;
    report failed;  // when not ok
    std::int64_t steps = 0;
  };
  // Made once, under `once`; read-only from then on. `done` says so to
  // those that do not wait for it.
  mutable std::once_flag once;
  mutable std::unique_ptr<const compiled> made;
  mutable std::atomic<bool> done{false};
};

// The steps that each value of a batch of this program runs, known once a
// piece has compiled it (-1 until then): none when it does not compile,
// or when it cannot end in a result and the kinds of failure are not named.
std::int64_t steps_per_value(const shared_program& p, bool explain) noexcept;

// Where a piece of the input starts: where a program would begin, or
// inside a batch, given the text of its program through "END" and the
// number of its values still to come.
struct resume {
  std::string_view program;  // empty: at the start of a block
  // When set, the program's text and its code, compiled once for all the
  // pieces of the batch; `program` is then its text.
  const shared_program* shared = nullptr;
  std::int64_t count = 0;  // the batch's count, and its values still to come
  std::int64_t values = 0;
  std::uint64_t count_line = 0;  // where the count stands
  std::uint64_t count_column = 0;
  std::uint64_t line = 1;  // where the piece stands in the whole input
  std::uint64_t column = 1;
  // The end of the source is a cut, not the end of the input: a piece
  // may end there between two values, and `left` says how many are due.
  bool cut = false;
};

namespace serial {
struct session;
// Starts the session of a piece that begins inside a batch: its program
// read from its own text (or its shared code taken), then the batch read
// on from `in`.
bool resume_batch(session& s, const resume& from, source in, const options& opt, report& r);
}  // namespace serial

}  // namespace stackrun
