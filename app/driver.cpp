// The road of one value: the general reader reads it (general.hpp);
// run_batch checks it against the range and queues it; answer_pending runs
// the queued values together and writes their lines, in order, before the
// driver reads any further. A block of a few values that stands whole in
// the buffer takes the quick road instead (quick.hpp): read in one pass,
// its program carried out on all its values as it is read, without
// compiling it.
//
// The batch mark of the rules needs no flag here: the depth before every
// instruction does not depend on the value, so compiling already knows
// whether a run can end in a result, and a batch that cannot is answered
// "ERROR" line by line without running (each value still read and checked).
// Only to name the kind of each failure (explain) is such a batch run.
//
// The strict checks stand where the rules already branch: on a word that
// is not a command, and on the byte after a number's digits.
#include "driver.hpp"

#include <new>

#include "general.hpp"
#include "quick.hpp"
#include "session.hpp"
#include "traced.hpp"

namespace stackrun {

namespace serial {

namespace {

report drive_blocks(session& s) {
  report r;
  for (;;) {
    switch (quick_blocks(s, r)) {
      case quick::taken:  // not returned
      case quick::unwritten:
        return write_report(s);
      case quick::failed:
        return r;
      case quick::mid_program:
        if (!read_rest(s, r)) return r;
        break;
      case quick::buffer_drained:
        // The next block read first, so that the quick road takes the
        // first block of each read too (answers due are written before a
        // read that may wait, as always); at the end, the general road
        // ends the input.
        if (skip_blanks(s.in)) continue;
        [[fallthrough]];
      case quick::declined: {
        word w;
        if (!next_word(s.in, w)) {
          if (s.in.error != 0) return broken(s, "", {});
          return {ending::input_ended, {}};
        }
        if (w.is(grammar::quit_word)) return {ending::quit, {}};
        s.in.program = word_place(s.in);
        s.in.batch = {};
        if (!(s.trace ? read_traced_program(s, w, r) : read_program(s, w, r))) return r;
        if (s.list) put_listing(s);
        break;
      }
    }
    number n;
    if (!read_number(s, n, count_due, nothing_more, r)) return r;
    s.in.batch = number_place(s.in);
    if (!grammar::count_in_range(n.value))
      return broken(s, "the count is outside the 32-bit range", number_position(s.in));
    if (!run_batch(s, n.value, r)) return r;
    if (write_failed(s)) return write_report(s);
  }
}
}  // namespace

}  // namespace serial

report drive_from(source in, sink out, const options& opt, const resume& from, std::int64_t* left) {
  serial::session s;
  s.cut = from.cut;
  open(s.in, in, opt.read_size);
  s.in.base = {from.line, from.column};
  open(s.out, out, opt.write_size);
  s.explain = opt.explain;
  s.strict = opt.strict;
  s.trace = opt.trace;
  s.list = opt.list;
  s.lane_batch = opt.lane_batch != 0 ? static_cast<std::int64_t>(opt.lane_batch) : serial::lane_batch;
  s.in.before_read = serial::before_read;
  s.in.hook = &s;
  report r;
  try {
    if (from.program.empty() || serial::resume_batch(s, from, in, opt, r)) r = serial::drive_blocks(s);
  } catch (const std::bad_alloc&) {
    r = {ending::out_of_memory, "out of memory, " + serial::where(here(s.in))};
  }
  flush(s.out);
  if (left != nullptr) *left = s.left;
  if (serial::write_failed(s) && r.why != ending::read_failed && r.why != ending::file_shrank)
    return serial::write_report(s);
  return r;
}

}  // namespace stackrun
