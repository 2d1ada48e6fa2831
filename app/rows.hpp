// Short programs on a few values, run as they are read. Not installed.
//
// For a block of a few values, compiling its program costs more than
// running it (the builder's moves and steps, per word). Here each command
// is carried out as it is read, on a row of row_lanes values at once: one
// value of each lane, as one vector (GCC's vector extensions: one AVX2
// register in that build, two SSE2 registers in the default one), so that
// a command is a few vector operations with no loop, and one dispatch on
// it serves every value. The stack of rows holds what the machine's stack
// holds, lane by lane. Lanes past the values hold 0; what they compute is
// thrown away.
//
// The arithmetic follows the rules of code.hpp as the runner applies them
// to its lanes (runner.hpp): a lane that fails is marked and goes on with
// 0, and a zero divisor is replaced by 1, so that no lane overflows or
// divides by zero; a failed lane ends in value_error, since every failure
// comes before the point that settles the end kind. The depth before each
// command does not depend on the value, so an underflow is found by the
// depth alone, and ends the run of every lane: the rest of the program is
// read, not run. The end kind is then underflow, otherwise result when one
// value is left and depth_error when not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "code.hpp"

namespace stackrun {

// The values one run takes at once, and the deepest stack it holds (a
// program that grows it deeper is compiled instead).
inline constexpr std::size_t row_lanes = 8;
inline constexpr std::size_t row_depth = 48;

namespace rows_detail {

using row = value __attribute__((vector_size(row_lanes * sizeof(value))));
using real_row = double __attribute__((vector_size(row_lanes * sizeof(double))));
using half_row = value __attribute__((vector_size(row_lanes / 2 * sizeof(value))));
using half_wide = std::int64_t __attribute__((vector_size(row_lanes / 2 * sizeof(std::int64_t))));
using half_real = double __attribute__((vector_size(row_lanes / 2 * sizeof(double))));
static_assert(row_lanes == 8, "a row is two halves of four lanes");
static_assert(2 * std::int64_t{value_limit} <= INT32_MAX, "a sum of two values fits a lane");

// The helpers take and give rows by reference, always inlined into the
// loop of each build, so that no row crosses a call. A comparison gives -1
// in each lane where it holds, 0 elsewhere.

// Where a row of sums or differences lies outside the range: a magnitude
// past value_limit (a sum lies within twice the limit, so its magnitude
// is defined).
STACKRUN_INLINED void mark_outside(const row& r, row& bad) {
  const row magnitude = r < 0 ? -r : r;
  bad = magnitude > value_limit;
}

// a takes r, or 0 where `bad` marks its lane failed.
STACKRUN_INLINED void keep(row& a, const row& r, const row& bad, row& failed) {
  failed |= bad;
  a = r & ~bad;
}

// sum and difference.
STACKRUN_INLINED void add_rows(row& a, const row& b, row& failed) {
  const row r = a + b;
  row bad;
  mark_outside(r, bad);
  keep(a, r, bad, failed);
}
STACKRUN_INLINED void subtract_rows(row& a, const row& b, row& failed) {
  const row r = a - b;
  row bad;
  mark_outside(r, bad);
  keep(a, r, bad, failed);
}

// product: formed in double, the row at once. The exact product of two
// values is an integer of at most 10^18; double holds it exactly while it
// lies within 2^53, and rounds it, monotonically, to a magnitude beyond
// 10^9 while it lies beyond, so the test of the rounded product is exactly
// in_range(product(a, b)), and within the range it is the product. A lane
// outside takes value_limit + 1 instead, whose conversion is defined and
// which the test on the row then marks. The test is made four lanes at a
// time (a comparison on a vector wider than the machine's lowers to scalar
// code).
static_assert((std::int64_t{1} << 53) > value_limit, "a product within the range is exact in double");
STACKRUN_INLINED void settle_half(const half_real& p, half_row& out) {
  const half_wide inside = (p >= -double{value_limit}) & (p <= double{value_limit});
  const half_real beyond = half_real{} + (double{value_limit} + 1);
  out = __builtin_convertvector(inside ? p : beyond, half_row);
}
// Runs of four values or fewer use only the first half of each row: their
// products and quotients are formed on it alone, and the other half is 0.
STACKRUN_INLINED void low_real(const row& r, half_real& out) {
  const real_row d = __builtin_convertvector(r, real_row);
  out = __builtin_shufflevector(d, d, 0, 1, 2, 3);
}
STACKRUN_INLINED void widen(const half_row& h, row& out) {
  out = __builtin_shufflevector(h, half_row{}, 0, 1, 2, 3, 4, 5, 6, 7);
}

STACKRUN_INLINED void multiply_rows(row& a, const row& b, row& failed, bool narrow) {
  row r;
  half_row low, high;
  if (narrow) {
    half_real x, y;
    low_real(a, x);
    low_real(b, y);
    settle_half(x * y, low);
    widen(low, r);
  } else {
    const real_row p = __builtin_convertvector(a, real_row) * __builtin_convertvector(b, real_row);
    settle_half(__builtin_shufflevector(p, p, 0, 1, 2, 3), low);
    settle_half(__builtin_shufflevector(p, p, 4, 5, 6, 7), high);
    r = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
  }
  const row bad = r > value_limit;
  keep(a, r, bad, failed);
}

// divides: a zero divisor fails its lane, which divides by 1 instead.
STACKRUN_INLINED void take_divisor(const row& b, row& d, row& failed) {
  const row zero = b == 0;
  failed |= zero;
  d = b - zero;
}
// quotient: through double, truncated toward zero.
STACKRUN_INLINED void quotient_rows(const row& a, const row& d, row& q, bool narrow) {
  if (narrow) {
    half_real x, y;
    low_real(a, x);
    low_real(d, y);
    widen(__builtin_convertvector(x / y, half_row), q);
  } else {
    q = __builtin_convertvector(__builtin_convertvector(a, real_row) / __builtin_convertvector(d, real_row),
                                row);
  }
}
STACKRUN_INLINED void divide_rows(row& a, const row& b, row& failed, bool narrow) {
  row d;
  take_divisor(b, d, failed);
  quotient_rows(a, d, a, narrow);
}
// remainder: a - b * (a / b).
STACKRUN_INLINED void reduce_rows(row& a, const row& b, row& failed, bool narrow) {
  row d, q;
  take_divisor(b, d, failed);
  quotient_rows(a, d, q, narrow);
  a = a - d * q;
}

}  // namespace rows_detail

// The state of one run: the stack of rows, the failed lanes, the end kind.
struct rows {
  // Set by run_rows: the bottom row at the end, and the failed lanes (those
  // that start() and fail_lane() mark as well).
  rows_detail::row result;
  rows_detail::row failed;
  // One row for each value the stack can hold, over two below the bottom
  // that the top and the row under it may be while it holds fewer than two.
  static constexpr std::size_t below = 2;
  rows_detail::row held[below + row_depth + 1];
  bool narrow;    // set by start: four values or fewer, in the first half of each row
  kind end_kind;  // set by run_rows
};

// Starts a run on n values (n <= row_lanes), all 0 and none failed: the
// caller writes them where the result points (each within the range).
STACKRUN_INLINED value* start(rows& r, std::size_t n) {
  r.held[rows::below] = rows_detail::row{};
  r.failed = rows_detail::row{};
  r.narrow = n <= row_lanes / 2;
  return reinterpret_cast<value*>(&r.held[rows::below]);
}
// Marks lane k failed before the run, which then runs it as 0.
inline void fail_lane(rows& r, std::size_t k) { r.failed[k] = -1; }

// Carries out the commands that `src` gives, up to the end of the program,
// on every lane. A source has
//   bool next(op& o): the next command (never NOP), false at the end or
//     when it refuses what stands there;
//   bool operand(std::int64_t& k): NUM's operand, false when it refuses it;
//   bool refused() const.
// Returns false when the source refused, or when the program grows the
// stack past row_depth values, and then the run means nothing.
template <class Source>
STACKRUN_INLINED bool run_rows(Source& src, rows& r) {
  using namespace rows_detail;
  // The stack as a byte offset from the row under the bottom: `t` is the
  // depth times the size of a row, so that a depth test is one comparison
  // with a constant and a row is found with no scaling.
  char* const base = reinterpret_cast<char*>(r.held + rows::below - 1);
  constexpr std::size_t size = sizeof(row);
  const auto held = [base](std::size_t at) -> row& { return *reinterpret_cast<row*>(base + at); };
  constexpr std::size_t bottom = size;
  constexpr std::size_t deepest = row_depth * size;
  std::size_t t = bottom;
  row failed = r.failed;
  const bool narrow = r.narrow;
  op o = op::NOP;
  // Each case tests the depth against the command's row of the table.
  const auto short_of = [&t](op c) { return t < info(c).takes * size; };
  while (src.next(o)) {
    switch (o) {
      case op::NUM: {
        std::int64_t k = 0;
        if (!src.operand(k)) return false;
        if (!in_range(k)) break;  // pushes nothing
        if (t == deepest) return false;
        t += size;
        held(t) = row{} + static_cast<value>(k);
        break;
      }
      case op::POP:
        if (short_of(op::POP)) goto underflow;
        t -= size;
        break;
      case op::INV:
        if (short_of(op::INV)) goto underflow;
        held(t) = -held(t);
        break;
      case op::DUP:
        if (short_of(op::DUP)) goto underflow;
        if (t == deepest) return false;
        held(t + size) = held(t);
        t += size;
        break;
      case op::SWP: {
        if (short_of(op::SWP)) goto underflow;
        const row top = held(t);
        held(t) = held(t - size);
        held(t - size) = top;
        break;
      }
      case op::ADD:
        if (short_of(op::ADD)) goto underflow;
        add_rows(held(t - size), held(t), failed);
        t -= size;
        break;
      case op::SUB:
        if (short_of(op::SUB)) goto underflow;
        subtract_rows(held(t - size), held(t), failed);
        t -= size;
        break;
      case op::MUL:
        if (short_of(op::MUL)) goto underflow;
        multiply_rows(held(t - size), held(t), failed, narrow);
        t -= size;
        break;
      case op::DIV:
        if (short_of(op::DIV)) goto underflow;
        divide_rows(held(t - size), held(t), failed, narrow);
        t -= size;
        break;
      case op::MOD:
        if (short_of(op::MOD)) goto underflow;
        reduce_rows(held(t - size), held(t), failed, narrow);
        t -= size;
        break;
      case op::NOP:
        break;
    }
  }
  r.result = held(bottom);
  r.failed = failed;
  r.end_kind = t == bottom ? kind::result : kind::depth_error;
  return !src.refused();
underflow:
  r.result = held(bottom);
  r.failed = failed;
  r.end_kind = kind::underflow;
  while (src.next(o)) {
    std::int64_t k = 0;
    if (o == op::NUM && !src.operand(k)) return false;
  }
  return !src.refused();
}

// Whether lane j of a finished run ends in a result, r.result[j]: a lane
// that failed ends in value_error, and every other in the run's end kind.
STACKRUN_INLINED bool lane_result(const rows& r, std::size_t j) {
  return r.end_kind == kind::result && r.failed[j] == 0;
}

// The outcomes of the first n lanes of a finished run.
STACKRUN_INLINED void outcomes(const rows& r, std::size_t n, outcome* out) {
  for (std::size_t j = 0; j < n; ++j)
    out[j] = lane_result(r, j) ? outcome{kind::result, r.result[j]}
                               : outcome{r.failed[j] == 0 ? r.end_kind : kind::value_error, 0};
}

}  // namespace stackrun
