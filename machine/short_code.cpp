// Short programs run as they stand: each command over a row of lanes.
#include "short_code.hpp"

#include <cstring>

#include "clones.hpp"

namespace stackrun {

namespace {

// A row is one value of each lane, as one vector (GCC's vector extensions:
// one AVX2 register in that build, two SSE2 registers in the default one),
// so that every command is a few vector operations with no loop and no
// branch. Lanes past the values hold 0; what they compute is thrown away.
// A comparison gives -1 in each lane where it holds, 0 elsewhere.
using row = value __attribute__((vector_size(short_lanes * sizeof(value))));
using unsigned_row = std::uint32_t __attribute__((vector_size(short_lanes * sizeof(value))));
using real_row = double __attribute__((vector_size(short_lanes * sizeof(double))));

// The arithmetic rules of code.hpp on every lane, as the runner applies
// them to its lanes: a lane that fails is marked in `failed` and goes on
// with 0, and a zero divisor is replaced by 1, so that no lane overflows or
// divides by zero. Sums and differences of two values fit in 32 bits.
static_assert(2 * std::int64_t{value_limit} <= INT32_MAX, "a sum of two values fits a lane");

// The helpers take and give rows by reference, always inlined into the
// run of each build, so that no row crosses a call.

// Where a row of sums or differences lies outside the range: in_range on
// each lane, as lane_in_range tests it.
STACKRUN_INLINED row outside(const row& r) {
  const auto u = __builtin_convertvector(r, unsigned_row) + static_cast<std::uint32_t>(value_limit);
  return reinterpret_cast<row>(u > 2u * static_cast<std::uint32_t>(value_limit));
}

// a takes r, or 0 where `bad` marks its lane failed.
STACKRUN_INLINED void keep(row& a, const row& r, const row& bad, row& failed) {
  failed |= bad;
  a = r & ~bad;
}

// sum and difference.
STACKRUN_INLINED void add_rows(row& a, const row& b, row& failed) {
  const row r = a + b;
  keep(a, r, outside(r), failed);
}
STACKRUN_INLINED void subtract_rows(row& a, const row& b, row& failed) {
  const row r = a - b;
  keep(a, r, outside(r), failed);
}

// product: exact in 64 bits, then tested against the range, four lanes
// at a time (a comparison on a vector wider than the machine's lowers to
// scalar code).
using half_row = value __attribute__((vector_size(short_lanes / 2 * sizeof(value))));
using half_wide = std::int64_t __attribute__((vector_size(short_lanes / 2 * sizeof(std::int64_t))));
static_assert(short_lanes == 8, "a row is two halves of four lanes");

STACKRUN_INLINED half_row multiply_half(half_row a, half_row b, half_row& bad) {
  const half_wide p = __builtin_convertvector(a, half_wide) * __builtin_convertvector(b, half_wide);
  bad = __builtin_convertvector((p < -std::int64_t{value_limit}) | (p > std::int64_t{value_limit}), half_row);
  return __builtin_convertvector(p, half_row);
}

STACKRUN_INLINED void multiply_rows(row& a, const row& b, row& failed) {
  half_row low_bad, high_bad;
  const half_row low = multiply_half(__builtin_shufflevector(a, a, 0, 1, 2, 3),
                                     __builtin_shufflevector(b, b, 0, 1, 2, 3), low_bad);
  const half_row high = multiply_half(__builtin_shufflevector(a, a, 4, 5, 6, 7),
                                      __builtin_shufflevector(b, b, 4, 5, 6, 7), high_bad);
  keep(a, __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7),
       __builtin_shufflevector(low_bad, high_bad, 0, 1, 2, 3, 4, 5, 6, 7), failed);
}

// divides: a zero divisor fails its lane, which divides by 1 instead.
STACKRUN_INLINED row divisor(const row& b, row& failed) {
  const row zero = b == 0;
  failed |= zero;
  return b - zero;
}
// quotient: through double, truncated toward zero.
STACKRUN_INLINED row quotient_rows(const row& a, const row& b) {
  return __builtin_convertvector(__builtin_convertvector(a, real_row) / __builtin_convertvector(b, real_row),
                                 row);
}
STACKRUN_INLINED void divide_rows(row& a, const row& b, row& failed) { a = quotient_rows(a, divisor(b, failed)); }
// remainder: a - b * (a / b).
STACKRUN_INLINED void reduce_rows(row& a, const row& b, row& failed) {
  const row d = divisor(b, failed);
  a = a - d * quotient_rows(a, d);
}

}  // namespace

STACKRUN_VECTOR_CLONES void run(const short_code& c, const value (&in)[short_lanes], std::size_t n,
                                outcome* out) noexcept {
  // One row for each value the stack can hold, over a row below the bottom
  // that `under` may name while the stack holds one value.
  row rows[short_code::most + 2];
  row* const stack = rows + 1;
  std::memcpy(&stack[0], in, sizeof stack[0]);
  row failed{};
  std::size_t depth = 1;
  for (std::size_t i = 0; i < c.size; ++i) {
    row& top = stack[depth - 1];
    row& under = stack[depth - 2];
    switch (c.ops[i]) {
      case op::NUM:
        stack[depth++] = row{} + c.operands[i];
        break;
      case op::POP:
        --depth;
        break;
      case op::INV:
        top = -top;
        break;
      case op::DUP:
        stack[depth] = top;
        ++depth;
        break;
      case op::SWP: {
        const row t = top;
        top = under;
        under = t;
        break;
      }
      case op::ADD:
        add_rows(under, top, failed);
        --depth;
        break;
      case op::SUB:
        subtract_rows(under, top, failed);
        --depth;
        break;
      case op::MUL:
        multiply_rows(under, top, failed);
        --depth;
        break;
      case op::DIV:
        divide_rows(under, top, failed);
        --depth;
        break;
      case op::MOD:
        reduce_rows(under, top, failed);
        --depth;
        break;
      case op::NOP:
        break;
    }
  }
  const row result = stack[0];
  for (std::size_t j = 0; j < n; ++j) {
    const bool ok = failed[j] == 0;
    out[j] = {ok ? c.fate : kind::value_error, ok && c.fate == kind::result ? result[j] : 0};
  }
}

}  // namespace stackrun
