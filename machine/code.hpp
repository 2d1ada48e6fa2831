// The machine's rules and its compiled code: the opcode table, the
// arithmetic of each command, the slot references and the steps. Shared by
// the compiler (compiler.cpp, which describes the code at its top) and the
// runner (runner.cpp). Not installed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include <version>

#include <stackrun/stackrun.hpp>

#include "grammar.hpp"

// Small helpers inlined even where the compiler would not: the loops of
// the steps into each build of the runner (so that its AVX2 build holds its
// own) and into the scalar road, which runs inside the driver's loop; the
// helpers of the compiler into each arithmetic instruction.
#if defined(__GNUC__)
#define STACKRUN_INLINED [[gnu::always_inline]] inline
#define STACKRUN_INLINED_LAMBDA __attribute__((always_inline))
#else
#define STACKRUN_INLINED inline
#define STACKRUN_INLINED_LAMBDA
#endif

// Before a loop whose stores never alias its loads, which the vectoriser
// cannot see for itself (the runner's steps: see emit in compiler.cpp).
// Not for clang, whose pragma for it also demands the vectorising and
// warns where its fuzzing builds do not vectorise.
#if defined(__clang__)
#define STACKRUN_LOOP_NO_ALIAS
#elif defined(__GNUC__)
#define STACKRUN_LOOP_NO_ALIAS _Pragma("GCC ivdep")
#else
#define STACKRUN_LOOP_NO_ALIAS
#endif

namespace stackrun {

// --- The instruction set. ------------------------------------------------

// The commands, in dispatch order; NOP stands for every other word. The
// public opcode is the same type, so its numbers are the table's rows.
using op = opcode;

struct op_info {
  op code;
  std::string_view name;  // the command word; empty for NOP
  std::uint8_t takes;     // values it needs on the stack; fewer is an underflow
  std::string_view does;  // what it does, for people
};

// One row per command, in the order of `op`. Everything else about a
// command follows from its row or from its case in a switch.
inline constexpr std::array<op_info, 11> ops{{
    {op::NUM, "NUM", 0, "push the operand; an operand outside the range pushes nothing"},
    {op::POP, "POP", 1, "drop the top value"},
    {op::INV, "INV", 1, "negate the top value (the range is symmetric: never fails)"},
    {op::DUP, "DUP", 1, "push a copy of the top value"},
    {op::SWP, "SWP", 2, "exchange the top two values"},
    {op::ADD, "ADD", 2, "a + b, where b was on top; value error outside the range"},
    {op::SUB, "SUB", 2, "a - b; value error outside the range"},
    {op::MUL, "MUL", 2, "a * b, exact; value error outside the range"},
    {op::DIV, "DIV", 2, "a / b, truncated toward zero; value error when b is 0"},
    {op::MOD, "MOD", 2, "a - b * (a / b): zero or the sign of a; value error when b is 0"},
    {op::NOP, "", 0, "any other word: does nothing"},
}};

constexpr const op_info& info(op o) noexcept { return ops[static_cast<std::size_t>(o)]; }

namespace detail {
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (static_cast<std::size_t>(ops[i].code) != i) return false;
  return ops.back().code == op::NOP && ops.back().name.empty();
}
constexpr bool names_distinct() {
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    if (ops[i].name.size() != 3) return false;  // the word hash below reads three letters
    for (std::size_t j = 0; j < i; ++j)
      if (ops[i].name == ops[j].name) return false;
  }
  return true;
}
// The compiler pops the operands of a command before the switch on it.
constexpr bool arithmetic_takes_two() {
  for (op o : {op::SWP, op::ADD, op::SUB, op::MUL, op::DIV, op::MOD})
    if (info(o).takes != 2) return false;
  return true;
}
}  // namespace detail
static_assert(detail::table_in_order(), "one row per op, in the order of op, NOP last and nameless");
static_assert(detail::names_distinct(), "command words are distinct and three letters long");
static_assert(detail::arithmetic_takes_two(), "SWP and the arithmetic take two values");
static_assert(info(op::NUM).takes == 0 && info(op::NOP).takes == 0, "NUM and other words never underflow");

