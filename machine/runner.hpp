// The runner: compiled code over batches of values, many lanes at a time.
// Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "code.hpp"
#include "lanes.hpp"

namespace stackrun {

// Scratch space for batch runs; reuse it to run without allocating.
struct workspace {
  std::vector<value> regs;
  std::vector<std::int32_t> failed;
  std::size_t lanes = 0;
  lane_space rows;            // the lane roads' registers
  std::vector<value> values;  // outcomes of the lane roads, split
  std::vector<kind> kinds;
};

// The number of values that one pass of a batch run takes for this code.
std::size_t lanes_for(const code& c) noexcept;

// The runs of code, in detail: out of the public overload set of run(),
// and found from code by argument-dependent lookup.
namespace detail {
// Runs c once for each value of `in` (each within the range) into `out`
// (the same size): all values through one step, then the next step.
// Code that has a lane plan (every program's) runs on the lane roads
// (lanes.hpp); code without one (the driver's) runs its steps.
void run(const code& c, std::span<const value> in, std::span<outcome> out, workspace& w);
outcome run(const code& c, value input);
}  // namespace detail

namespace detail {
// A value that failed is replaced by 0 in its lane, so later steps see only
// values within the range and cannot overflow; the lane is marked failed.
constexpr value keep_if(bool ok, std::int64_t r) noexcept { return ok ? static_cast<value>(r) : 0; }

// Operands of a step, lane by lane: a register, or an immediate.
struct in_lanes {
  const value* p;
  value operator[](std::size_t i) const noexcept { return p[i]; }
};
struct immediate_lanes {
  value k;
  value operator[](std::size_t /*lane*/) const noexcept { return k; }
};

// The range test at the width of a lane's result: a sum or a difference
// fits in 32 bits, and the narrow test vectorises twice as wide.
constexpr bool lane_in_range(std::int64_t r) noexcept { return in_range(r); }
constexpr bool lane_in_range(std::int32_t r) noexcept {
  return static_cast<std::uint32_t>(r) + static_cast<std::uint32_t>(value_limit) <=
         2u * static_cast<std::uint32_t>(value_limit);
}
static_assert(lane_in_range(value_limit) && lane_in_range(-value_limit) && !lane_in_range(value_limit + 1) &&
                  !lane_in_range(-value_limit - 1) && !lane_in_range(2 * value_limit) &&
                  !lane_in_range(-2 * value_limit),
              "the narrow test is in_range on every sum and difference");

// d = op(a, b) in every lane; a result outside the range fails its lane.
template <class A, class B, class Op>
STACKRUN_INLINED void checked(value* __restrict d, std::int32_t* __restrict failed, std::size_t n, A a, B b,
                              Op op) {
  // d never aliases a or b (see emit): callgrind counts 6% fewer
  // instructions on a deep program with the vectoriser told so.
  STACKRUN_LOOP_NO_ALIAS
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = op(a[i], b[i]);
    failed[i] |= !lane_in_range(r);
    d[i] = keep_if(lane_in_range(r), r);
  }
}

// d = op(a, b) in every lane, for DIV and MOD: a divisor that the divisor
// rule rejects (zero) fails its lane and is replaced by 1, so that no lane
// divides by zero. No range test: the rule says they cannot leave it.
template <class A, class B, class Op>
STACKRUN_INLINED void divided(value* __restrict d, std::int32_t* __restrict failed, std::size_t n, A a, B b,
                              Op op) {
  STACKRUN_LOOP_NO_ALIAS
  for (std::size_t i = 0; i < n; ++i) {
    const value y = b[i];
    const bool rejected = !divides(y);
    failed[i] |= rejected;
    d[i] = op(a[i], y + rejected);
  }
}

// 0 / b and 0 % b: 0, and a divisor the divisor rule rejects fails its
// lane, with no division. Such a step is kept for that test alone (x / x
// and x % x, compiler.cpp).
template <class B>
STACKRUN_INLINED void zero_over(value* __restrict d, std::int32_t* __restrict failed, std::size_t n, B b) {
  STACKRUN_LOOP_NO_ALIAS
  for (std::size_t i = 0; i < n; ++i) {
    failed[i] |= !divides(b[i]);
    d[i] = 0;
  }
}
static_assert(quotient(0, 1) == 0 && quotient(0, -7) == 0 && quotient(0, value_limit) == 0 &&
                  remainder(0, 1) == 0 && remainder(0, -7) == 0 && remainder(0, -value_limit) == 0,
              "0 divided by any divisor is 0, and so is its remainder");

// The sum and difference of two values fit in 32 bits (at most 2e9), which
// lets the range test vectorise narrow.
inline constexpr auto add_op = [](value x, value y) { return static_cast<value>(sum(x, y)); };
inline constexpr auto subtract_op = [](value x, value y) { return static_cast<value>(difference(x, y)); };
inline constexpr auto multiply_op = [](value x, value y) { return product(x, y); };
inline constexpr auto divide_op = [](value x, value y) { return quotient(x, y); };
inline constexpr auto reduce_op = [](value x, value y) { return remainder(x, y); };

// One step over n lanes; registers are `lanes` values apart, and d never
// aliases a or b (see emit).
STACKRUN_INLINED void execute(const instr& in, value* regs, std::size_t lanes, std::size_t n,
                              std::int32_t* failed) {
  value* d = regs + std::size_t{in.d} * lanes;
  const auto r = [&](std::uint32_t reg) { return in_lanes{regs + std::size_t{reg} * lanes}; };
  const auto k = [](std::uint32_t bits) { return immediate_lanes{static_cast<value>(bits)}; };
  switch (in.s) {
    case step::add_rr:
      return checked(d, failed, n, r(in.a), r(in.b), add_op);
    case step::sub_rr:
      return checked(d, failed, n, r(in.a), r(in.b), subtract_op);
    case step::add_ri:
      return checked(d, failed, n, r(in.a), k(in.b), add_op);
    case step::mul_rr:
      return checked(d, failed, n, r(in.a), r(in.b), multiply_op);
    case step::mul_ri:
      return checked(d, failed, n, r(in.a), k(in.b), multiply_op);
    case step::div_rr:
      return divided(d, failed, n, r(in.a), r(in.b), divide_op);
    case step::div_ri:
      return divided(d, failed, n, r(in.a), k(in.b), divide_op);
    case step::div_ir:
      if (in.a == 0) return zero_over(d, failed, n, r(in.b));
      return divided(d, failed, n, k(in.a), r(in.b), divide_op);
    case step::mod_rr:
      return divided(d, failed, n, r(in.a), r(in.b), reduce_op);
    case step::mod_ri:
      return divided(d, failed, n, r(in.a), k(in.b), reduce_op);
    case step::mod_ir:
      if (in.a == 0) return zero_over(d, failed, n, r(in.b));
      return divided(d, failed, n, k(in.a), r(in.b), reduce_op);
    case step::square:
      return checked(d, failed, n, r(in.a), r(in.a), multiply_op);
  }
}

// How a run that no step failed ends, for code of this end kind and answer;
// `regs` points at its lane of register 0, and registers are `lanes` values
// apart.
inline outcome end_of_run(kind end_kind, ref at, const value* regs, std::size_t lanes) noexcept {
  if (end_kind != kind::result) return {end_kind, 0};
  if (is_constant(at)) return {kind::result, constant_of(at)};
  const value v = regs[register_of(at) * lanes];
  return {kind::result, is_negated(at) ? -v : v};
}
}  // namespace detail

