// The general reader of the road of one thread: a program word by word up
// to END, compiled; a count; then the values of its batch, each read with
// every rule and diagnostic of the reader and run on the road that suits
// the batch (none started when no run can end in a result; one at a time
// for a small batch; queued into lanes, many read by the bulk readers, for
// a large one, on the lane roads for a batch long enough to pay for
// their plan). Every input the quick road declines is read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "session.hpp"

namespace stackrun::serial {

// What read_commands tells of each instruction it has read, with the
// word still the last one read: nothing, but on the traced road.
inline constexpr auto keep_nothing = [](session& /*s*/, op /*o*/, std::int64_t /*operand*/) {};

// Reads the words of a program up to "END" into s.program, which start()
// began; `w` holds the next word. Inlined into the loop over blocks:
// called, it costs 60 instructions more per block (callgrind), its state
// saved and reloaded each time.
template <class Keep = decltype(keep_nothing)>
STACKRUN_INLINED bool read_commands(session& s, word& w, report& r, Keep keep = keep_nothing) {
  const auto context = [&s] { return program_context(s); };
  for (;;) {
    const op o = w.len == 3 ? decode3(static_cast<std::uint32_t>(w.bits)) : op::NOP;
    if (o == op::NUM) {
      number n;
      if (!read_number(s, n, operand_due, context, r)) return false;
      add(s.program, op::NUM, n.value);
      keep(s, op::NUM, n.value);
    } else if (o == op::NOP) {
      if (w.is(grammar::end_word)) {
        s.compiled = &finish(s.program);
        return true;
      }
      if (s.strict) {
        r = not_an_instruction(s, w);
        return false;
      }
      // otherwise a word that is no command does nothing
      keep(s, op::NOP, 0);
    } else {
      add_command(s.program, o, 0);
      keep(s, o, 0);
    }
    if (!next_word(s.in, w)) {
      r = broken(s, "input ends inside a program" + context(), {});
      return false;
    }
  }
}

// Reads a program up to "END" into s.program; `w` holds its first word.
template <class Keep = decltype(keep_nothing)>
STACKRUN_INLINED bool read_program(session& s, word& w, report& r, Keep keep = keep_nothing) {
  start(s.program);
  return read_commands(s, w, r, keep);
}

// Batches up to this size take the scalar road: each value is run as soon
// as it is read, with no queue and no vector loop to set up.
inline constexpr std::int64_t small_batch = 8;

// Batches of at least this many values run on the lane roads (lanes.hpp),
// with a plan made for the batch; shorter ones on the runner's passes.
// Measured side by side on one thread, search-like programs of 8 to 12
// words (docs/performance.md): at 128 values AVX-512 takes 5% less time,
// AVX2 1% fewer instructions, and the portable road breaks even (0.4%
// more); at 64 only AVX-512 gains, and at 32 making the plan costs more
// than the lanes save on every road. Longer programs gain more a
// value. options::lane_batch moves it, for the tests.
inline constexpr std::int64_t lane_batch = 128;
// Programs with more registers than this stay on the runner, which takes
// fewer lanes a pass for them: a block of the lane roads' 16 lanes or more
// would outgrow the caches, and take 16 times a huge program's registers.
inline constexpr std::uint32_t lane_registers = 4096;
// Programs of more steps than this stay on the runner too: a plan takes 20
// bytes a step beside the code's 16, and making it as many again, and a
// program must never need much more than its own size (the step list's
// rule); a plan of at most this many steps stays below 1.3 MB.
inline constexpr std::size_t lane_steps = std::size_t{1} << 16;

// Reads the values of a batch of `count`, from the one after the `first`
// already read, and hands each to `answer`; false, with the report, when
// the input or the output fails, or at a cut. `bulk(left)` may take the
// next values on a road of its own first, up to `left` of them, and says
// how many it took; the rest are read here, one at a time.
inline constexpr auto one_at_a_time = [](std::int64_t /*left*/) { return std::int64_t{0}; };
template <class Answer, class Bulk = decltype(one_at_a_time)>
bool read_values(session& s, std::int64_t count, std::int64_t first, report& r, Answer answer,
                 Bulk bulk = one_at_a_time) {
  std::int64_t i = first;
  const auto context = [&] {
    return " (" + std::to_string(i) + " of " + std::to_string(count) + " values read; the batch begins at " +
           spot(position_of(s.in, s.in.batch)) + ")";
  };
  for (; (i += bulk(count - i)) < count; ++i) {
    number n;
    if (!read_number(s, n, value_due, context, r)) {
      if (s.pending > 0) answer_pending(s);
      if (s.cut && n.got == number::ended && s.in.error == 0) {
        s.left = count - i;
        r = {ending::input_ended, {}};
      }
      return false;
    }
    if (write_failed(s)) {
      r = write_report(s);
      return false;
    }
    answer(n.value);
  }
  return true;
}

// Reads and answers the values of a batch of `count` after the `first`,
// on the road that suits the batch.
bool run_batch(session& s, std::int64_t count, report& r, std::int64_t first = 0);

// The rest of a program whose first words were read elsewhere (the quick
// road), from the word after them.
bool read_rest(session& s, report& r);

// Reads and compiles a program from its own text, through "END"; the
// input is left on that text, for the caller to open on the source again.
bool read_text(session& s, std::string_view program, report& r);

}  // namespace stackrun::serial
