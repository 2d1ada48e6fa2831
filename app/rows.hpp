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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>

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

// Each rule is written once, as a template over the lane type L: a row
// (every lane at once), or one value. The row form is what runs; the
// value form is checked against the machine's rules (apply, code.hpp) on
// the edges of each at compile time, below, as the row form cannot be
// (clang does not evaluate GCC's vectors in a constant). Both forms are
// built from the same operators, which a vector applies lane by lane as a
// value does; only how the lanes of a row are grouped for the double
// arithmetic (the shapes, further down) is the row's alone. A lane that
// fails is marked with -1 in `failed`. The helpers take and give lanes by
// reference, always inlined into the loop of each build, so that no row
// crosses a call.

// -1 where a comparison holds, 0 elsewhere (a row's comparison already
// gives that).
constexpr void mark(bool yes, value& out) { out = yes ? -1 : 0; }
STACKRUN_INLINED void mark(const row& yes, row& out) { out = yes; }

// Lanes converted to the element type of `out`, truncated toward zero
// from double (defined for every lane the rules convert: each lies in the
// range or just past it).
template <class From, class To>
STACKRUN_INLINED constexpr void convert(const From& x, To& out) {
  if constexpr (std::is_arithmetic_v<From>)
    out = static_cast<To>(x);
  else
    out = __builtin_convertvector(x, To);
}

// Where a sum or difference lies outside the range: a magnitude past
// value_limit (a sum lies within twice the limit, so its magnitude is
// defined).
template <class L>
STACKRUN_INLINED constexpr void mark_outside(const L& r, L& bad) {
  const L magnitude = r < 0 ? -r : r;
  mark(magnitude > value_limit, bad);
}

// a takes r, or 0 where `bad` marks its lane failed.
template <class L>
STACKRUN_INLINED constexpr void keep(L& a, const L& r, const L& bad, L& failed) {
  failed |= bad;
  a = r & ~bad;
}

// sum and difference.
template <class L>
STACKRUN_INLINED constexpr void add_lanes(L& a, const L& b, L& failed) {
  const L r = a + b;
  L bad;
  mark_outside(r, bad);
  keep(a, r, bad, failed);
}
template <class L>
STACKRUN_INLINED constexpr void subtract_lanes(L& a, const L& b, L& failed) {
  const L r = a - b;
  L bad;
  mark_outside(r, bad);
  keep(a, r, bad, failed);
}

// product: formed in double. The exact product of two values is an
// integer of at most 10^18; double holds it exactly while it lies within
// 2^53, and rounds it, monotonically, to a magnitude beyond 10^9 while it
// lies beyond, so the test of the rounded product is exactly
// in_range(product(a, b)), and within the range it is the product. A lane
// outside takes value_limit + 1 instead, whose conversion is defined and
// which the test of the product then marks.
static_assert((std::int64_t{1} << 53) > value_limit, "a product within the range is exact in double");
template <class Real, class L>
STACKRUN_INLINED constexpr void settle(const Real& p, L& out) {
  const auto inside = (p >= -double{value_limit}) & (p <= double{value_limit});
  convert(inside ? p : Real{} + (double{value_limit} + 1), out);
}

// quotient: through double, truncated toward zero.
template <class Real, class L>
STACKRUN_INLINED constexpr void truncate(const Real& x, const Real& y, L& out) {
  convert(x / y, out);
}

// divides: a zero divisor fails its lane, which divides by 1 instead.
template <class L>
STACKRUN_INLINED constexpr void take_divisor(const L& b, L& d, L& failed) {
  L zero;
  mark(b == 0, zero);
  failed |= zero;
  d = b - zero;
}

// --- The shapes: a product or quotient of a row, or of one value. ---------
// A row's double arithmetic and its tests are made four lanes at a time (a
// comparison on a vector wider than the machine's lowers to scalar code);
// runs of four values or fewer (narrow) use only the first half of each
// row, and the other half is 0.
STACKRUN_INLINED void low_real(const row& r, half_real& out) {
  const real_row d = __builtin_convertvector(r, real_row);
  out = __builtin_shufflevector(d, d, 0, 1, 2, 3);
}
STACKRUN_INLINED void widen(const half_row& h, row& out) {
  out = __builtin_shufflevector(h, half_row{}, 0, 1, 2, 3, 4, 5, 6, 7);
}