// Runs c on one value (within the range), one step after the other: the
// road for batches too small to fill the vector loops. The same loops of
// the steps over a single lane, which makes them straight code; inlined
// into the driver's loop over the values of a small batch.
// `regs` holds at least c.registers values.
STACKRUN_INLINED outcome run_one(const code& c, value input, value* regs) {
  using namespace detail;
  regs[0] = input;
  std::int32_t failed = 0;
  for (std::size_t k = 0; k < c.steps.segments(); ++k)
    for (const instr& s : c.steps.segment(k)) execute(s, regs, 1, 1, &failed);
  return failed != 0 ? outcome{kind::value_error, 0} : end_of_run(c.end_kind, c.answer, regs, 1);
}
// The same for code whose steps stand in one span (every small program's
// do), its end given: a small batch takes these out of the code once, not
// once per value.
STACKRUN_INLINED outcome run_one(std::span<const instr> steps, kind end_kind, ref answer, value input,
                                 value* regs) {
  using namespace detail;
  regs[0] = input;
  std::int32_t failed = 0;
  for (const instr& s : steps) execute(s, regs, 1, 1, &failed);
  return failed != 0 ? outcome{kind::value_error, 0} : end_of_run(end_kind, answer, regs, 1);
}
STACKRUN_INLINED outcome run_one(const code& c, value input, workspace& w) {
  if (w.regs.size() < c.registers) w.regs.resize(c.registers);
  return run_one(c, input, w.regs.data());
}

// The number of CPUs this process may run on (at least 1).
unsigned available_cpus() noexcept;

}  // namespace stackrun
