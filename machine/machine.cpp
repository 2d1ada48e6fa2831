#include "machine.hpp"

#include <sched.h>

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace stackrun {

using namespace detail;

namespace {

// The steps are loops over lanes: built once more for AVX2 where the
// compiler can pick the version at load time. The loops are inlined into
// the function that is built twice, so that both builds hold their own;
// the small helpers of the builder are inlined into every instruction.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define STACKRUN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define STACKRUN_OUTLINED [[gnu::noinline]]
#else
#define STACKRUN_VECTOR_CLONES
#define STACKRUN_OUTLINED
#endif

// The arithmetic of one instruction on two known values; nullopt is a value error.
std::optional<value> apply(op o, value a, value b) {
  std::int64_t r = 0;
  switch (o) {
    case op::ADD:
      r = sum(a, b);
      break;
    case op::SUB:
      r = difference(a, b);
      break;
    case op::MUL:
      r = product(a, b);
      break;
    case op::DIV:
      if (b == 0) return std::nullopt;
      r = quotient(a, b);
      break;
    case op::MOD:
      if (b == 0) return std::nullopt;
      r = remainder(a, b);
      break;
    case op::NUM:
    case op::POP:
    case op::INV:
    case op::DUP:
    case op::SWP:
    case op::NOP:
      return std::nullopt;
  }
  if (!in_range(r)) return std::nullopt;
  return static_cast<value>(r);
}

// --- Building. -----------------------------------------------------------

}  // namespace

void grow(builder& b) { b.stack.resize(std::max<std::size_t>(16, 2 * b.stack.size())); }

namespace {

// Emits d = x s y into a fresh register and pushes it. The operands are
// released after d is taken, so d never aliases them and a step's lanes
// can be computed as independent vectors.
STACKRUN_INLINED void emit(builder& b, step s, std::uint32_t x, std::uint32_t y, bool negated, ref rx,
                           ref ry) {
  std::uint32_t d;
  if (b.spares > 0) {
    d = b.spare[--b.spares];
  } else {
    d = b.out.registers++;
    if (b.uses.size() < b.out.registers) {
      b.uses.resize(std::size_t{2} * b.out.registers);
      b.spare.resize(std::size_t{2} * b.out.registers);
    }
    b.uses[d] = 0;
  }
  b.out.steps.push_back(instr{s, d, x, y});
  push(b, in_register(d, negated));
  release(b, rx);
  release(b, ry);
}

// Pushes a known result and drops the operands.
STACKRUN_INLINED void replace(builder& b, ref result, ref rx, ref ry) {
  push(b, result);
  release(b, rx);
  release(b, ry);
}

std::uint32_t immediate(value k) noexcept { return static_cast<std::uint32_t>(k); }

// x + y where x is a register and y a constant or register. Negations move
// onto the result, where the symmetric range check gives the same verdict.
STACKRUN_INLINED void add_terms(builder& b, ref x, ref y, ref rx, ref ry) {
  const std::uint32_t ax = register_of(x);
  const bool nx = is_negated(x);
  if (is_constant(y)) {
    value k = constant_of(y);
    if (k == 0) return replace(b, x, rx, ry);
    // -a + k == -(a - k)
    return emit(b, step::add_ri, ax, immediate(nx ? -k : k), nx, rx, ry);
  }
  const std::uint32_t ay = register_of(y);
  const bool ny = is_negated(y);
  if (nx == ny) return emit(b, step::add_rr, ax, ay, nx, rx, ry);
  if (ny) return emit(b, step::sub_rr, ax, ay, false, rx, ry);
  return emit(b, step::sub_rr, ay, ax, false, rx, ry);
}

}  // namespace

void arithmetic(builder& b, op o) {
  // Registers come from live slots, so they stay below the stack size. A
  // slot names at most 2^30 of them; more live values than that (gigabytes
  // of them) count as running out of memory.
  if (b.out.registers >= register_limit) throw std::bad_alloc();
  const ref ry = pop(b);  // the top: the right operand
  const ref rx = pop(b);
  if (is_constant(rx) && is_constant(ry)) {
    const std::optional<value> r = apply(o, constant_of(rx), constant_of(ry));
    if (!r) return settle(b, kind::value_error);  // every run fails here
    return replace(b, constant(*r), rx, ry);
  }
  switch (o) {
    case op::ADD:
      return is_constant(rx) ? add_terms(b, ry, rx, rx, ry) : add_terms(b, rx, ry, rx, ry);
    case op::SUB:
      return is_constant(rx) ? add_terms(b, negate(ry), rx, rx, ry) : add_terms(b, rx, negate(ry), rx, ry);
    case op::MUL: {
      const ref x = is_constant(rx) ? ry : rx;
      const ref y = is_constant(rx) ? rx : ry;
      if (is_constant(y)) {
        const value k = constant_of(y);
        if (k == 0) return replace(b, constant(0), rx, ry);
        if (k == 1 || k == -1) return replace(b, negate_if(x, k < 0), rx, ry);
        return emit(b, step::mul_ri, register_of(x), immediate(k), is_negated(x), rx, ry);
      }
      return emit(b, step::mul_rr, register_of(x), register_of(y), is_negated(x) != is_negated(y), rx, ry);
    }
    case op::DIV:
      // Truncation is symmetric: (-a) / b == a / (-b) == -(a / b).
      if (is_constant(ry)) {
        const value k = constant_of(ry);
        if (k == 0) return settle(b, kind::value_error);
        const bool negated = is_negated(rx) != (k < 0);
        if (k == 1 || k == -1) return replace(b, negate_if(rx, negated != is_negated(rx)), rx, ry);
        return emit(b, step::div_ri, register_of(rx), immediate(k < 0 ? -k : k), negated, rx, ry);
      }
      if (is_constant(rx))
        return emit(b, step::div_ir, immediate(constant_of(rx)), register_of(ry), is_negated(ry), rx, ry);
      return emit(b, step::div_rr, register_of(rx), register_of(ry), is_negated(rx) != is_negated(ry), rx,
                  ry);
    case op::MOD:
      // The remainder takes the sign of a; the sign of b does not matter.
      if (is_constant(ry)) {
        const value k = constant_of(ry);
        if (k == 0) return settle(b, kind::value_error);
        if (k == 1 || k == -1) return replace(b, constant(0), rx, ry);
        return emit(b, step::mod_ri, register_of(rx), immediate(k < 0 ? -k : k), is_negated(rx), rx, ry);
      }
      if (is_constant(rx))
        return emit(b, step::mod_ir, immediate(constant_of(rx)), register_of(ry), false, rx, ry);
      return emit(b, step::mod_rr, register_of(rx), register_of(ry), is_negated(rx), rx, ry);
    case op::NUM:
    case op::POP:
    case op::INV:
    case op::DUP:
    case op::SWP:
    case op::NOP:
      break;
  }
}

void start(builder& b) {
  // Keep small buffers for the next block; give back what a long program took.
  constexpr std::size_t keep = std::size_t{1} << 16;
  if (b.out.steps.capacity() > keep) std::vector<instr>().swap(b.out.steps);
  b.out.steps.clear();
  b.out.fate = kind::depth_error;
  b.out.answer = 0;
  b.out.registers = 1;
  constexpr std::size_t least = 16;
  if (b.stack.size() > keep || b.stack.empty()) std::vector<std::uint32_t>(least).swap(b.stack);
  if (b.uses.size() > keep || b.uses.empty()) {
    std::vector<std::uint32_t>(least).swap(b.uses);
    std::vector<std::uint32_t>(least).swap(b.spare);
  }
  b.depth = 0;
  b.spares = 0;
  b.settled = false;
  b.uses[0] = 0;
  push(b, in_register(0, false));
}

const code& finish(builder& b) {
  if (!b.settled) {
    if (b.depth == 1) {
      b.out.fate = kind::result;
      b.out.answer = top(b);
    } else {
      b.out.fate = kind::depth_error;
    }
    b.settled = true;
  }
  return b.out;
}

// --- Listing. ------------------------------------------------------------

namespace {

// Built with append, not operator+: GCC 12 warns falsely on "r" + string.
std::string register_text(std::uint32_t reg, bool negated = false) {
  std::string s = negated ? "-r" : "r";
  s.append(std::to_string(reg));
  return s;
}

std::string slot_text(ref r) {
  if (is_constant(r)) return std::to_string(constant_of(r));
  return register_text(register_of(r), is_negated(r));
}

std::string step_text(const instr& in) {
  const auto r = [](std::uint32_t reg) { return register_text(reg); };
  const auto k = [](std::uint32_t bits) { return std::to_string(static_cast<value>(bits)); };
  std::string d = r(in.d) + " = ";
  switch (in.s) {
    case step::add_rr:
      return d + r(in.a) + " + " + r(in.b);
    case step::sub_rr:
      return d + r(in.a) + " - " + r(in.b);
    case step::add_ri:
      return d + r(in.a) + " + " + k(in.b);
    case step::mul_rr:
      return d + r(in.a) + " * " + r(in.b);
    case step::mul_ri:
      return d + r(in.a) + " * " + k(in.b);
    case step::div_rr:
      return d + r(in.a) + " / " + r(in.b);
    case step::div_ri:
      return d + r(in.a) + " / " + k(in.b);
    case step::div_ir:
      return d + k(in.a) + " / " + r(in.b);
    case step::mod_rr:
      return d + r(in.a) + " % " + r(in.b);
    case step::mod_ri:
      return d + r(in.a) + " % " + k(in.b);
    case step::mod_ir:
      return d + k(in.a) + " % " + r(in.b);
  }
  return d;
}

const char* fate_text(kind k) {
  switch (k) {
    case kind::result:
      return "result";
    case kind::underflow:
      return "underflow";
    case kind::value_error:
      return "value error";
    case kind::depth_error:
      return "depth error";
    case kind::input_error:
      return "input error";
  }
  return "";
}

}  // namespace

std::string listing(const code& c) {
  std::string out;
  for (const instr& in : c.steps) out += step_text(in) + "\n";
  if (c.fate == kind::result)
    out += "result " + slot_text(c.answer) + "\n";
  else
    out += std::string("end in ") + fate_text(c.fate) + "\n";
  return out;
}

// --- Running. ------------------------------------------------------------

std::size_t lanes_for(const code& c) noexcept {
  // Keep the register file near the first-level caches.
  constexpr std::size_t most = 256;
  constexpr std::size_t budget = std::size_t{256} << 10;
  const std::size_t fit = budget / (sizeof(value) * c.registers);
  return std::clamp<std::size_t>(fit, 1, most);
}

namespace {

// Runs up to `lanes` values at once: every step over all of them.
STACKRUN_VECTOR_CLONES void run_pass(const code& c, std::span<const value> in, std::span<outcome> out,
                                     workspace& w) {
  const std::size_t n = in.size();
  value* regs = w.regs.data();
  std::int32_t* failed = w.failed.data();
  std::copy(in.begin(), in.end(), regs);
  std::fill_n(failed, n, 0);
  for (const instr& s : c.steps) execute(s, regs, w.lanes, n, failed);

  // Copies, so that the loop knows them invariant and is split by them.
  const kind fate = c.fate;
  const ref at = c.answer;
  const std::size_t lanes = w.lanes;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = failed[i] != 0 ? outcome{kind::value_error, 0} : end_of_run(fate, at, regs + i, lanes);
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
