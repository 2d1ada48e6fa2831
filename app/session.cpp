#include "session.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "strict.hpp"

namespace stackrun::serial {

namespace {

// The lines of the first n answers, answer(i) the i-th. They go through
// one cursor for each bufferful, not one test for room per line.
template <class Answer>
STACKRUN_INLINED void write_lines(session& s, std::size_t n, Answer answer) {
  const std::size_t most = s.out.buf.size() / longest_line;
  for (std::size_t i = 0; i < n;) {
    const std::size_t stop = i + std::min(n - i, most);
    char* at = cursor(s.out, stop - i);
    for (; i < stop; ++i) {
      const outcome o = answer(i);
      at = o.kind == kind::result ? write_value(at, o.value) : write_error(at);
    }
    commit(s.out, at);
  }
}

// The first n values queued, run on the lane roads with the batch's plan
// into two planes, and their lines.
[[gnu::noinline]] void answer_planned(session& s, std::size_t n) {
  run_lanes(*s.planned, std::span<const value>(s.values.data(), n), std::span<value>(s.results.data(), n),
            std::span<kind>(s.kinds.data(), n), s.work.rows);
  // Copies of the pointers: the lines' bytes could alias the vectors.
  value* const results = s.results.data();
  kind* const kinds = s.kinds.data();
  for (std::size_t j = 0; j < s.outside_count; ++j) {
    results[s.outside[j]] = 0;
    kinds[s.outside[j]] = kind::input_error;
  }
  s.outside_count = 0;
  const auto answer = [results, kinds](std::size_t i) { return outcome{kinds[i], results[i]}; };
  if (s.explain) {
    for (std::size_t i = 0; i < n; ++i) put(s, answer(i));
    return;
  }
  write_lines(s, n, answer);
}

// A token in a diagnostic.
std::string quoted(const token& t) { return strict::shown({t.head, t.kept}, t.length, t.printable); }

}  // namespace

void answer_pending(session& s) {
  const std::size_t n = s.pending;
  s.pending = 0;
  if (s.planned != nullptr) return answer_planned(s, n);
  run(*s.compiled, std::span<const value>(s.values.data(), n), std::span<outcome>(s.answers.data(), n),
      s.work);
  for (std::size_t j = 0; j < s.outside_count; ++j) s.answers[s.outside[j]] = {kind::input_error, 0};
  s.outside_count = 0;
  if (s.explain) {
    for (std::size_t i = 0; i < n; ++i) put(s, s.answers[i]);
    return;
  }
  // A copy of the pointer: the lines' bytes could alias the vector.
  const outcome* const answers = s.answers.data();
  write_lines(s, n, [answers](std::size_t i) { return answers[i]; });
}

void before_read(void* ctx) {
  auto& s = *static_cast<session*>(ctx);
  if (s.pending > 0) answer_pending(s);
  flush(s.out);
}

report write_report(const session& s) { return write_failure(s.out.error); }

std::string spot(position at) {
  return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

std::string where(position at) {
  if (at.line == 0) return "at end of input";
  return "at " + spot(at);
}

report broken(session& s, const std::string& what, position at) {
  if (s.in.error == file_shrank) return shrank_report();
  if (s.in.error != 0)
    return {ending::read_failed, std::string("cannot read input: ") + std::strerror(s.in.error)};
  return {ending::bad_input, what + ", " + where(at)};
}

report misplaced(session& s, const char* what, const std::string& context) {
  const position at = number_position(s.in);
  return broken(s, std::string(what) + ": " + quoted(finish_number(s.in)) + context, at);
}

std::string nothing_more() { return {}; }

std::string program_context(const session& s) {
  return " (the program begins at " + spot(position_of(s.in, s.in.program)) + ")";
}

report not_an_instruction(session& s, const word& w) {
  const position at = word_position(s.in);
  const token t = finish_word(s.in);
  const strict::stray why = strict::stray_word(w.view(), t.length);
  if (!strict::quotes_word(why)) return broken(s, std::string(strict::what(why)), at);
  return broken(s, std::string(strict::what(why)) + ": " + quoted(t), at);
}

}  // namespace stackrun::serial
