// The runner: the steps of compiled code as loops over lanes, many input
// values at once (the layout is described at the top of compiler.cpp).
#include "runner.hpp"

#include "clones.hpp"

#include <sched.h>

#include <algorithm>
#include <array>

namespace stackrun {

using namespace detail;

// --- Running. ------------------------------------------------------------

std::size_t lanes_for(const code& c) noexcept {
  // Keep the register file near the first-level caches.
  constexpr std::size_t most = 256;
  constexpr std::size_t budget = std::size_t{256} << 10;
  const std::size_t fit = budget / (sizeof(value) * c.registers);
  return std::clamp<std::size_t>(fit, 1, most);
}

namespace {

// Runs up to `lanes` values at once: every step over all of them, then
// store(i, kind, value) for each. Inlined into the form below, so that
// the loop of the ends vectorises for the store it has.
template <class Store>
STACKRUN_INLINED void run_pass(const code& c, std::span<const value> in, workspace& w, Store store) {
  const std::size_t n = in.size();
  value* regs = w.regs.data();
  std::int32_t* failed = w.failed.data();
  std::copy(in.begin(), in.end(), regs);
  std::fill_n(failed, n, 0);
  for (std::size_t k = 0; k < c.steps.segments(); ++k)
    for (const instr& s : c.steps.segment(k)) execute(s, regs, w.lanes, n, failed);

  // Copies, so that the loop knows them invariant and is split by them.
  const kind end_kind = c.end_kind;
  const ref at = c.answer;
  const std::size_t lanes = w.lanes;
  if (end_kind == kind::result && !is_constant(at)) {
    // The common end, a register's value, as end_of_run gives it, in a
    // loop with no branch, which vectorises: callgrind counts 6
    // instructions fewer per value on a large batch.
    const value* answer = regs + std::size_t{register_of(at)} * lanes;
    const value sign = is_negated(at) ? -1 : 1;
    for (std::size_t i = 0; i < n; ++i) {
      const bool bad = failed[i] != 0;
      store(i, bad ? kind::value_error : kind::result, bad ? 0 : answer[i] * sign);
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const outcome o =
        failed[i] != 0 ? outcome{kind::value_error, 0} : end_of_run(end_kind, at, regs + i, lanes);
    store(i, o.kind, o.value);
  }
}

// Into a table of outcomes.
STACKRUN_VECTOR_CLONES void run_pass(const code& c, std::span<const value> in, std::span<outcome> out,
                                     workspace& w) {
  run_pass(c, in, w, [out](std::size_t i, kind k, value v) STACKRUN_INLINED_LAMBDA { out[i] = {k, v}; });
}

// The registers for a batch of c: grown to fit, and given back where a
// much larger program took far more.
void fit(const code& c, workspace& w) {
  const std::size_t lanes = lanes_for(c);
  const std::size_t need = lanes * c.registers;
  if (w.regs.capacity() > 2 * need && w.regs.capacity() > (std::size_t{1} << 20))
    std::vector<value>(need).swap(w.regs);
  if (w.lanes != lanes || w.regs.size() < need) {
    w.lanes = lanes;
    w.regs.resize(need);
    w.failed.resize(lanes);
  }
}

}  // namespace

void detail::run(const code& c, std::span<const value> in, std::span<outcome> out, workspace& w) {
  if (c.lanes.made) {
    constexpr std::size_t piece = 256;
    std::array<value, piece> values;
    std::array<kind, piece> kinds;
    for (std::size_t at = 0; at < in.size(); at += piece) {
      const std::size_t n = std::min(piece, in.size() - at);
      run_lanes(c.lanes, in.subspan(at, n), std::span<value>(values.data(), n),
                std::span<kind>(kinds.data(), n), w.rows);
      for (std::size_t i = 0; i < n; ++i) out[at + i] = {kinds[i], values[i]};
    }
    return;
  }
  // A step that fails for every input stands before any other end.
  if (c.end_kind == kind::value_error) {
    std::fill(out.begin(), out.end(), outcome{kind::value_error, 0});
    return;
  }
  fit(c, w);
  const std::size_t lanes = w.lanes;
  for (std::size_t at = 0; at < in.size(); at += lanes) {
    const std::size_t n = std::min(lanes, in.size() - at);
    run_pass(c, in.subspan(at, n), out.subspan(at, n), w);
  }
}

outcome detail::run(const code& c, value input) {
  thread_local workspace w;
  return run_one(c, input, w);
}

unsigned available_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace stackrun
