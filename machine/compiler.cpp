// The compiler, and how compiled code looks.
//
// Compiling runs the program once on a stack of slot references instead of
// values. The depth before every instruction does not depend on the input
// value, so the whole stack discipline is settled here: POP, INV, DUP, SWP
// and NUM only move references and leave no step, and only arithmetic on
// at least one value that depends on the input becomes a step. A run then
// carries out nothing but the steps.
//
// Slot references (`ref`, code.hpp). A slot holds a constant (bit 0 set,
// the value above it) or a register, possibly negated (bit 1 set, the
// register number above bit 2). Register 0 holds the input. INV flips the
// negation bit, or negates a constant; the range is symmetric, so neither
// can fail. Negations travel with references and are folded into the step
// that consumes them ((-a) + b becomes b - a, (-a) * b becomes -(a * b), a
// truncated quotient keeps the sign rule of a product, a remainder takes
// the sign of a only), so no step negates. An arithmetic instruction on
// two constants folds into a constant; one that fails on them, like a
// division by a constant 0, fails every run. Identities leave no step: x * 1, x * -1, x / 1, x / -1 and x + 0
// become x or -x, and x * 0 and x % 1, x % -1 become the constant 0. One
// register twice (DUP SUB and the like) is what it computes: x - x is the
// constant 0, x + x the step x * 2, and x / x and x % x the constants 1
// and 0 after a step that fails where x is 0 (same_register).
//
// Register reuse. `uses` counts the slots that hold each register; when
// the count falls to 0 the register joins `spare`, and the next step takes
// its destination from there before a fresh one. A step's destination is
// taken before its operands are released, so a step never writes a
// register it reads: each step is a plain loop over independent lanes.
// Registers therefore number at most one more than the deepest stack, and
// a program of millions of instructions with a shallow stack needs few.
//
// End kind. The code keeps, beside its steps, how a run ends when no step
// fails: `result` with `answer`, the slot of the value left; `depth_error`
// when the end is reached with other than one slot; `underflow` when an
// instruction finds too few slots; `value_error` when an instruction fails
// whatever the input (arithmetic on constants that fails, or a divisor of
// constant 0). Underflow and value_error settle the compilation: later words add
// nothing, since no run gets past that point.
//
// Lanes (runner.cpp). A batch is run `lanes_for(code)` values at a time
// (at most 256, fewer when many registers would not stay near the
// first-level cache): register r of lane i is regs[r * lanes + i], so a
// step is a loop over a few contiguous arrays that the compiler
// vectorises. A lane whose step fails (a result outside the range, or a
// zero divisor) is marked in `failed`, and its register gets 0 (and a zero
// divisor is replaced by 1), so that later steps on it see only values in
// the range, never overflow and never divide by zero; what they compute
// there is thrown away.
//
// Which end decides. Every step stands before the point where the end kind is
// settled (nothing is emitted after it), so a failed step comes first in
// program order: a lane marked failed ends in value_error whatever the
// end kind. Otherwise the end kind decides: a result reads `answer` (a constant,
// or a register, negated if the reference says so), any other end kind is
// the outcome itself. An end kind of value_error means every run fails, and the
// runner answers it without running.
//
// Containers. The steps are a step_list (code.hpp): it grows in segments
// without moving what it holds, so a program of hundreds of millions of
// instructions never needs twice its size at once; steps are only read
// in order. The builder's stack, `uses` and `spare` are vectors that a
// driver keeps from one program to the next (nothing is allocated per
// program once they have grown; start() gives back what a very long one
// took). `failed` holds 32-bit flags, as wide as the values, so that the
// range test and its flag vectorise in the same lanes.
//
// A worked example: NUM 3 MUL NUM 1 ADD. The stack starts as [r0]. NUM 3
// gives [r0, 3]; MUL takes a register and a constant: the step
// r1 = r0 * 3 into a fresh register, then r0 is released and spare. NUM 1
// gives [r1, 1]; ADD takes r0 from spare: r0 = r1 + 1. One slot is left at
// the end, so the end kind is result in r0. Its listing:
//
//   r1 = r0 * 3
//   r0 = r1 + 1
//   result r0
//
// and a run on 14 leaves 43 in r0. A program that can never end in a
// result lists only its end: ADD gives "end in underflow", NUM 0 DIV
// "end in value error", NUM 7 "end in depth error".
#include "compiler.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace stackrun {

using namespace detail;

