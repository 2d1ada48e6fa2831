// The playground's side of the library: program text and inputs in, the
// answers, the listing, a trace and any syntax error out, as JSON for the
// page's script. Built with Emscripten (web/CMakeLists.txt); each answer
// line comes from the filter's own writer, so the page shows what
// `stackrun --explain` writes.
#if defined(__EMSCRIPTEN__)
#include <emscripten/emscripten.h>
#else
#define EMSCRIPTEN_KEEPALIVE  // read natively by clang-tidy
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <stackrun/stackrun.hpp>

#include "machine.hpp"
#include "output.hpp"

namespace {

using namespace stackrun;

// The last reply and answer lines, read by the page before its next call.
std::string reply;
std::string lines;  // apart from the reply: no quoting for the many lines

void quote(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  out += '"';
}

int append(void* ctx, const char* buf, std::size_t n) {
  static_cast<std::string*>(ctx)->append(buf, n);
  return 0;
}

// The inputs box, read as the filter reads values: white space between
// numbers, each an optional sign and digits that must take the whole token
// (outside the range is still a number). Kept with the scanner's slack
// after it, so that numbers are read in place.
class input_reader {
 public:
  explicit input_reader(std::string_view text) : text_(text) { text_.append(scan::slack, ' '); }
  // The next token: false at the end; ok false when it is not a number.
  bool next(std::string_view& token, std::size_t& at, bool& ok, std::int64_t& value) {
    const std::size_t end = text_.size() - scan::slack;
    while (at_ < end && blank(text_[at_])) ++at_;
    if (at_ == end) return false;
    at = at_;
    const scan::number n = scan::whole(text_.data() + at_);
    while (at_ < end && !blank(text_[at_])) ++at_;
    token = std::string_view(text_).substr(at, at_ - at);
    ok = n.ok && n.end == text_.data() + at_;
    value = n.value;
    return true;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The kinds as the page names them.
std::string_view kind_key(kind k) {
  switch (k) {
    case kind::result:
      return "result";
    case kind::underflow:
      return "underflow";
    case kind::value_error:
      return "value_error";
    case kind::depth_error:
      return "depth_error";
    case kind::input_error:
      return "input_error";
  }
  return "";
}

void error_field(std::string& out, const syntax_error& e) {
  out += R"("error":{"message":)";
  quote(out, e.what());
  out += R"(,"offset":)" + std::to_string(e.offset()) + "}";
}

}  // namespace

extern "C" {

// {"error": {message, offset} or null, "listing": text, "bad": {token,
//  offset} for the first input that is not a number, or null}; the answer
// lines are then playground_lines().
EMSCRIPTEN_KEEPALIVE const char* playground_answers(const char* program_text, const char* inputs_text) {
  reply = "{";
  try {
    const program p = compile(program_text);
    lines.clear();
    output out;
    open(out, sink{&lines, append}, std::size_t{1} << 16);
    std::string bad = "null";
    input_reader in(inputs_text);
    std::string_view token;
    std::size_t at = 0;
    bool ok = false;
    std::int64_t x = 0;
    std::vector<std::int64_t> values;
    while (in.next(token, at, ok, x)) {
      if (!ok) {
        bad = R"({"token":)";
        quote(bad, token);
        bad += R"(,"offset":)" + std::to_string(at) + "}";
        break;
      }
      values.push_back(x);
    }
    std::vector<outcome> outcomes(values.size());
    run(p, values, outcomes);
    for (const outcome o : outcomes) put_explained(out, o);
    flush(out);
    reply += R"("error":null,"listing":)";
    quote(reply, p.listing());
    reply += R"(,"bad":)" + bad;
  } catch (const syntax_error& e) {
    lines.clear();
    error_field(reply, e);
  }
  reply += "}";
  return reply.c_str();
}

// The answer lines of the last playground_answers, exactly as
// `stackrun --explain` writes them (empty after a syntax error).
EMSCRIPTEN_KEEPALIVE const char* playground_lines() { return lines.c_str(); }

// {"start": the input, "steps": [{index, word, stack, fault}], "line": the
//  answer line, "kind": the outcome's kind}, for the input token given
// (one that playground_answers read as a number).
EMSCRIPTEN_KEEPALIVE const char* playground_trace(const char* program_text, const char* input_text) {
  input_reader in(input_text);
  std::string_view token;
  std::size_t at = 0;
  bool ok = false;
  std::int64_t x = 0;
  in.next(token, at, ok, x);
  const trace_result t = trace(compile(program_text), x);
  reply = "{";
  if (t.outcome.kind != kind::input_error) reply += R"("start":)" + std::to_string(x) + ",";
  reply += R"("steps":[)";
  for (const trace_step& s : t.steps) {
    if (&s != t.steps.data()) reply += ',';
    reply += R"({"index":)" + std::to_string(s.index) + R"(,"word":)";
    quote(reply, s.word);
    reply += R"(,"stack":[)";
    for (std::size_t i = 0; i < s.stack.size(); ++i) reply += (i > 0 ? "," : "") + std::to_string(s.stack[i]);
    reply += R"(],"fault":)";
    reply += s.failure == kind::underflow     ? R"("underflow")"
             : s.failure == kind::value_error ? R"("value_error")"
                                              : "null";
    reply += '}';
  }
  std::string line;
  output out;
  open(out, sink{&line, append}, 0);  // one line
  put_explained(out, t.outcome);
  flush(out);
  line.pop_back();
  reply += R"(],"line":)";
  quote(reply, line);
  reply += R"(,"kind":")" + std::string(kind_key(t.outcome.kind)) + "\"}";
  return reply.c_str();
}

}  // extern "C"
