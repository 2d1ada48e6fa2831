// Short programs run as they stand: each command over a row of lanes.
#include "short_code.hpp"

#include "clones.hpp"
#include "runner.hpp"

namespace stackrun {

using namespace detail;

namespace {

// The rows are whole vectors: every command works on all short_lanes lanes,
// whatever the number of values, so that each is a few vector operations
// with no loop around them. The lanes past the values hold 0 (and divide
// by 1, as failed lanes do); what they compute is thrown away.
using row = value[short_lanes];

STACKRUN_INLINED void copy(value* __restrict to, const value* __restrict from) {
  for (std::size_t j = 0; j < short_lanes; ++j) to[j] = from[j];
}

// a = a op b in every lane, through the runner's lane loops (which fail a
// lane outside the range, or on a zero divisor, and go on with 0). The
// operands are taken into rows of their own, which the loops can tell
// apart from the result, so that they vectorise.
template <class Op>
STACKRUN_INLINED void checked_rows(value* a, const value* b, std::int32_t* failed, Op op) {
  alignas(32) row x, y, r;
  copy(x, a);
  copy(y, b);
  checked(r, failed, short_lanes, in_lanes{x}, in_lanes{y}, op);
  copy(a, r);
}
template <class Op>
STACKRUN_INLINED void divided_rows(value* a, const value* b, std::int32_t* failed, Op op) {
  alignas(32) row x, y, r;
  copy(x, a);
  copy(y, b);
  divided(r, failed, short_lanes, in_lanes{x}, in_lanes{y}, op);
  copy(a, r);
}

}  // namespace

STACKRUN_VECTOR_CLONES void run(const short_code& c, const value* in, std::size_t n, outcome* out) noexcept {
  // One row for each value the stack can hold; `top` is the top row.
  alignas(32) row stack[short_code::most + 1];
  alignas(32) std::int32_t failed[short_lanes] = {};
  for (std::size_t j = 0; j < short_lanes; ++j) stack[0][j] = j < n ? in[j] : 0;
  value* top = stack[0];
  const std::size_t size = c.size;
  for (std::size_t i = 0; i < size; ++i) {
    value* const under = top - short_lanes;
    switch (c.ops[i]) {
      case op::NUM:
        top += short_lanes;
        for (std::size_t j = 0; j < short_lanes; ++j) top[j] = c.operands[i];
        break;
      case op::POP:
        top = under;
        break;
      case op::INV:
        for (std::size_t j = 0; j < short_lanes; ++j) top[j] = -top[j];
        break;
      case op::DUP:
        copy(top + short_lanes, top);
        top += short_lanes;
        break;
      case op::SWP: {
        alignas(32) row t;
        copy(t, top);
        copy(top, under);
        copy(under, t);
        break;
      }
      case op::ADD:
        checked_rows(under, top, failed, add_op);
        top = under;
        break;
      case op::SUB:
        checked_rows(under, top, failed, subtract_op);
        top = under;
        break;
      case op::MUL:
        checked_rows(under, top, failed, multiply_op);
        top = under;
        break;
      case op::DIV:
        divided_rows(under, top, failed, divide_op);
        top = under;
        break;
      case op::MOD:
        divided_rows(under, top, failed, reduce_op);
        top = under;
        break;
      case op::NOP:
        break;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (failed[j] != 0)
      out[j] = {kind::value_error, 0};
    else
      out[j] = c.fate == kind::result ? outcome{kind::result, stack[0][j]} : outcome{c.fate, 0};
  }
}

}  // namespace stackrun
