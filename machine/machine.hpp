// The machine's inside: the opcode table, the arithmetic rules, the
// compiled code, the builder that compiles one instruction at a time, and
// the batch runner. Not installed: the public API is <stackrun/stackrun.hpp>,
// and everything here may change freely. The driver and the fuzzers use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <stackrun/stackrun.hpp>

// Small helpers inlined even where the compiler would not: the stack moves
// into the reader's loop, the loops of the steps into each build of the
// runner (so that its AVX2 build holds its own) and into the scalar road.
#if defined(__GNUC__)
#define STACKRUN_INLINED [[gnu::always_inline]] inline
#else
#define STACKRUN_INLINED inline
#endif

namespace stackrun {

// The instruction set, in dispatch order. `op_names` spells each command.
enum class op : std::uint8_t {
  NUM,  // push the operand, or nothing when it is outside the range
  POP,  // drop the top value
  INV,  // negate the top value
  DUP,  // push a copy of the top value
  SWP,  // exchange the top two values
  ADD,  // a + b, where b was on top
  SUB,  // a - b
  MUL,  // a * b, exact
  DIV,  // a / b, truncated toward zero
  MOD,  // a - b * (a / b): zero or the sign of a
  NOP,  // any other word: does nothing
};
inline constexpr std::array<std::string_view, 10> op_names{"NUM", "POP", "INV", "DUP", "SWP",
                                                           "ADD", "SUB", "MUL", "DIV", "MOD"};
static_assert(op_names.size() == static_cast<std::size_t>(op::NOP), "one name per command, NOP last");

// White space, which separates the words of program text and of the input.
constexpr bool blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace detail {
// A three-byte word as one number, its first byte lowest.
constexpr std::uint32_t key3(std::string_view w) noexcept {
  return static_cast<unsigned char>(w[0]) | static_cast<unsigned char>(w[1]) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(w[2])) << 16;
}
// Every command word has three letters; multiplied by this factor, their
// keys fall into distinct slots of a table of 16 (searched at compile time).
inline constexpr std::uint32_t slot_factor = [] {
  for (std::uint32_t m = 0x9E3779B1;; m += 2) {  // from the golden ratio: bits well mixed
    unsigned used = 0;
    bool distinct = true;
    for (const std::string_view name : op_names) {
      const unsigned bit = 1u << ((key3(name) * m) >> 28);
      distinct = distinct && (used & bit) == 0;
      used |= bit;
    }
    if (distinct) return m;
  }
}();
constexpr std::size_t slot(std::uint32_t key) noexcept { return (key * slot_factor) >> 28; }
struct slot_entry {
  std::uint32_t key = 0;  // an empty slot gives NOP, also to the word of key 0
  op o = op::NOP;
};
inline constexpr std::array<slot_entry, 16> slots = [] {
  std::array<slot_entry, 16> t{};
  for (std::size_t i = 0; i < op_names.size(); ++i)
    t[slot(key3(op_names[i]))] = {key3(op_names[i]), static_cast<op>(i)};
  return t;
}();
}  // namespace detail

// The command that a three-byte word names, given as detail::key3 of it
// (exact, case-sensitive), or NOP: one multiply, one lookup, one compare.
constexpr op decode3(std::uint32_t key) noexcept {
  const detail::slot_entry& e = detail::slots[detail::slot(key)];
  return e.key == key ? e.o : op::NOP;
}

// The command a word names (exact, case-sensitive), or NOP.
constexpr op decode(std::string_view word) noexcept {
  return word.size() == 3 ? decode3(detail::key3(word)) : op::NOP;
}

// --- Arithmetic rules, shared by constant folding and the run loop. -------

// Two values sum to at most 2e9 in magnitude: no wrap in 64 bits.
constexpr std::int64_t sum(value a, value b) noexcept { return std::int64_t{a} + b; }
constexpr std::int64_t difference(value a, value b) noexcept { return std::int64_t{a} - b; }
// The exact product reaches 1e18: formed in 64 bits, never wrapped before the test.
constexpr std::int64_t product(value a, value b) noexcept { return std::int64_t{a} * b; }
// Truncated quotient, b != 0. Exact through double: |a|,|b| <= 2^30 keeps
// the rounding error below the 1/|b| gap to the next integer.
constexpr value quotient(value a, value b) noexcept {
  return static_cast<value>(static_cast<double>(a) / static_cast<double>(b));
}
// Remainder of the truncated quotient, b != 0: zero or the sign of a.
constexpr value remainder(value a, value b) noexcept { return a - b * quotient(a, b); }

