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

// The word just read, as written. A word that crossed two reads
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

// Before the line of each value: "# input [x]", a line per word carried
// out as the trace makes it ("# index word [stack]", the failing word's
// kind after it), and "# end [stack] ERROR depth" for a run that ends with
// other than one value. Written as they come, so that memory stays at one
// stack however long the run.
bool run_traced(session& s, std::int64_t count, report& r, std::int64_t first) {
  const program p = compile(std::span<const instruction>(s.words));
  std::string line;
  std::string stack;  // the last step's, for the end of a depth error
  const bool read = read_values(s, count, first, r, [&](std::int64_t v) {
    if (!in_range(v)) {
      put_text(s.out, "# input outside the range ERROR input\n");
      put(s, {kind::input_error, 0});
      return;
    }
    const auto x = static_cast<value>(v);
    stack.clear();
    append_stack(stack, std::span<const value>(&x, 1));
    put_text(s.out, "# input" + stack + '\n');
    const outcome o = trace(p, v, [&](const trace_step& step) {
      stack.clear();
      append_stack(stack, step.stack);
      line = "# " + std::to_string(step.index) + ' ' + step.word + stack;
      line += failure_name(step.failure);
      line += '\n';
      put_text(s.out, line);
    });
    // An empty program leaves its input: a depth error has a last step.
    if (o.kind == kind::depth_error) put_text(s.out, "# end" + stack + " ERROR depth\n");
    put(s, o);
  });
  if (read) put_blank(s.out);
  return read;
}

}  // namespace stackrun::serial