constexpr void settled_product(value a, value b, bool /*narrow*/, value& out) {
  settle(static_cast<double>(a) * static_cast<double>(b), out);
}
STACKRUN_INLINED void settled_product(const row& a, const row& b, bool narrow, row& out) {
  half_row low, high;
  if (narrow) {
    half_real x, y;
    low_real(a, x);
    low_real(b, y);
    settle(x * y, low);
    widen(low, out);
  } else {
    const real_row p = __builtin_convertvector(a, real_row) * __builtin_convertvector(b, real_row);
    settle(__builtin_shufflevector(p, p, 0, 1, 2, 3), low);
    settle(__builtin_shufflevector(p, p, 4, 5, 6, 7), high);
    out = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
  }
}

constexpr void quotient_of(value a, value d, bool /*narrow*/, value& q) {
  truncate(static_cast<double>(a), static_cast<double>(d), q);
}
STACKRUN_INLINED void quotient_of(const row& a, const row& d, bool narrow, row& q) {
  if (narrow) {
    half_real x, y;
    low_real(a, x);
    low_real(d, y);
    half_row h;
    truncate(x, y, h);
    widen(h, q);
  } else {
    truncate(__builtin_convertvector(a, real_row), __builtin_convertvector(d, real_row), q);
  }
}

template <class L>
STACKRUN_INLINED constexpr void multiply_lanes(L& a, const L& b, L& failed, bool narrow) {
  L r, bad;
  settled_product(a, b, narrow, r);
  mark(r > value_limit, bad);
  keep(a, r, bad, failed);
}
template <class L>
STACKRUN_INLINED constexpr void divide_lanes(L& a, const L& b, L& failed, bool narrow) {
  L d;
  take_divisor(b, d, failed);
  quotient_of(a, d, narrow, a);
}
// remainder: a - b * (a / b).
template <class L>
STACKRUN_INLINED constexpr void reduce_lanes(L& a, const L& b, L& failed, bool narrow) {
  L d, q;
  take_divisor(b, d, failed);
  quotient_of(a, d, narrow, q);
  a = a - d * q;
}

// The rules on one value against the machine's: the same result where
// apply gives one, and a failed lane, holding a value of the range, where
// it fails.
constexpr bool agrees_with_machine(const arithmetic_edge& e) {
  value x = e.a;
  value failed = 0;
  switch (e.o) {
    case op::ADD:
      add_lanes(x, e.b, failed);
      break;
    case op::SUB:
      subtract_lanes(x, e.b, failed);
      break;
    case op::MUL:
      multiply_lanes(x, e.b, failed, false);
      break;
    case op::DIV:
      divide_lanes(x, e.b, failed, false);
      break;
    case op::MOD:
      reduce_lanes(x, e.b, failed, false);
      break;
    case op::NUM:
    case op::POP:
    case op::INV:
    case op::DUP:
    case op::SWP:
    case op::NOP:
      return false;
  }
  const std::optional<value> r = apply(e.o, e.a, e.b);
  return r ? failed == 0 && x == *r : failed == -1 && in_range(x);
}
static_assert(std::all_of(std::begin(arithmetic_edges), std::end(arithmetic_edges), agrees_with_machine),
              "the rows' rules are the machine's at the edge of each");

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
        add_lanes(held(t - size), held(t), failed);
        t -= size;
        break;
      case op::SUB:
        if (short_of(op::SUB)) goto underflow;
        subtract_lanes(held(t - size), held(t), failed);
        t -= size;
        break;
      case op::MUL:
        if (short_of(op::MUL)) goto underflow;
        multiply_lanes(held(t - size), held(t), failed, narrow);
        t -= size;
        break;
      case op::DIV:
        if (short_of(op::DIV)) goto underflow;
        divide_lanes(held(t - size), held(t), failed, narrow);
        t -= size;
        break;
      case op::MOD:
        if (short_of(op::MOD)) goto underflow;
        reduce_lanes(held(t - size), held(t), failed, narrow);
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