// White space, which separates the words of program text and of the input.
using grammar::blank;

namespace detail {
// A three-byte word as one number, its first byte lowest.
constexpr std::uint32_t key3(std::string_view w) noexcept {
  return static_cast<unsigned char>(w[0]) | static_cast<unsigned char>(w[1]) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(w[2])) << 16;
}
// Every command word has three letters (asserted above); multiplied by this
// factor, their keys fall into distinct slots of a table of 16 (searched at
// compile time, from the golden ratio: bits well mixed).
inline constexpr std::uint32_t slot_factor = [] {
  for (std::uint32_t m = 0x9E3779B1;; m += 2) {
    unsigned used = 0;
    bool distinct = true;
    for (const op_info& i : ops) {
      if (i.code == op::NOP) continue;
      const unsigned bit = 1u << ((key3(i.name) * m) >> 28);
      distinct = distinct && (used & bit) == 0;
      used |= bit;
    }
    if (distinct) return m;
  }
}();
constexpr std::size_t slot(std::uint32_t key) noexcept { return (key * slot_factor) >> 28; }
struct slot_entry {
  std::uint32_t key = 0;
  op o = op::NOP;
};
// The tables that the readers of words consult, in one object: position-
// independent code reaches a table through a register that holds its
// address, and the loop that reads short programs has few to spare
// (callgrind: 10 instructions fewer a block of a small program).
struct word_tables {
  std::array<slot_entry, 16> slots;  // the command words, by slot()
  std::array<bool, 256> blank;       // blank(), by byte
};
inline constexpr word_tables tables = [] {
  word_tables t{};
  // An empty slot holds the key of a command, whose own slot is another:
  // no key is found in it, so a key found names a command.
  for (slot_entry& e : t.slots) e.key = key3(ops[0].name);
  for (const op_info& i : ops)
    if (i.code != op::NOP) t.slots[slot(key3(i.name))] = {key3(i.name), i.code};
  for (int c = 0; c < 256; ++c) t.blank[static_cast<std::size_t>(c)] = blank(static_cast<char>(c));
  return t;
}();
inline constexpr const std::array<slot_entry, 16>& slots = tables.slots;
constexpr bool empty_slots_unreachable() {
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slot(slots[i].key) != i && slots[i].o != op::NOP) return false;
  return slots[slot(key3(ops[0].name))].o == ops[0].code;
}
static_assert(empty_slots_unreachable(), "a key found in its slot names a command");
}  // namespace detail

// Whether a 32-bit key (detail::key3 of a three-byte word, or any other
// number) names a command, and which: one multiply, one lookup, one compare.
constexpr bool find3(std::uint32_t key, op& o) noexcept {
  const detail::slot_entry& e = detail::slots[detail::slot(key)];
  o = e.o;
  return e.key == key;
}

// The command that a three-byte word names, given as detail::key3 of it
// (exact, case-sensitive), or NOP.
constexpr op decode3(std::uint32_t key) noexcept {
  op o = op::NOP;
  return find3(key, o) ? o : op::NOP;
}

// The command a word names (exact, case-sensitive), or NOP.
constexpr op decode(std::string_view word) noexcept {
  return word.size() == 3 ? decode3(detail::key3(word)) : op::NOP;
}

