#include "general.hpp"

#include <algorithm>

#include "bulk.hpp"
#include "traced.hpp"

namespace stackrun::serial {

namespace {

// The plan of a long batch and room for its outcomes, a pass at a time.
// Out of line: inlined, it makes run_batch too large for the compiler to
// inline the reading of numbers into its loops (callgrind: 69
// instructions more a value in a batch answered ERROR unrun).
[[gnu::noinline]] void plan_batch(session& s, const code& c, std::size_t lanes) {
  make_plan(c, s.lanes);
  s.planned = &s.lanes;
  if (s.results.size() < lanes) {
    s.results.resize(lanes);
    s.kinds.resize(lanes);
  }
}

}  // namespace

// Out of line: inlined, it crowds the registers of the loop that reads
// programs (callgrind: 10 instructions more per value on a large batch).
[[gnu::noinline]] bool run_batch(session& s, std::int64_t count, report& r, std::int64_t first) {
  if (s.trace) return run_traced(s, count, r, first);
  const code& c = *s.compiled;
  bool read = false;
  if (c.end_kind != kind::result && !s.explain) {
    // Every run of this program ends in "ERROR": none is started.
    read = read_values(s, count, first, r, [&s](std::int64_t) { put_error(s.out); });
  } else if (count <= small_batch) {
    if (s.work.regs.size() < c.registers) s.work.regs.resize(c.registers);
    value* const regs = s.work.regs.data();
    // Inlined: the call and its saved registers cost more than the
    // run of a small program on one value.
    if (c.steps.segments() <= 1) {
      // The steps and the end, taken out of the code once for the batch.
      const std::span<const instr> steps =
          c.steps.segments() == 0 ? std::span<const instr>{} : c.steps.segment(0);
      const kind end_kind = c.end_kind;
      const ref at = c.answer;
      read = read_values(s, count, first, r,
                         [&s, steps, end_kind, at, regs](std::int64_t v) STACKRUN_INLINED_LAMBDA {
                           put(s, in_range(v) ? run_one(steps, end_kind, at, static_cast<value>(v), regs)
                                              : outcome{kind::input_error, 0});
                         });
    } else {
      read = read_values(s, count, first, r, [&s, &c, regs](std::int64_t v) STACKRUN_INLINED_LAMBDA {
        put(s, in_range(v) ? run_one(c, static_cast<value>(v), regs) : outcome{kind::input_error, 0});
      });
    }
  } else {
    const std::size_t lanes = lanes_for(c);
    if (count >= s.lane_batch && c.registers <= lane_registers && c.steps.size() <= lane_steps)
      plan_batch(s, c, lanes);
    if (s.values.size() < lanes) {
      s.values.resize(lanes);
      s.outside.resize(lanes);
      s.answers.resize(lanes);
    }
    value* values = s.values.data();
    const auto queue = [&s, values](std::size_t at, std::int64_t v) { lane(s, values, 0, at, v); };
    // The values that stand whole in the buffer go into the lanes in one
    // tight loop, up to a pass of them at a time; a write that failed
    // stops it, as it stops the reader below.
    const auto bulk = [&s, values, lanes](std::int64_t left) {
      std::int64_t taken = 0;
      while (left > 0 && !write_failed(s)) {
        const std::size_t want = std::min(lanes - s.pending, static_cast<std::size_t>(left));
        const std::size_t from = s.pending;
        const std::size_t got = take_numbers(s, want, values, from);
        s.pending += got;
        taken += static_cast<std::int64_t>(got);
        left -= static_cast<std::int64_t>(got);
        if (s.pending == lanes) answer_pending(s);
        if (got < want) break;
      }
      return taken;
    };
    read = read_values(
        s, count, first, r,
        [&s, &queue, lanes](std::int64_t v) {
          queue(s.pending, v);
          if (++s.pending == lanes) answer_pending(s);
        },
        bulk);
    if (read && s.pending > 0) answer_pending(s);
    s.planned = nullptr;
  }
  if (read) put_blank(s.out);
  return read;
}

[[gnu::noinline]] bool read_rest(session& s, report& r) {
  word w;
  if (!next_word(s.in, w)) {
    r = broken(s, "input ends inside a program" + program_context(s), {});
    return false;
  }
  return read_commands(s, w, r);
}

bool read_text(session& s, std::string_view program, report& r) {
  memory_in text{program};
  // Blocks of a read's size: the text of a long program, or of one with
  // a long word, costs no buffer of its size.
  open(s.in, memory_source(&text), std::min(program.size(), options{}.read_size));
  word w;
  return next_word(s.in, w) && read_program(s, w, r);
}

}  // namespace stackrun::serial