// --- Slot references (the compiler's and the runner's). ----------------------------------------------------
// A stack slot at compile time is a constant (bit 0 set, the value above
// it) or a register, possibly negated (bit 1), the register number above
// bit 2. Every constant lies in the range, so 31 bits hold it.

using ref = std::uint32_t;
inline constexpr std::uint32_t register_limit = std::uint32_t{1} << 30;

constexpr ref constant(value v) noexcept { return (static_cast<ref>(v) << 1) | 1u; }
constexpr bool is_constant(ref r) noexcept { return (r & 1u) != 0; }
constexpr value constant_of(ref r) noexcept { return static_cast<value>(r) >> 1; }
constexpr ref in_register(std::uint32_t reg, bool negated) noexcept {
  return (reg << 2) | (negated ? 2u : 0u);
}
constexpr std::uint32_t register_of(ref r) noexcept { return r >> 2; }
constexpr bool is_negated(ref r) noexcept { return (r & 2u) != 0; }
// INV: the range is symmetric, so a negated constant stays a constant.
constexpr ref negate(ref r) noexcept { return is_constant(r) ? constant(-constant_of(r)) : r ^ 2u; }
constexpr ref negate_if(ref r, bool yes) noexcept { return yes ? negate(r) : r; }

// --- Compiled code. ------------------------------------------------------
//
// Compiling resolves the stack at compile time: every stack slot becomes a
// register or a constant, so POP, INV, DUP, SWP and NUM leave no step behind
// and each arithmetic instruction becomes one step on registers. Since the
// depth before every instruction does not depend on the input value, the
// compiler also knows whether a run can end in a result at all (`fate`).

// A compiled step: d = a OP b, on registers (r) or an immediate (i).
enum class step : std::uint8_t {
  add_rr,  // d = a + b
  sub_rr,  // d = a - b
  add_ri,  // d = a + k
  mul_rr,  // d = a * b
  mul_ri,  // d = a * k
  div_rr,  // d = a / b
  div_ri,  // d = a / k, k > 1
  div_ir,  // d = k / b
  mod_rr,  // d = a % b
  mod_ri,  // d = a % k, k > 1
  mod_ir,  // d = k % b
};

struct instr {
  step s;
  std::uint32_t d;  // destination register
  std::uint32_t a;  // register, or the immediate k of the _ir forms
  std::uint32_t b;  // register, or the immediate k of the _ri forms
};

namespace detail {
struct code {
  std::vector<instr> steps;  // the arithmetic, in program order
  // result: a run ends in a result unless a step fails. Any other kind is
  // what every run ends in when no step before the failing point fails.
  kind fate = kind::depth_error;
  std::uint32_t answer = 0;     // where the result is left (see machine.cpp)
  std::uint32_t registers = 1;  // register 0 holds the input value
};
}  // namespace detail
using detail::code;

// The code inside a program, and a program around code.
const code& code_of(const program& p) noexcept;
program make_program(code&& c);

// Compiles a program one instruction at a time, as it is read.
struct builder {
  code out;
  std::vector<std::uint32_t> stack;  // the slots, bottom first: the first `depth`
  std::size_t depth = 0;
  std::vector<std::uint32_t> uses;   // per register: the slots that hold it
  std::vector<std::uint32_t> spare;  // registers no slot holds: the first `spares`
  std::size_t spares = 0;
  bool settled = false;  // the fate is fixed: later words change nothing
};

void start(builder& b);
// Finishes the program; b.out holds the code until the next start.
const code& finish(builder& b);
// The arithmetic instructions, and room for one more slot: out of line.
// Each arithmetic instruction takes two slots and gives back one.
void arithmetic(builder& b, op o);
void grow(builder& b);

// The moves of the stack are a few loads and stores each, inlined into the
// reader of every program; they are most instructions of small programs.
namespace detail {
// How many values each instruction takes from the stack.
inline constexpr std::array<std::uint8_t, 11> takes{0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 0};
static_assert(takes.size() == op_names.size() + 1, "one entry per op");

inline void settle(builder& b, kind fate) {
  b.out.fate = fate;
  b.settled = true;
}

// The slots, registers and spares live in vectors kept at their size, with
// counts of what is in use: pushing never reallocates on the way, which
// keeps the moves of the stack free of the code that grows a vector.

inline void push(builder& b, ref r) {
  if (!is_constant(r)) ++b.uses[register_of(r)];
  b.stack[b.depth++] = r;
}

// There is a spare entry for every register, so this never overflows.
inline void release(builder& b, ref r) {
  if (is_constant(r)) return;
  const std::uint32_t reg = register_of(r);
  if (--b.uses[reg] == 0) b.spare[b.spares++] = reg;
}

inline ref pop(builder& b) { return b.stack[--b.depth]; }

inline ref& top(builder& b, std::size_t below = 0) { return b.stack[b.depth - 1 - below]; }
}  // namespace detail