// How an outcome kind reads in listings and test reports.
constexpr std::string_view kind_name(kind k) noexcept {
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

// --- Arithmetic rules, shared by constant folding and the run loop. -------

// Two values sum to at most 2e9 in magnitude: no wrap in 64 bits.
constexpr std::int64_t sum(value a, value b) noexcept { return std::int64_t{a} + b; }
constexpr std::int64_t difference(value a, value b) noexcept { return std::int64_t{a} - b; }
// The exact product reaches 1e18: formed in 64 bits, never wrapped before the test.
constexpr std::int64_t product(value a, value b) noexcept { return std::int64_t{a} * b; }

// The divisor rule of DIV and MOD: a zero divisor is a value error, and it
// is their only failure. Their results cannot leave the range, since
// |a / b| <= |a| and |a % b| <= |a| and the range is symmetric, so no range
// test follows a division anywhere.
constexpr bool divides(value b) noexcept { return b != 0; }

// Truncated quotient, divides(b). Exact through double: |a|,|b| <= 2^30
// keeps the rounding error below the 1/|b| gap to the next integer.
constexpr value quotient(value a, value b) noexcept {
  return static_cast<value>(static_cast<double>(a) / static_cast<double>(b));
}
// Remainder of the truncated quotient, divides(b): zero or the sign of a.
constexpr value remainder(value a, value b) noexcept { return a - b * quotient(a, b); }

// The largest |a| whose product with a constant k (k != 0) stays in the
// range: |a * k| <= limit exactly when |a| <= limit / |k|, since both are
// whole numbers. A product by a constant is then tested on its operand,
// before it is formed.
constexpr value product_bound(value k) noexcept { return value_limit / (k < 0 ? -k : k); }
// The bound of a square (DUP MUL): the largest a with a * a in the range.
inline constexpr value square_bound = [] {
  value a = 0;
  while (in_range(product(a + 1, a + 1))) ++a;
  return a;
}();
static_assert(in_range(product(product_bound(7), 7)) && !in_range(product(product_bound(7) + 1, 7)) &&
                  in_range(product(product_bound(-2), -2)) && !in_range(product(product_bound(-2) + 1, -2)) &&
                  in_range(product(product_bound(value_limit), value_limit)) &&
                  !in_range(product(product_bound(value_limit) + 1, value_limit)),
              "product_bound is the last operand whose product stays in the range");
static_assert(square_bound == 31622, "31622^2 < 1e9 < 31623^2");

// --- Runs of sums and products by constants, as one step. ---------------
// The lane plan (make_plan) makes a run of steps by constants on one value,
// x + k1, then * k2, ..., each read by the next alone, into one step: its
// result is x * k + c, and its lanes fail where x lies outside [lo, hi],
// the operands for which no step of the run leaves the range (each step's
// own rule, in_range of the sum and product_bound of the product, drawn
// back through the steps before it). Over those operands every result of
// the run lies in the range, so the low 32 bits of x * k + c are all of
// it. Any failure of a run is a value error, as any of its steps' is.
struct affine_run {
  std::int64_t k = 1;
  std::int64_t c = 0;
  std::int64_t lo = -value_limit;
  std::int64_t hi = value_limit;
};
namespace detail {
constexpr std::int64_t floor_quotient(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return q * b != a && (a < 0) != (b < 0) ? q - 1 : q;
}
constexpr std::int64_t ceil_quotient(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return q * b != a && (a < 0) == (b < 0) ? q + 1 : q;
}
// The operands of r whose result x * r.k + r.c lies in [from, to] (r.k != 0).
constexpr affine_run narrowed(affine_run r, std::int64_t from, std::int64_t to) noexcept {
  const std::int64_t a = r.k > 0 ? ceil_quotient(from - r.c, r.k) : ceil_quotient(to - r.c, r.k);
  const std::int64_t b = r.k > 0 ? floor_quotient(to - r.c, r.k) : floor_quotient(from - r.c, r.k);
  r.lo = std::max(r.lo, a);
  r.hi = std::min(r.hi, b);
  return r;
}
}  // namespace detail
// The run, then + b: its result is to stay in the range.
constexpr affine_run then_add(affine_run r, value b) noexcept {
  r.c += b;
  return detail::narrowed(r, -value_limit, value_limit);
}
// The run, then * b (b != 0): its result before is to stay within product_bound(b).
constexpr affine_run then_multiply(affine_run r, value b) noexcept {
  const value bound = product_bound(b);
  r = detail::narrowed(r, -bound, bound);
  r.k *= b;
  r.c *= b;
  return r;
}
// Whether the run is one step of the plan: some operand runs it (else its
// steps stay, as each fails every lane), and its factors fit 32 bits with
// room for the next step's (whose products then stay within 64 bits).
constexpr bool one_step(const affine_run& r) noexcept {
  return r.lo <= r.hi && r.k >= -value_limit && r.k <= value_limit && r.c >= -2 * std::int64_t{value_limit} &&
         r.c <= 2 * std::int64_t{value_limit};
}
// A lane plan's test of an operand (see lane_step): a + low, taken
// unsigned, at most span. For a in the range, and an interval [lo, hi]
// within it given as low = -lo and span = hi - lo, that is lo <= a <= hi:
// a - lo lies within 2^31 of 0, and a negative one is above span unsigned.
constexpr bool within(value a, value low, value span) noexcept {
  return static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(low) <= static_cast<std::uint32_t>(span);
}
// x * k + c in 32 bits, wrapped: the run's result over its operands.
constexpr value wrapped_run(value x, std::uint32_t k, std::uint32_t c) noexcept {
  return static_cast<value>(static_cast<std::uint32_t>(x) * k + c);
}
namespace detail {
// Each single step as a run is its own rule: the operands of a sum by b
// are those whose sum is in the range, of a product those within
// product_bound, and within() tests them; two runs in a row are the two
// steps.
constexpr bool runs_agree() noexcept {
  constexpr value ks[] = {1, -1, 2, -2, 7, 3163, -31622, 999999999, value_limit, -value_limit};
  constexpr value xs[] = {0,          1,         -1,        2,         142857142,   142857143,
                          499999999,  500000000, 500000001, 999999999, value_limit, -value_limit,
                          -500000001, 31622,     31623};
  for (const value k : ks) {
    const affine_run s = then_add({}, k);
    const affine_run m = then_multiply({}, k);
    for (const value x : xs)
      for (const value sx : {x, -x}) {
        const auto in = [sx](const affine_run& r) {
          return within(sx, static_cast<value>(-r.lo), static_cast<value>(r.hi - r.lo));
        };
        if (in(s) != in_range(sum(sx, k)) ||
            (in(s) && wrapped_run(sx, 1, static_cast<std::uint32_t>(k)) != sx + k))
          return false;
        if (in(m) != in_range(product(sx, k)) ||
            (in(m) && wrapped_run(sx, static_cast<std::uint32_t>(k), 0) != product(sx, k)))
          return false;
        for (const value j : ks) {
          const affine_run both = then_multiply(then_add({}, k), j);
          const bool steps = in_range(sum(sx, k)) && in_range(product(sx + k, j));
          if (in(both) != steps) return false;
          if (steps && wrapped_run(sx, static_cast<std::uint32_t>(both.k),
                                   static_cast<std::uint32_t>(both.c)) != product(sx + k, j))
            return false;
        }
      }
  }
  return true;
}
}  // namespace detail
static_assert(detail::runs_agree(), "a run of steps by constants tests and forms what its steps do");

// The arithmetic of one instruction on two known values; nullopt is a
// value error. NUM and the stack commands have no arithmetic.
constexpr std::optional<value> apply(op o, value a, value b) noexcept {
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
      if (!divides(b)) return std::nullopt;
      return quotient(a, b);
    case op::MOD:
      if (!divides(b)) return std::nullopt;
      return remainder(a, b);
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

// The edges of each arithmetic rule, for the fast roads' own forms of the
// rules: sums and products just inside and just outside the range,
// products that double holds exactly and ones it rounds (94906267^2 lies
// just past 2^53), zero divisors among divisors that are not, quotients
// and remainders of every sign. The rows (app/rows.hpp) are checked on
// them at compile time, and every road by the tests.
struct arithmetic_edge {
  op o;
  value a, b;
};
inline constexpr arithmetic_edge arithmetic_edges[] = {
    {op::ADD, 1000000000, 0},
    {op::ADD, 1000000000, 1},
    {op::ADD, 500000000, 500000000},
    {op::ADD, 500000000, 500000001},
    {op::ADD, -1000000000, -1},
    {op::ADD, -1000000000, 1000000000},
    {op::ADD, -1000000000, -1000000000},
    {op::SUB, -1000000000, 1},
    {op::SUB, 1000000000, -1},
    {op::SUB, 0, 1000000000},
    {op::SUB, -1000000000, 1000000000},
    {op::SUB, 999999999, -1},
    {op::MUL, 1000000000, 1},
    {op::MUL, -1000000000, 1},
    {op::MUL, 1000000000, -1},
    {op::MUL, 31622, 31622},
    {op::MUL, 31623, 31623},
    {op::MUL, -31623, 31623},
    {op::MUL, 40000, 25000},
    {op::MUL, 40000, 25001},
    {op::MUL, -40000, 25000},
    {op::MUL, 2, 500000000},
    {op::MUL, 2, 500000001},
    {op::MUL, -2, -500000000},
    {op::MUL, 3, 333333333},
    {op::MUL, 3, 333333334},
    {op::MUL, 1000000000, 1000000000},
    {op::MUL, -1000000000, 1000000000},
    {op::MUL, 999999999, 999999999},
    {op::MUL, 94906267, 94906267},
    {op::MUL, 0, -1000000000},
    {op::DIV, 7, 0},
    {op::DIV, 0, 0},
    {op::DIV, -1000000000, -1},
    {op::DIV, 7, -2},
    {op::DIV, -7, 2},
    {op::DIV, 1000000000, 3},
    {op::DIV, 999999999, 1000000000},
    {op::DIV, -999999999, 999999999},
    {op::MOD, 7, 0},
    {op::MOD, -7, 2},
    {op::MOD, 7, -2},
    {op::MOD, -1000000000, 7},
    {op::MOD, 1000000000, -1000000000},
    {op::MOD, 999999999, 1000000000},
    {op::MOD, -1, 1000000000},
};

// --- Slot references. ----------------------------------------------------
// A stack slot at compile time is a constant (bit 0 set, the value above
// it) or a register, possibly negated (bit 1), the register number above
// bit 2. Every constant lies in the range, so 31 bits hold it.

using ref = std::uint32_t;
// Register numbers that a slot reference can hold.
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
  square,  // d = a * a (the lane plan's form of DUP MUL; see make_plan)
};

// n objects of a trivial type T, left uninitialised, as
// std::make_unique_for_overwrite makes them: libc++ before clang 15
// (Emscripten's, for the playground) lacks it, and a plain new[] of a
// trivial type does the same.
template <class T>
std::unique_ptr<T[]> make_uninitialised(std::size_t n) {
  static_assert(std::is_trivially_default_constructible_v<T>);
#if defined(__cpp_lib_smart_ptr_for_overwrite)
  return std::make_unique_for_overwrite<T[]>(n);
#else
  return std::unique_ptr<T[]>(new T[n]);  // NOLINT(cppcoreguidelines-owning-memory)
#endif
}

struct instr {
  step s;
  std::uint32_t d;  // destination register
  std::uint32_t a;  // register, or the immediate k of the _ir forms
  std::uint32_t b;  // register, or the immediate k of the _ri forms
};

// The steps of a program, appended and read in order. They live in segments
// that never move, the first small (a program of a few steps takes a few
// hundred bytes) and each next one twice as large up to 4,096 steps: a
// program of hundreds of millions of steps never needs twice its size at
// once, as a vector's growth would, and appending is one compare and one
// store (a deque's costs a call; callgrind: 24 instructions a step).
class step_list {
 public:
  step_list() = default;
  step_list(const step_list& other) { *this = other; }
  step_list(step_list&& other) noexcept { *this = std::move(other); }
  step_list& operator=(const step_list& other) {
    if (this == &other) return *this;
    clear();
    for (const instr& s : other) push_back(s);
    return *this;
  }
  step_list& operator=(step_list&& other) noexcept {
    segments_ = std::move(other.segments_);
    current_ = other.current_;
    end_ = other.end_;
    limit_ = other.limit_;
    other.segments_.clear();
    other.current_ = 0;
    other.end_ = other.limit_ = nullptr;
    return *this;
  }
  ~step_list() = default;

  STACKRUN_INLINED void push_back(const instr& s) {
    if (end_ == limit_) [[unlikely]]
      next_segment();
    *end_++ = s;
  }
  // Empties the list; the segments of its first `keep` steps stay for reuse.
  STACKRUN_INLINED void clear(std::size_t keep = std::size_t{1} << 16) {
    if (segments_.size() <= 1) {
      current_ = 0;
      end_ = segments_.empty() ? nullptr : segments_[0].get();
      return;
    }
    shrink(keep);
  }
  // The segments in order, for plain loops over the steps of each:
  // for (k < segments()) for (const instr& s : segment(k)).
  [[nodiscard]] std::size_t segments() const noexcept { return end_ == nullptr ? 0 : current_ + 1; }
  [[nodiscard]] std::span<const instr> segment(std::size_t k) const noexcept {
    const instr* at = segments_[k].get();
    return {at, k == current_ ? end_ : at + capacity(k)};
  }
  [[gnu::noinline]] void shrink(std::size_t keep) {
    std::size_t k = 0;
    for (std::size_t held = 0; k < segments_.size() && held < keep; ++k) held += capacity(k);
    segments_.resize(k);
    current_ = 0;
    end_ = segments_.empty() ? nullptr : segments_[0].get();
    limit_ = segments_.empty() ? nullptr : end_ + capacity(0);
  }
  [[nodiscard]] std::size_t size() const noexcept {
    std::size_t n = 0;
    for (std::size_t k = 0; k < current_; ++k) n += capacity(k);
    return end_ == nullptr ? 0 : n + static_cast<std::size_t>(end_ - segments_[current_].get());
  }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }

  class iterator {
   public:
    const instr& operator*() const noexcept { return *at_; }
    iterator& operator++() noexcept {
      if (++at_ == stop_ && segment_ < list_->current_) enter(segment_ + 1);
      return *this;
    }
    bool operator==(const iterator& other) const noexcept { return at_ == other.at_; }

   private:
    friend class step_list;
    void enter(std::size_t k) noexcept {
      segment_ = k;
      at_ = list_->segments_[k].get();
      stop_ = k == list_->current_ ? list_->end_ : at_ + capacity(k);
    }
    const step_list* list_ = nullptr;
    std::size_t segment_ = 0;
    const instr* at_ = nullptr;
    const instr* stop_ = nullptr;
  };
  [[nodiscard]] iterator begin() const noexcept {
    iterator i;
    i.list_ = this;
    if (end_ == nullptr) return i;
    i.enter(0);
    return i;
  }
  [[nodiscard]] iterator end() const noexcept {
    iterator i;
    i.list_ = this;
    i.at_ = end_;
    return i;
  }

 private:
  static constexpr std::size_t capacity(std::size_t k) noexcept {
    return std::size_t{16} << std::min<std::size_t>(k, 8);
  }
  // Steps are written before they are read: no zeroing.
  [[gnu::noinline]] void next_segment() {
    const std::size_t k = end_ == nullptr ? 0 : current_ + 1;
    if (k == segments_.size()) segments_.push_back(make_uninitialised<instr>(capacity(k)));
    current_ = k;
    end_ = segments_[k].get();
    limit_ = end_ + capacity(k);
  }
  std::vector<std::unique_ptr<instr[]>> segments_;
  std::size_t current_ = 0;  // the segment that end_ is in
  instr* end_ = nullptr;
  instr* limit_ = nullptr;
};

