#include "traced.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "general.hpp"

namespace stackrun::serial {

namespace {

// Text of any length into the output, a buffer at a time.
void put_text(output& out, std::string_view text) {
  while (!text.empty()) {
    if (out.at == out.stop) flush(out);
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(out.stop - out.at));
    std::memcpy(out.at, text.data(), n);
    commit(out, out.at + n);
    text.remove_prefix(n);
  }
}

void append_stack(std::string& line, std::span<const value> stack) {
  line += " [";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) line += ' ';
    line += std::to_string(stack[i]);
  }
  line += ']';
}

// A failure as --explain names it.
std::string_view failure_name(kind k) {
  switch (k) {
    case kind::underflow:
      return " ERROR underflow";
    case kind::value_error:
      return " ERROR value";
    case kind::depth_error:
      return " ERROR depth";
    case kind::input_error:
      return " ERROR input";
    case kind::result:
      break;
  }
  return "";
}

// "# input [x]", a line per word carried out ("# index word [stack]",
// the failing word's kind after it), and "# end [stack] ERROR depth" for
// a run that ends with other than one value.
void put_trace(output& out, const trace_result& t, std::int64_t input) {
  std::string lines;
  if (t.outcome.kind == kind::input_error) {
    lines = "# input outside the range ERROR input\n";
  } else {
    lines = "# input";
    const auto x = static_cast<value>(input);
    append_stack(lines, std::span<const value>(&x, 1));
    lines += '\n';
  }
  for (const trace_step& step : t.steps) {
    lines += "# " + std::to_string(step.index) + ' ' + step.word;
    append_stack(lines, step.stack);
    lines += failure_name(step.failure);
    lines += '\n';
  }
  // An empty program leaves its input: a depth error has a last step.
  if (t.outcome.kind == kind::depth_error && !t.steps.empty()) {
    lines += "# end";
    append_stack(lines, t.steps.back().stack);
    lines += " ERROR depth\n";
  }
  put_text(out, lines);
}

// The word just read, as written. A word that crossed two blocks of input
// is kept only as its first bytes, which then stand for it (words that
// long are no command).
std::string last_word(const input& in) {
  if (in.word_start != nullptr) return {in.word_start, in.pos};
  std::string w(in.spill.head, in.spill.kept);
  if (in.spill.length > in.spill.kept) w += "...";
  return w;
}

}  // namespace

bool read_traced_program(session& s, word& w, report& r) {
  s.words.clear();
  return read_program(s, w, r, [](session& t, op o, std::int64_t operand) {
    t.words.push_back({o == op::NOP ? last_word(t.in) : std::string(info(o).name), operand});
  });
}

void put_listing(session& s) {
  const std::string steps = listing(*s.compiled);
  std::string lines;
  for (std::size_t at = 0; at < steps.size();) {
    const std::size_t end = std::min(steps.find('\n', at), steps.size());
    lines += "# ";
    lines.append(steps, at, end - at);
    lines += '\n';
    at = end + 1;
  }
  put_text(s.out, lines);
}

bool run_traced(session& s, std::int64_t count, report& r, std::int64_t first) {
  const program p = compile(std::span<const instruction>(s.words));
  const bool read = read_values(s, count, first, r, [&s, &p](std::int64_t v) {
    const trace_result t = trace(p, v);
    put_trace(s.out, t, v);
    put(s, t.outcome);
  });
  if (read) put_blank(s.out);
  return read;
}

}  // namespace stackrun::serial
