// Short programs run as they stand: each command over a row of lanes.
#include "short_code.hpp"

#include <algorithm>

#include "clones.hpp"
#include "runner.hpp"

namespace stackrun {

using namespace detail;

namespace {

using row = std::array<value, short_lanes>;

// a = a op b in every lane, through the runner's lane loops (which fail a
// lane outside the range, or on a zero divisor, and go on with 0): the
// result is formed in `spare`, as the loops never write what they read.
template <class Op>
STACKRUN_INLINED void checked_rows(row& a, const row& b, row& spare, std::int32_t* failed, std::size_t n, Op op) {
  checked(spare.data(), failed, n, in_lanes{a.data()}, in_lanes{b.data()}, op);
  std::copy_n(spare.begin(), n, a.begin());
}
template <class Op>
STACKRUN_INLINED void divided_rows(row& a, const row& b, row& spare, std::int32_t* failed, std::size_t n, Op op) {
  divided(spare.data(), failed, n, in_lanes{a.data()}, in_lanes{b.data()}, op);
  std::copy_n(spare.begin(), n, a.begin());
}

}  // namespace

void run(const short_code& c, const value* in, std::size_t n, outcome* out) noexcept {
  // One row for each value the stack can hold, and one spare above them.
  std::array<row, short_code::most + 2> stack;
  std::array<std::int32_t, short_lanes> failed{};
  row& first = stack[0];
  std::copy_n(in, n, first.begin());
  std::size_t depth = 1;
  for (std::size_t i = 0; i < c.size; ++i) {
    row& top = stack[depth - 1];
    row& above = stack[depth];
    switch (c.ops[i]) {
      case op::NUM:
        std::fill_n(above.begin(), n, c.operands[i]);
        ++depth;
        break;
      case op::POP:
        --depth;
        break;
      case op::INV:
        for (std::size_t j = 0; j < n; ++j) top[j] = -top[j];
        break;
      case op::DUP:
        std::copy_n(top.begin(), n, above.begin());
        ++depth;
        break;
      case op::SWP:
        std::swap_ranges(top.begin(), top.begin() + n, stack[depth - 2].begin());
        break;
      case op::ADD:
        checked_rows(stack[depth - 2], top, above, failed.data(), n, add_op);
        --depth;
        break;
      case op::SUB:
        checked_rows(stack[depth - 2], top, above, failed.data(), n, subtract_op);
        --depth;
        break;
      case op::MUL:
        checked_rows(stack[depth - 2], top, above, failed.data(), n, multiply_op);
        --depth;
        break;
      case op::DIV:
        divided_rows(stack[depth - 2], top, above, failed.data(), n, divide_op);
        --depth;
        break;
      case op::MOD:
        divided_rows(stack[depth - 2], top, above, failed.data(), n, reduce_op);
        --depth;
        break;
      case op::NOP:
        break;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (failed[j] != 0)
      out[j] = {kind::value_error, 0};
    else
      out[j] = c.fate == kind::result ? outcome{kind::result, first[j]} : outcome{c.fate, 0};
  }
}

}  // namespace stackrun