namespace detail {
// A step of the lane plan: a step of the code, or a run of sums and
// products by constants made one (affine_run). A sum by a constant
// (add_ri: d = a + b), a product by one (mul_ri: d = a * b + plus) and a
// square test their operand instead of their result: a lane fails where
// within(a, low, span) does not hold, the operands of its run, or those
// of a square (square_bound).
struct lane_step {
  step s;
  std::uint32_t d;
  std::uint32_t a;
  std::uint32_t b;
  value low = 0;
  value span = 0;
  value plus = 0;
  friend bool operator==(const lane_step&, const lane_step&) = default;
};

// The compiled form for many cases (make_plan in compiler.cpp): only the
// steps that can change an outcome, in one span, with how a run ends.
// Small plans, most of a search's, are held inline: running one reads no
// memory beside the program's own.
// Its first 128 bytes (the two lines that evaluate asks for ahead) hold
// how it ends and its first three steps.
struct plan {
  static constexpr std::size_t inline_steps = 5;
  std::uint32_t count = 0;
  std::uint32_t registers = 1;
  kind end_kind = kind::depth_error;
  bool made = false;  // by make_plan; code that the driver compiles has none
  // Two registers, and every step reads only the one it does not write:
  // the vector roads keep such a plan's registers in their own (a search's
  // most, nine in ten of gp_bench's).
  bool pair = false;
  ref answer = 0;  // 0 unless the end kind is result
  std::array<lane_step, inline_steps> near{};
  std::vector<lane_step> far;  // the steps of a longer plan
  // The steps that can fail, whatever the end kind; none for a value_error
  // end kind, which every run ends in.
  [[nodiscard]] std::span<const lane_step> steps() const noexcept {
    return {count <= inline_steps ? near.data() : far.data(), count};
  }
};

struct code {
  plan lanes;       // for the library's runs: see make_plan
  step_list steps;  // the arithmetic, in program order
  // result: a run ends in a result unless a step fails. Any other kind is
  // what every run ends in when no step before the failing point fails.
  kind end_kind = kind::depth_error;
  ref answer = 0;               // where the result is left
  std::uint32_t registers = 1;  // register 0 holds the input value
};
// What a program holds: its code and the instructions it was compiled from. `words` holds the
// words as written, one after the other, and `ends` where each stops;
// both stay empty where every word is its command's name (or "NOP").
// A body starts a cache line, so that its plan's first two lines (the two
// that evaluate asks for ahead) hold how it ends and its first four steps:
// at any other start, a plan of a few steps took a third line, not asked
// for (callgrind's simulated cache, 10,000 programs at 100 cases: 45,211
// read misses a call, 41,568 aligned).
struct alignas(64) body {
  code c;
  std::vector<opcode> ops;
  std::vector<std::int64_t> operands;
  std::string words;
  std::vector<std::uint32_t> ends;
};
}  // namespace detail
using detail::body;
using detail::code;
using detail::lane_step;
using detail::plan;