namespace {

// --- Building. -----------------------------------------------------------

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
STACKRUN_INLINED void emit_sum(builder& b, ref x, ref y, ref rx, ref ry) {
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

// An instruction on one register twice (DUP ADD, DUP SUB, DUP DIV, DUP
// MOD, either one negated): x + x is x * 2, which fails where the sum
// does; x - x is 0, which never fails; x / x is 1 and x % x is 0, which
// fail where x is 0, as 0 % x does (the step kept for that alone, its
// result unread). Answers that are constants fold with what follows.
// Returns false for a product, which the lane plan makes a square.
template <op O>
STACKRUN_INLINED bool same_register(builder& b, ref rx, ref ry) {
  const bool opposite = is_negated(rx) != is_negated(ry);
  if constexpr (O == op::ADD || O == op::SUB) {
    if ((O == op::SUB) != opposite) {
      replace(b, constant(0), rx, ry);
    } else {
      emit(b, step::mul_ri, register_of(rx), immediate(2), is_negated(rx), rx, ry);
    }
    return true;
  } else if constexpr (O == op::DIV || O == op::MOD) {
    emit(b, step::mod_ir, immediate(0), register_of(rx), false, rx, ry);
    release(b, pop(b));
    push(b, constant(O == op::MOD ? 0 : opposite ? -1 : 1));
    return true;
  } else {
    return false;
  }
}

}  // namespace

template <op O>
void arithmetic(builder& b) {
  constexpr op o = O;
  // Registers come from live slots, so they stay below the stack size. A
  // slot names at most 2^30 of them; more live values than that (gigabytes
  // of them) count as running out of memory.
  if (b.out.registers >= register_limit) throw std::bad_alloc();
  const ref ry = pop(b);  // the top: the right operand
  const ref rx = pop(b);
  // A constant divisor that the divisor rule rejects fails every run here;
  // past this point a constant divisor divides.
  if ((o == op::DIV || o == op::MOD) && is_constant(ry) && !divides(constant_of(ry)))
    return settle(b, kind::value_error);
  if (is_constant(rx) && is_constant(ry)) {
    const std::optional<value> r = apply(o, constant_of(rx), constant_of(ry));
    if (!r) return settle(b, kind::value_error);  // every run fails here
    return replace(b, constant(*r), rx, ry);
  }
  if (!is_constant(rx) && !is_constant(ry) && register_of(rx) == register_of(ry) &&
      same_register<O>(b, rx, ry))
    return;
  switch (o) {
    case op::ADD:
      return is_constant(rx) ? emit_sum(b, ry, rx, rx, ry) : emit_sum(b, rx, ry, rx, ry);
    case op::SUB:
      return is_constant(rx) ? emit_sum(b, negate(ry), rx, rx, ry) : emit_sum(b, rx, negate(ry), rx, ry);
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

template void arithmetic<op::ADD>(builder& b);
template void arithmetic<op::SUB>(builder& b);
template void arithmetic<op::MUL>(builder& b);
template void arithmetic<op::DIV>(builder& b);
template void arithmetic<op::MOD>(builder& b);

void grow(builder& b) { b.stack.resize(std::max<std::size_t>(16, 2 * b.stack.size())); }

void renew(builder& b) {
  b.out.steps.clear(keep_steps);
  constexpr std::size_t least = 16;
  if (b.stack.size() > keep_steps || b.stack.empty()) std::vector<ref>(least).swap(b.stack);
  if (b.uses.size() > keep_steps || b.uses.empty()) {
    std::vector<std::uint32_t>(least).swap(b.uses);
    std::vector<std::uint32_t>(least).swap(b.spare);
  }
}

const code& finish(builder& b) {
  if (!b.settled) {
    if (b.depth == 1) {
      b.out.end_kind = kind::result;
      b.out.answer = top(b);
    } else {
      b.out.end_kind = kind::depth_error;
    }
    b.settled = true;
  }
  return b.out;
}

// --- The lane plan. -------------------------------------------------------

namespace {

// Whether a step can fail on some input: every one can but a division or
// remainder by a constant, which divides (the divisor rule) and stays in
// the range.
constexpr bool can_fail(step s) noexcept {
  switch (s) {
    case step::div_ri:
    case step::mod_ri:
      return false;
    case step::add_rr:
    case step::sub_rr:
    case step::add_ri:
    case step::mul_rr:
    case step::mul_ri:
    case step::div_rr:
    case step::div_ir:
    case step::mod_rr:
    case step::mod_ir:
    case step::square:
      return true;
  }
  return true;
}

// Which of a step's operands are registers.
constexpr bool reads_a(step s) noexcept { return s != step::div_ir && s != step::mod_ir; }
constexpr bool reads_b(step s) noexcept {
  return s != step::add_ri && s != step::mul_ri && s != step::div_ri && s != step::mod_ri;
}

// What make_plan works in, kept by each thread from plan to plan: a plan
// is made for every program the library compiles and for every long batch
// of the filter, and allocating these each time cost more than the rest
// of making a small plan (callgrind: 1,170 instructions a plan, against
// 230 for a search-like program of 10 words).
struct kept_step {
  instr s;
  unsigned char reads;  // of its result, by the steps kept after it and the answer: 0, 1, or 2 for more
};
struct plan_room {
  std::vector<unsigned char> reads;  // per register: the reads of its value still to come, as above
  std::vector<kept_step> kept;       // the steps kept, the last first
  std::vector<std::uint32_t> name;   // per register of the code: the plan's register that holds its value
};

// The thread's room, kept from one plan to the next. Not inlined: in a
// shared object (the Python module) each look at a thread's own variable
// is a call, and inlined, the compiler makes that call again at each use.
[[gnu::noinline]] plan_room& thread_room() {
  thread_local plan_room room;
  return room;
}

constexpr bool by_constant(step s) noexcept { return s == step::add_ri || s == step::mul_ri; }

// A run of steps by constants being made one (affine_run): it reads the
// plan's register `from` and writes `to`, and its result is the code's
// register `value_of`, read `reads` times.
struct open_run {
  affine_run r;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t value_of = 0;
  unsigned char reads = 0;
};

lane_step step_of(const open_run& run) {
  lane_step l{};
  l.d = run.to;
  l.a = run.from;
  if (run.r.k == 1) {
    l.s = step::add_ri;
    l.b = static_cast<std::uint32_t>(static_cast<value>(run.r.c));
  } else {
    l.s = step::mul_ri;
    l.b = static_cast<std::uint32_t>(static_cast<value>(run.r.k));
    l.plus = static_cast<value>(run.r.c);
  }
  l.low = static_cast<value>(-run.r.lo);
  l.span = static_cast<value>(run.r.hi - run.r.lo);
  return l;
}

affine_run then(const affine_run& r, const instr& s) {
  return s.s == step::add_ri ? then_add(r, static_cast<value>(s.b))
                             : then_multiply(r, static_cast<value>(s.b));
}

}  // namespace

void make_plan(const code& c, plan& p) {
  plan_room& room = thread_room();
  p.made = true;
  p.end_kind = c.end_kind;
  p.answer = c.end_kind == kind::result ? c.answer : 0;
  p.registers = c.registers;
  p.count = 0;
  p.pair = false;
  p.near.fill({});
  p.far.clear();
  if (c.end_kind == kind::value_error) return;
  // Backwards: a step stays when its result is still to be read, or when
  // it can fail (a failure decides the outcome, whatever reads it). Each
  // kept step keeps how often its result is read.
  room.reads.assign(c.registers, 0);
  room.kept.clear();
  const auto read = [](unsigned char& n) { n = static_cast<unsigned char>(n < 2 ? n + 1 : 2); };
  if (c.end_kind == kind::result && !is_constant(c.answer)) read(room.reads[register_of(c.answer)]);
  for (std::size_t k = c.steps.segments(); k-- > 0;) {
    const std::span<const instr> segment = c.steps.segment(k);
    for (std::size_t i = segment.size(); i-- > 0;) {
      const instr& s = segment[i];
      const unsigned char reads = room.reads[s.d];
      if (reads == 0 && !can_fail(s.s)) continue;
      room.reads[s.d] = 0;
      if (reads_a(s.s)) read(room.reads[s.a]);
      if (reads_b(s.s)) read(room.reads[s.b]);
      room.kept.push_back({s, reads});
    }
  }
  // Forwards: a step by a constant that reads the result of a run of them,
  // which nothing else reads, joins the run. The run writes the register
  // its first step wrote (never the one it reads), and from there on that
  // register and the last step's swap names: the first step's result is
  // read by no one else, and the last step's register held nothing still
  // to be read, so every later step and the answer find what they did.
  room.name.resize(c.registers);
  for (std::uint32_t r = 0; r < c.registers; ++r) room.name[r] = r;
  std::vector<lane_step>& out = p.far;
  std::array<lane_step, plan::inline_steps>& near = p.near;
  std::size_t count = 0;
  const auto put = [&](const lane_step& l) {
    if (count < plan::inline_steps) {
      near[count] = l;
    } else {
      if (count == plan::inline_steps) out.assign(near.begin(), near.end());
      out.push_back(l);
    }
    ++count;
  };
  open_run run;
  bool open = false;
  for (std::size_t i = room.kept.size(); i-- > 0;) {
    const instr& s = room.kept[i].s;
    const unsigned char reads = room.kept[i].reads;
    if (by_constant(s.s)) {
      if (open && run.reads == 1 && s.a == run.value_of) {
        const affine_run longer = then(run.r, s);
        if (one_step(longer)) {
          run.r = longer;
          std::swap(room.name[run.value_of], room.name[s.d]);
          run.value_of = s.d;
          run.reads = reads;
          continue;
        }
      }
      if (open) put(step_of(run));
      run = {then({}, s), room.name[s.a], room.name[s.d], s.d, reads};
      open = true;
      continue;
    }
    if (open) put(step_of(run));
    open = false;
    lane_step l{s.s, room.name[s.d], reads_a(s.s) ? room.name[s.a] : s.a,
                reads_b(s.s) ? room.name[s.b] : s.b};
    if (s.s == step::mul_rr && s.a == s.b) {
      l.s = step::square;
      l.low = square_bound;
      l.span = 2 * square_bound;
    }
    put(l);
  }
  if (open) put(step_of(run));
  p.count = static_cast<std::uint32_t>(count);
  if (p.end_kind == kind::result && !is_constant(p.answer))
    p.answer = in_register(room.name[register_of(p.answer)], is_negated(p.answer));
  const std::span<const lane_step> steps = p.steps();
  p.pair = p.count > 0 && c.registers == 2 && std::all_of(steps.begin(), steps.end(), [](const lane_step& s) {
             return (!reads_a(s.s) || s.a == 1 - s.d) && (!reads_b(s.s) || s.b == 1 - s.d);
           });
  // What a huge program took goes back.
  if (room.kept.capacity() > keep_steps) room.kept = {};
  if (room.reads.capacity() > keep_steps) room.reads = {};
  if (room.name.capacity() > keep_steps) room.name = {};
}

plan make_plan(const code& c) {
  plan p;
  make_plan(c, p);
  return p;
}

// --- Listing. ------------------------------------------------------------

namespace {

// How a step reads: its operator and which operand is an immediate.
struct shape {
  const char* symbol;
  bool a_immediate;
  bool b_immediate;
};

constexpr shape shape_of(step s) noexcept {
  switch (s) {
    case step::add_rr:
      return {"+", false, false};
    case step::sub_rr:
      return {"-", false, false};
    case step::add_ri:
      return {"+", false, true};
    case step::mul_rr:
      return {"*", false, false};
    case step::mul_ri:
      return {"*", false, true};
    case step::div_rr:
      return {"/", false, false};
    case step::div_ri:
      return {"/", false, true};
    case step::div_ir:
      return {"/", true, false};
    case step::mod_rr:
      return {"%", false, false};
    case step::mod_ri:
      return {"%", false, true};
    case step::mod_ir:
      return {"%", true, false};
    case step::square:
      return {"*", false, false};
  }
  return {"?", false, false};
}

void put_register(std::string& out, std::uint32_t reg) {
  out += 'r';
  out += std::to_string(reg);
}

void put_operand(std::string& out, std::uint32_t bits, bool immediate) {
  if (immediate)
    out += std::to_string(static_cast<value>(bits));
  else
    put_register(out, bits);
}

void put_slot(std::string& out, ref r) {
  if (is_constant(r)) {
    out += std::to_string(constant_of(r));
    return;
  }
  if (is_negated(r)) out += '-';
  put_register(out, register_of(r));
}

}  // namespace

std::string listing(const code& c) {
  std::string out;
  for (const instr& in : c.steps) {
    const shape sh = shape_of(in.s);
    put_register(out, in.d);
    out += " = ";
    put_operand(out, in.a, sh.a_immediate);
    out += ' ';
    out += sh.symbol;
    out += ' ';
    put_operand(out, in.b, sh.b_immediate);
    out += '\n';
  }
  if (c.end_kind == kind::result) {
    out += "result ";
    put_slot(out, c.answer);
  } else {
    out += "end in ";
    out += kind_name(c.end_kind);
  }
  out += '\n';
  return out;
}

}  // namespace stackrun
