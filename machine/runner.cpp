// The runner: the steps of compiled code as loops over lanes, many input
// values at once (the layout is described at the top of compiler.cpp).
#include "runner.hpp"

#include <sched.h>

#include <algorithm>

namespace stackrun {

// --- Running. ------------------------------------------------------------

std::size_t lanes_for(const code& c) noexcept {
  // Keep the register file near the first-level caches.
  constexpr std::size_t most = 256;
  constexpr std::size_t budget = std::size_t{256} << 10;
  const std::size_t fit = budget / (sizeof(value) * c.registers);
  return std::clamp<std::size_t>(fit, 1, most);
}

namespace {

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
void checked(value* __restrict d, std::int32_t* __restrict failed, std::size_t n, A a, B b, Op op) {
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
void divided(value* __restrict d, std::int32_t* __restrict failed, std::size_t n, A a, B b, Op op) {
  for (std::size_t i = 0; i < n; ++i) {
    const value y = b[i];
    const bool rejected = !divides(y);
    failed[i] |= rejected;
    d[i] = op(a[i], y + rejected);
  }
}

// The sum and difference of two values fit in 32 bits (at most 2e9), which
// lets the range test vectorise narrow.
constexpr auto add = [](value x, value y) { return static_cast<value>(sum(x, y)); };
constexpr auto subtract = [](value x, value y) { return static_cast<value>(difference(x, y)); };
constexpr auto multiply = [](value x, value y) { return product(x, y); };
constexpr auto divide = [](value x, value y) { return quotient(x, y); };
constexpr auto reduce = [](value x, value y) { return remainder(x, y); };

// One step over n lanes; registers are `lanes` values apart, and d never
// aliases a or b (see emit).
void execute(const instr& in, value* regs, std::size_t lanes, std::size_t n, std::int32_t* failed) {
  value* d = regs + std::size_t{in.d} * lanes;
  const auto r = [&](std::uint32_t reg) { return in_lanes{regs + std::size_t{reg} * lanes}; };
  const auto k = [](std::uint32_t bits) { return immediate_lanes{static_cast<value>(bits)}; };
  switch (in.s) {
    case step::add_rr:
      return checked(d, failed, n, r(in.a), r(in.b), add);
    case step::sub_rr:
      return checked(d, failed, n, r(in.a), r(in.b), subtract);
    case step::add_ri:
      return checked(d, failed, n, r(in.a), k(in.b), add);
    case step::mul_rr:
      return checked(d, failed, n, r(in.a), r(in.b), multiply);
    case step::mul_ri:
      return checked(d, failed, n, r(in.a), k(in.b), multiply);
    case step::div_rr:
      return divided(d, failed, n, r(in.a), r(in.b), divide);
    case step::div_ri:
      return divided(d, failed, n, r(in.a), k(in.b), divide);
    case step::div_ir:
      return divided(d, failed, n, k(in.a), r(in.b), divide);
    case step::mod_rr:
      return divided(d, failed, n, r(in.a), r(in.b), reduce);
    case step::mod_ri:
      return divided(d, failed, n, r(in.a), k(in.b), reduce);
    case step::mod_ir:
      return divided(d, failed, n, k(in.a), r(in.b), reduce);
  }
}

// The steps are loops over lanes: built once more for AVX2 where the
// compiler can pick the version at load time. Not under ThreadSanitizer,
// whose instrumentation of the load-time chooser runs before it is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__) && \
    !defined(__SANITIZE_THREAD__)
#define STACKRUN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define STACKRUN_VECTOR_CLONES
#endif

// Runs up to `lanes` values at once: every step over all of them.
STACKRUN_VECTOR_CLONES void run_pass(const code& c, std::span<const value> in, std::span<outcome> out,
                                     workspace& w) {
  const std::size_t n = in.size();
  value* regs = w.regs.data();
  std::int32_t* failed = w.failed.data();
  std::copy(in.begin(), in.end(), regs);
  std::fill_n(failed, n, 0);
  for (const instr& s : c.steps) execute(s, regs, w.lanes, n, failed);

  const ref at = c.answer;
  for (std::size_t i = 0; i < n; ++i) {
    if (failed[i] != 0) {
      out[i] = {kind::value_error, 0};
    } else if (c.fate != kind::result) {
      out[i] = {c.fate, 0};
    } else if (is_constant(at)) {
      out[i] = {kind::result, constant_of(at)};
    } else {
      const value v = regs[register_of(at) * w.lanes + i];
      out[i] = {kind::result, is_negated(at) ? -v : v};
    }
  }
}

}  // namespace

void run(const code& c, std::span<const value> in, std::span<outcome> out, workspace& w) {
  // A step that fails for every input stands before any other end.
  if (c.fate == kind::value_error) {
    std::fill(out.begin(), out.end(), outcome{kind::value_error, 0});
    return;
  }
  const std::size_t lanes = lanes_for(c);
  const std::size_t need = lanes * c.registers;
  // Grow to fit; give back what a much larger program took.
  if (w.regs.capacity() > 2 * need && w.regs.capacity() > (std::size_t{1} << 20))
    std::vector<value>(need).swap(w.regs);
  if (w.lanes != lanes || w.regs.size() < need) {
    w.lanes = lanes;
    w.regs.resize(need);
    w.failed.resize(lanes);
  }
  for (std::size_t at = 0; at < in.size(); at += lanes) {
    const std::size_t n = std::min(lanes, in.size() - at);
    run_pass(c, in.subspan(at, n), out.subspan(at, n), w);
  }
}

outcome run(const code& c, value input) {
  thread_local workspace w;
  outcome o;
  run(c, std::span<const value>(&input, 1), std::span<outcome>(&o, 1), w);
  return o;
}

unsigned available_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace stackrun
