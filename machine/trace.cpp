// A run word by word, for people: the program's own instructions carried
// out one at a time on a plain stack, by the rules of code.hpp (the opcode
// table's counts, apply's arithmetic), never through the compiled code, so
// that tracing costs run and evaluate nothing. Its outcome is run's on
// every program, which the tests check on random programs.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "machine.hpp"

namespace stackrun {

namespace {

std::string instruction_text(const program& p, std::size_t i) {
  std::string text(p.word(i));
  if (p.ops()[i] == op::NUM) text += ' ' + std::to_string(p.operands()[i]);
  return text;
}

}  // namespace

outcome trace(const program& p, std::int64_t input, const std::function<void(const trace_step&)>& each) {
  if (!in_range(input)) return {kind::input_error, 0};
  // One step, filled anew for each word: memory stays at one stack.
  trace_step s;
  std::vector<value>& stack = s.stack;
  stack.assign(1, static_cast<value>(input));
  const std::span<const opcode> ops = p.ops();
  const std::span<const std::int64_t> operands = p.operands();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const op o = ops[i];
    s.index = i;
    s.word = instruction_text(p, i);
    // A failing word changes nothing: its step shows the stack it found.
    const auto fail = [&](kind k) {
      s.failure = k;
      each(s);
      return outcome{k, 0};
    };
    if (stack.size() < info(o).takes) return fail(kind::underflow);
    switch (o) {
      case op::NUM:
        if (in_range(operands[i])) stack.push_back(static_cast<value>(operands[i]));
        break;
      case op::POP:
        stack.pop_back();
        break;
      case op::INV:
        stack.back() = -stack.back();
        break;
      case op::DUP:
        stack.push_back(stack.back());
        break;
      case op::SWP:
        std::swap(stack[stack.size() - 1], stack[stack.size() - 2]);
        break;
      case op::ADD:
      case op::SUB:
      case op::MUL:
      case op::DIV:
      case op::MOD: {
        const std::optional<value> r = apply(o, stack[stack.size() - 2], stack.back());
        if (!r) return fail(kind::value_error);
        stack.pop_back();
        stack.back() = *r;
        break;
      }
      case op::NOP:
        break;
    }
    each(s);
  }
  return stack.size() == 1 ? outcome{kind::result, stack.back()} : outcome{kind::depth_error, 0};
}

trace_result trace(const program& p, std::int64_t input) {
  trace_result t;
  t.steps.reserve(p.size());
  t.outcome = trace(p, input, [&t](const trace_step& s) { t.steps.push_back(s); });
  return t;
}

}  // namespace stackrun
