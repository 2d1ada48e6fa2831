// The compiler: program text or instructions, one at a time, into code.
// How the code looks is described at the top of compiler.cpp. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "code.hpp"

namespace stackrun {

// Compiles a program one instruction at a time, as it is read.
struct builder {
  code out;
  std::vector<ref> stack;  // the slots, bottom first: the first `depth`
  std::size_t depth = 0;
  std::vector<std::uint32_t> uses;   // per register: the slots that hold it
  std::vector<std::uint32_t> spare;  // registers no slot holds: the first `spares`
  std::size_t spares = 0;
  bool settled = false;  // the end kind is fixed: later words change nothing
};

// Buffers up to this size stay from one program to the next; start()
// gives back what a longer one took.
inline constexpr std::size_t keep_steps = std::size_t{1} << 16;
void renew(builder& b);
// Finishes the program; b.out holds the code until the next start.
const code& finish(builder& b);
// The arithmetic instructions, and room for one more slot: out of line.
// Each arithmetic instruction takes two slots and gives back one; one
// function per command, so that none tests which command it is.
template <op O>
void arithmetic(builder& b);
void grow(builder& b);

// The slots, registers and spares live in vectors kept at their size, with
// counts of what is in use: pushing never reallocates on the way, which
// keeps the moves of the stack free of the code that grows a vector. The
// moves are a few loads and stores each, inlined into the reader of every
// program; they are most instructions of small programs.
namespace detail {
inline void settle(builder& b, kind end_kind) {
  b.out.end_kind = end_kind;
  b.settled = true;
}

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

// Starts a program; inlined: it is a cost of every block.
inline void start(builder& b) {
  if (b.stack.size() - 1 >= keep_steps || b.uses.size() - 1 >= keep_steps) [[unlikely]]
    renew(b);
  b.out.steps.clear(keep_steps);  // a cheap test unless a long program came before
  b.out.end_kind = kind::depth_error;
  b.out.answer = 0;
  b.out.registers = 1;
  b.depth = 0;
  b.spares = 0;
  b.settled = false;
  b.uses[0] = 0;
  detail::push(b, in_register(0, false));
}

// Adds one instruction; `operand` is read for NUM only.
inline void add(builder& b, op o, std::int64_t operand = 0) {
  using namespace detail;
  if (b.settled) return;
  if (b.depth < info(o).takes) return settle(b, kind::underflow);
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
      return arithmetic<op::ADD>(b);
    case op::SUB:
      return arithmetic<op::SUB>(b);
    case op::MUL:
      return arithmetic<op::MUL>(b);
    case op::DIV:
      return arithmetic<op::DIV>(b);
    case op::MOD:
      return arithmetic<op::MOD>(b);
    case op::NOP:
      return;
  }
}

// add() for a command known only when it runs: one dispatch on it, each
// case a call with the command as a constant, so that add's own tests on
// it fold away.
STACKRUN_INLINED void add_command(builder& b, op o, std::int64_t operand) {
  switch (o) {
    case op::NUM:
      return add(b, op::NUM, operand);
    case op::POP:
      return add(b, op::POP);
    case op::INV:
      return add(b, op::INV);
    case op::DUP:
      return add(b, op::DUP);
    case op::SWP:
      return add(b, op::SWP);
    case op::ADD:
      return add(b, op::ADD);
    case op::SUB:
      return add(b, op::SUB);
    case op::MUL:
      return add(b, op::MUL);
    case op::DIV:
      return add(b, op::DIV);
    case op::MOD:
      return add(b, op::MOD);
    case op::NOP:
      return;
  }
}

}  // namespace stackrun