// Adds one instruction; `operand` is read for NUM only.
inline void add(builder& b, op o, std::int64_t operand = 0) {
  using namespace detail;
  if (b.settled) return;
  if (b.depth < takes[static_cast<std::size_t>(o)]) return settle(b, kind::underflow);
  // Only NUM and DUP make the stack deeper.
  const auto room = [&b] {
    if (b.depth == b.stack.size()) grow(b);
  };
  switch (o) {
    case op::NUM:
      if (!in_range(operand)) return;
      room();
      return push(b, constant(static_cast<value>(operand)));
    case op::POP:
      return release(b, pop(b));
    case op::INV:
      top(b) = negate(top(b));
      return;
    case op::DUP:
      room();
      return push(b, top(b));
    case op::SWP:
      std::swap(top(b), top(b, 1));
      return;
    case op::ADD:
    case op::SUB:
    case op::MUL:
    case op::DIV:
    case op::MOD:
      return arithmetic(b, o);
    case op::NOP:
      return;
  }
}

// The steps of c, one per line, and how a run ends.
std::string listing(const code& c);

// Scratch space for batch runs; reuse it to run without allocating.
struct workspace {
  std::vector<value> regs;
  std::vector<std::int32_t> failed;
  std::size_t lanes = 0;
};

// The number of values that one pass of a batch run takes for this code.
std::size_t lanes_for(const code& c) noexcept;

// Runs c once for each value of `in` (each within the range) into `out`
// (the same size): all values through one step, then the next step.
void run(const code& c, std::span<const value> in, std::span<outcome> out, workspace& w);
namespace detail {
// How a run that no step failed ends, for code of this fate and answer;
// `regs` points at its lane of register 0, and registers are `lanes` values
// apart.
inline outcome end_of_run(kind fate, ref at, const value* regs, std::size_t lanes) noexcept {
  if (fate != kind::result) return {fate, 0};
  if (is_constant(at)) return {kind::result, constant_of(at)};
  const value v = regs[register_of(at) * lanes];
  return {kind::result, is_negated(at) ? -v : v};
}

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
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = op(a[i], b[i]);
    failed[i] |= !lane_in_range(r);
    d[i] = keep_if(lane_in_range(r), r);
  }
}

// d = op(a, b) in every lane; a zero divisor fails its lane and is
// replaced by 1, so that no lane divides by zero.
template <class A, class B, class Op>
STACKRUN_INLINED void divided(value* __restrict d, std::int32_t* __restrict failed, std::size_t n, A a, B b,
                              Op op) {
  for (std::size_t i = 0; i < n; ++i) {
    const value y = b[i];
    const bool zero = y == 0;
    failed[i] |= zero;
    d[i] = op(a[i], y + zero);
  }
}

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
      return divided(d, failed, n, k(in.a), r(in.b), divide_op);
    case step::mod_rr:
      return divided(d, failed, n, r(in.a), r(in.b), reduce_op);
    case step::mod_ri:
      return divided(d, failed, n, r(in.a), k(in.b), reduce_op);
    case step::mod_ir:
      return divided(d, failed, n, k(in.a), r(in.b), reduce_op);
  }
}
}  // namespace detail

// Runs c on one value (within the range), one step after the other: the
// road for batches too small to fill the vector loops. The same loops of
// the steps over a single lane, which makes them straight code, inlined
// into the driver's loop over the values of a small batch.
STACKRUN_INLINED outcome run_one(const code& c, value input, workspace& w) {
  using namespace detail;
  if (w.regs.size() < c.registers) w.regs.resize(c.registers);
  value* regs = w.regs.data();
  regs[0] = input;
  std::int32_t failed = 0;
  for (const instr& s : c.steps) execute(s, regs, 1, 1, &failed);
  return failed != 0 ? outcome{kind::value_error, 0} : end_of_run(c.fate, c.answer, regs, 1);
}
outcome run(const code& c, value input);

// The number of CPUs this process may run on (at least 1).
unsigned available_cpus() noexcept;

}  // namespace stackrun
