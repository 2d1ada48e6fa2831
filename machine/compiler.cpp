// DESIGN_NOTE
#include "compiler.hpp"

#include <new>
#include <optional>
#include <string>
#include <utility>

namespace stackrun {

namespace {

// --- Building. -----------------------------------------------------------

void settle(builder& b, kind fate) {
  b.out.fate = fate;
  b.settled = true;
}

void push(builder& b, ref r) {
  if (!is_constant(r)) ++b.uses[register_of(r)];
  b.stack.push_back(r);
}

void release(builder& b, ref r) {
  if (is_constant(r)) return;
  const std::uint32_t reg = register_of(r);
  if (--b.uses[reg] == 0) b.spare.push_back(reg);
}

ref pop(builder& b) {
  const ref r = b.stack.back();
  b.stack.pop_back();
  return r;
}

// Emits d = x s y into a fresh register and pushes it. The operands are
// released after d is taken, so d never aliases them and a step's lanes
// can be computed as independent vectors.
void emit(builder& b, step s, std::uint32_t x, std::uint32_t y, bool negated, ref rx, ref ry) {
  std::uint32_t d;
  if (!b.spare.empty()) {
    d = b.spare.back();
    b.spare.pop_back();
  } else {
    d = b.out.registers++;
    b.uses.push_back(0);
  }
  b.out.steps.push_back(instr{s, d, x, y});
  push(b, in_register(d, negated));
  release(b, rx);
  release(b, ry);
}

// Pushes a known result and drops the operands.
void replace(builder& b, ref result, ref rx, ref ry) {
  push(b, result);
  release(b, rx);
  release(b, ry);
}

std::uint32_t immediate(value k) noexcept { return static_cast<std::uint32_t>(k); }

// x + y where x is a register and y a constant or register. Negations move
// onto the result, where the symmetric range check gives the same verdict.
void add_terms(builder& b, ref x, ref y, ref rx, ref ry) {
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

void arithmetic(builder& b, op o) {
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

}  // namespace

void start(builder& b) {
  // Keep small buffers for the next block; give back what a long program took.
  constexpr std::size_t keep = std::size_t{1} << 16;
  if (b.out.steps.size() > keep) std::deque<instr>().swap(b.out.steps);
  b.out.steps.clear();
  b.out.fate = kind::depth_error;
  b.out.answer = 0;
  b.out.registers = 1;
  b.stack.clear();
  b.uses.clear();
  b.spare.clear();
  if (b.stack.capacity() > keep) std::vector<std::uint32_t>().swap(b.stack);
  if (b.uses.capacity() > keep) std::vector<std::uint32_t>().swap(b.uses);
  if (b.spare.capacity() > keep) std::vector<std::uint32_t>().swap(b.spare);

  b.settled = false;
  b.uses.push_back(0);
  push(b, in_register(0, false));
}

void add(builder& b, op o, std::int64_t operand) {
  if (b.settled) return;
  if (b.stack.size() < info(o).takes) return settle(b, kind::underflow);
  switch (o) {
    case op::NUM:
      if (in_range(operand)) push(b, constant(static_cast<value>(operand)));
      return;
    case op::POP:
      return release(b, pop(b));
    case op::INV:
      b.stack.back() = negate(b.stack.back());
      return;
    case op::DUP:
      return push(b, b.stack.back());
    case op::SWP:
      std::swap(b.stack.back(), b.stack[b.stack.size() - 2]);
      return;
    case op::ADD:
    case op::SUB:
    case op::MUL:
    case op::DIV:
    case op::MOD:
      // Registers come from live slots, so they stay below the stack size.
      // A slot names at most 2^30 of them; more live values than that
      // (gigabytes of them) count as running out of memory.
      if (b.out.registers >= register_limit) throw std::bad_alloc();
      return arithmetic(b, o);
    case op::NOP:
      return;
  }
}

const code& finish(builder& b) {
  if (!b.settled) {
    if (b.stack.size() == 1) {
      b.out.fate = kind::result;
      b.out.answer = b.stack.back();
    } else {
      b.out.fate = kind::depth_error;
    }
    b.settled = true;
  }
  return b.out;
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

const char* fate_text(kind k) noexcept {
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
  if (c.fate == kind::result) {
    out += "result ";
    put_slot(out, c.answer);
  } else {
    out += "end in ";
    out += fate_text(c.fate);
  }
  out += '\n';
  return out;
}

}  // namespace stackrun