// The hash of code, over everything that a run reads: its lane plan.
std::uint64_t hash_of(const code& c) noexcept;
// Whether two codes run alike on every input: the same plan.
bool same_code(const code& a, const code& b) noexcept;

// The body inside a program (the empty program's for a default one), its
// code, the hash of its code, and a program around a body. Inline: a
// call visits every program's body (in a population's order and for
// each copy), and an out-of-line call was 3% of evaluate at 100 cases.
const body& empty_body() noexcept;
inline const body& detail::body_of(const program& p) noexcept { return p.body_ ? *p.body_ : empty_body(); }
using detail::body_of;
// The hash of the empty program's code.
std::uint64_t empty_hash() noexcept;
// The hash of a program's code, which it keeps beside it.
inline std::uint64_t detail::hash_of(const program& p) noexcept { return p.body_ ? p.hash_ : empty_hash(); }
using detail::hash_of;
// The shape of a plan: how its run ends and the kind of each step, folded
// into 32 bits. Programs of one shape take the same branches in the lane
// roads, one after another; 0 for a plan that runs no step, and for no
// other.
std::uint32_t shape_of(const plan& p) noexcept;
// A program's, which it keeps beside its hash.
inline std::uint32_t detail::shape_of(const program& p) noexcept { return p.shape_; }
using detail::make_program;
using detail::shape_of;
inline const code& code_of(const program& p) noexcept { return body_of(p).c; }

// The steps of c, one per line, and how a run ends.
std::string listing(const code& c);

// The lane plan of compiled code: its steps with those dropped that
// cannot fail and whose results cannot reach the end, DUP MUL made a
// square, and the bounds of products by constants.
plan make_plan(const code& c);
// The same into p, whose storage is reused: no allocation once p has held
// a plan as long (the filter's plan of each long batch).
void make_plan(const code& c, plan& p);

// compile(ops, operands)'s refusals: spans of different sizes, an opcode
// above NOP (std::invalid_argument naming the first bad index).
void check_arrays(std::span<const opcode> ops, std::span<const std::int64_t> operands);
// compile(ops, operands) of spans that check_arrays accepts.
program compile_checked(std::span<const opcode> ops, std::span<const std::int64_t> operands);

}  // namespace stackrun
