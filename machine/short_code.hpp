// Short programs on a few values, run without compiling. Not installed.
//
// For a block of a few values, compiling its program costs more than
// running it (the builder's moves and steps, per word). Here a short
// program is kept as its commands and run as it stands, all its values at
// once: each command over a row of short_lanes values, so that one
// dispatch serves every value and the rows are vectors. The stack of rows
// holds what the machine's stack holds, lane by lane.
//
// The fate follows the same rules as the compiler's: the depth before each
// command does not depend on the value, so the command that underflows
// ends the list (later words change nothing), and the depth at the end
// says whether a run can end in a result. A lane whose arithmetic fails
// goes on with 0, as in the runner, and ends in value_error: every step
// before the point that settles the fate comes first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "code.hpp"

namespace stackrun {

// The values one run of a short program takes at once.
inline constexpr std::size_t short_lanes = 8;

struct short_code {
  // Commands kept; a program with more is compiled instead.
  static constexpr std::size_t most = 48;
  std::array<op, most> ops;
  std::array<value, most> operands;  // NUM's; 0 for the others (as given)
  std::size_t size = 0;
  std::size_t depth = 1;  // before the next command
  bool settled = false;   // the fate is fixed: later words change nothing
  kind fate = kind::depth_error;
  op underflowed = op::NOP;  // with the fate underflow: the command that found too few values
};

inline void start(short_code& c) noexcept {
  c.size = 0;
  c.depth = 1;
  c.settled = false;
}

namespace detail {
// What each command takes from the stack and what it changes its depth by,
// from the opcode table, one byte each: the reader's loop looks them up
// once per word.
inline constexpr std::array<std::uint8_t, ops.size()> takes_of = [] {
  std::array<std::uint8_t, ops.size()> t{};
  for (const op_info& i : ops) t[static_cast<std::size_t>(i.code)] = i.takes;
  return t;
}();
inline constexpr std::array<std::int8_t, ops.size()> depth_change_of = [] {
  std::array<std::int8_t, ops.size()> t{};
  for (const op_info& i : ops) t[static_cast<std::size_t>(i.code)] = static_cast<std::int8_t>(i.gives - i.takes);
  return t;
}();
}  // namespace detail

// Adds one command as the builder's add() would take it; false when the
// program has more commands than a short one holds.
inline bool add(short_code& c, op o, std::int64_t operand) noexcept {
  if (c.settled) [[unlikely]]
    return true;
  const auto k = static_cast<std::size_t>(o);
  if (c.depth < detail::takes_of[k]) [[unlikely]] {
    c.settled = true;
    c.fate = kind::underflow;
    c.underflowed = o;
    return true;
  }
  // Only NUM within the range and the commands do anything.
  if (o == op::NOP || (o == op::NUM && !in_range(operand))) [[unlikely]]
    return true;
  if (c.size == short_code::most) [[unlikely]]
    return false;
  c.ops[c.size] = o;
  c.operands[c.size] = static_cast<value>(operand);
  ++c.size;
  c.depth += static_cast<std::size_t>(detail::depth_change_of[k]);
  return true;
}

inline void finish(short_code& c) noexcept {
  if (c.settled) return;
  c.fate = c.depth == 1 ? kind::result : kind::depth_error;
  c.settled = true;
}

// Runs c on the first n values of `in` (each within the range; the rest
// 0) into `out`.
void run(const short_code& c, const value (&in)[short_lanes], std::size_t n, outcome* out) noexcept;

}  // namespace stackrun
