// The road of one value: read_number reads it; run_batch checks it against
// the range and queues it; answer_pending runs the queued values together
// and writes their lines, in order, before the driver reads any further.
// A block of a few values that stands whole in the buffer takes the quick
// road instead (below): read in one pass, its program carried out on all
// its values as it is read, without compiling it.
//
// The batch mark of the rules needs no flag here: the depth before every
// instruction does not depend on the value, so compiling already knows
// whether a run can end in a result, and a batch that cannot is answered
// "ERROR" line by line without running (each value still read and checked).
// Only to name the kind of each failure (explain) is such a batch run.
//
// The strict checks stand where the rules already branch: on a word that
// is not a command, and on the byte after a number's digits.
#include "driver.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "clones.hpp"
#include "input.hpp"
#include "machine.hpp"
#include "output.hpp"
#include "pipeline.hpp"
#include "rows.hpp"

namespace stackrun {

struct shared_program::compiled {
  stackrun::code code;
  bool ok = false;
  report failed;  // when not ok
  std::int64_t steps = 0;
};

shared_program::shared_program(std::string program) : text(std::move(program)) {}

shared_program::~shared_program() = default;

std::int64_t steps_per_value(const shared_program& p, bool explain) noexcept {
  if (!p.done.load(std::memory_order_acquire)) return -1;
  const shared_program::compiled& c = *p.made;
  if (!c.ok || (c.code.fate != kind::result && !explain) || c.code.fate == kind::value_error) return 0;
  return c.steps;
}

namespace {

struct session {
  input in;
  output out;
  builder program;
  const code* compiled = nullptr;
  workspace work;
  // Values read but not yet answered: they are run together, and always
  // answered before the driver reads further.
  std::vector<value> values;
  // The lanes whose value lies outside the range (run as 0, answered as
  // such): a list, as they are rare, so that the common value costs no
  // mark and no test of one.
  std::vector<std::uint32_t> outside;
  std::size_t outside_count = 0;
  std::vector<outcome> answers;
  std::size_t pending = 0;
  bool explain = false;
  bool strict = false;
  // The end of the source is a cut between two values or two blocks (the
  // parallel road's pieces), and `left` values of the open batch are due.
  bool cut = false;
  std::int64_t left = 0;
};

// The line for one outcome; with explain, the kind of a failure named.
void put(session& s, outcome o) {
  if (o.kind == kind::result)
    put_value(s.out, o.value);
  else if (s.explain)
    put_explained(s.out, o);
  else
    put_error(s.out);
}

// The lines of the first n answers. They go through one cursor per stretch
// that the buffer holds, not one test for room per line.
void write_lines(session& s, std::size_t n) {
  // A copy of the pointer: the lines' bytes could alias the vector.
  const outcome* const answers = s.answers.data();
  const std::size_t most = s.out.buf.size() / longest_line;
  for (std::size_t i = 0; i < n;) {
    const std::size_t stop = i + std::min(n - i, most);
    char* at = cursor(s.out, stop - i);
    for (; i < stop; ++i) {
      const outcome o = answers[i];
      at = o.kind == kind::result ? write_value(at, o.value) : write_error(at);
    }
    commit(s.out, at);
  }
}

void answer_pending(session& s) {
  const std::size_t n = s.pending;
  s.pending = 0;
  run(*s.compiled, std::span<const value>(s.values.data(), n), std::span<outcome>(s.answers.data(), n),
      s.work);
  for (std::size_t j = 0; j < s.outside_count; ++j) s.answers[s.outside[j]] = {kind::input_error, 0};
  s.outside_count = 0;
  if (s.explain) {
    for (std::size_t i = 0; i < n; ++i) put(s, s.answers[i]);
    return;
  }
  write_lines(s, n);
}

void before_read(void* ctx) {
  auto& s = *static_cast<session*>(ctx);
  if (s.pending > 0) answer_pending(s);
  flush(s.out);
}

std::string spot(position at) {
  return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

std::string where(position at) {
  if (at.line == 0) return "at end of input";
  return "at " + spot(at);
}

report broken(session& s, const std::string& what, position at) {
  if (s.in.error != 0)
    return {ending::read_failed, std::string("cannot read input: ") + std::strerror(s.in.error)};
  return {ending::bad_input, what + ", " + where(at)};
}

// A token in a diagnostic: quoted when it is short printable ASCII,
// otherwise described, so that no input byte reaches a terminal.
std::string quoted(const token& t) {
  constexpr std::size_t longest = token::keep - 1;
  if (t.length > longest) return "a word of " + std::to_string(t.length) + " bytes";
  if (!t.printable) return "a word with bytes that are not printable";
  std::string q(1, '\'');
  q.append(t.head, t.kept);
  return q += '\'';
}

// What a number due may meet instead, in the words of the diagnostic.
struct due {
  const char* ended;  // the end of the input
  const char* other;  // a token that is not a number
  const char* glued;  // a number that runs into other bytes (strict)
};
constexpr due operand_due{"input ends after NUM", "NUM is not followed by a number",
                          "the number after NUM runs into other characters"};
constexpr due count_due{"input ends before a count", "the count is not a number",
                        "the count runs into other characters"};
constexpr due value_due{"input ends inside a batch", "a value is not a number",
                        "a value runs into other characters"};

// The token that stands where a number was due, quoted, at its place.
report misplaced(session& s, const char* what) {
  const position at = number_position(s.in);
  return broken(s, std::string(what) + ": " + quoted(finish_number(s.in)), at);
}

// What stood where a number was due, or the number that runs into other
// bytes (strict): the report, built out of the loops that read numbers.
template <class Context>
[[gnu::cold, gnu::noinline]] report not_a_number(session& s, const number& n, const due& d,
                                                 const Context& context) {
  if (n.got == number::ok) return misplaced(s, d.glued);
  if (n.got == number::ended) return broken(s, d.ended + context(), {});
  return misplaced(s, d.other);
}

// The number due, or a report of what stood there instead; `context()`
// says more about the end of the input. Inlined into every loop that reads
// numbers.
template <class Context>
inline bool read_number(session& s, number& n, const due& d, const Context& context, report& r) {
  n = next_number(s.in);
  if (n.got == number::ok && (!s.strict || !number_glued(s.in))) [[likely]]
    return true;
  r = not_a_number(s, n, d, context);
  return false;
}

std::string nothing_more() { return {}; }

std::string program_context(const session& s) {
  return " (the program begins at " + spot(position_of(s.in, s.in.program)) + ")";
}

bool write_failed(const session& s) { return s.out.error != 0; }

report write_report(const session& s) { return write_failure(s.out.error); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Why a word that is not a command has no place in a careful program.
report not_an_instruction(session& s, const word& w) {
  const position at = word_position(s.in);
  const token t = finish_word(s.in);
  const std::string_view head = w.view();
  if (head == "QUIT") return broken(s, "QUIT inside a program (is END missing?)", at);
  if (head.starts_with("\xEF\xBB\xBF")) return broken(s, "a byte order mark in a program", at);
  const std::size_t sign = head[0] == '-' || head[0] == '+' ? 1 : 0;
  if (head.size() > sign && is_digit(head[sign]))
    return broken(s, "a number where an instruction is due (is END missing?): " + quoted(t), at);
  std::string upper(head);
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (t.length == upper.size() && decode(upper) != op::NOP)
    return broken(s, "an instruction in the wrong case: " + quoted(t), at);
  return broken(s, "not an instruction: " + quoted(t), at);
}

// Reads the words of a program up to "END" into s.program, which start()
// began; `w` holds the next word. Inlined into the loop over blocks:
// called, it costs 60 instructions more per block (callgrind), its state
// saved and reloaded each time.
STACKRUN_INLINED bool read_commands(session& s, word& w, report& r) {
  const auto context = [&s] { return program_context(s); };
  for (;;) {
    const op o = w.len == 3 ? decode3(static_cast<std::uint32_t>(w.bits)) : op::NOP;
    if (o == op::NUM) {
      number n;
      if (!read_number(s, n, operand_due, context, r)) return false;
      add(s.program, op::NUM, n.value);
    } else if (o == op::NOP) {
      if (w.is("END")) {
        s.compiled = &finish(s.program);
        return true;
      }
      if (s.strict) {
        r = not_an_instruction(s, w);
        return false;
      }
      // otherwise a word that is no command does nothing
    } else {
      add_command(s.program, o, 0);
    }
    if (!next_word(s.in, w)) {
      r = broken(s, "input ends inside a program" + context(), {});
      return false;
    }
  }
}

// Reads a program up to "END" into s.program; `w` holds its first word.
STACKRUN_INLINED bool read_program(session& s, word& w, report& r) {
  start(s.program);
  return read_commands(s, w, r);
}

// Batches up to this size take the scalar road: each value is run as soon
// as it is read, with no queue and no vector loop to set up.
constexpr std::int64_t small_batch = 8;

// Reads the values of a batch of `count`, from the one after the `first`
// already read, and hands each to `answer`; false, with the report, when
// the input or the output fails, or at a cut. `bulk(left)` may take the
// next values on a road of its own first, up to `left` of them, and says
// how many it took; the rest are read here, one at a time.
constexpr auto one_at_a_time = [](std::int64_t /*left*/) { return std::int64_t{0}; };
template <class Answer, class Bulk = decltype(one_at_a_time)>
bool read_values(session& s, std::int64_t count, std::int64_t first, report& r, Answer answer,
                 Bulk bulk = one_at_a_time) {
  std::int64_t i = first;
  const auto context = [&] {
    return " (" + std::to_string(i) + " of " + std::to_string(count) + " values read; the batch begins at " +
           spot(position_of(s.in, s.in.batch)) + ")";
  };
  for (; (i += bulk(count - i)) < count; ++i) {
    number n;
    if (!read_number(s, n, value_due, context, r)) {
      if (s.pending > 0) answer_pending(s);
      if (s.cut && n.got == number::ended && s.in.error == 0) {
        s.left = count - i;
        r = {ending::input_ended, {}};
      }
      return false;
    }
    if (write_failed(s)) {
      r = write_report(s);
      return false;
    }
    answer(n.value);
  }
  return true;
}

[[gnu::cold, gnu::noinline]] void mark_outside(session& s, std::size_t at) {
  s.values[at] = 0;
  s.outside[s.outside_count++] = static_cast<std::uint32_t>(at);
}

// Queues the value v of the input into lane `from + k`, which `values`
// (s.values' data from `from` on) holds at k: a value outside the range
// takes the lane as 0, marked.
inline void lane(session& s, value* values, std::size_t from, std::size_t k, std::int64_t v) {
  if (in_range(v)) [[likely]]
    values[k] = static_cast<value>(v);
  else
    mark_outside(s, from + k);
}

std::size_t take_numbers_plain(session& s, std::size_t most, value* values, std::size_t from) {
  return next_numbers(s.in, most, s.strict, [&s, at = values + from, from](std::size_t k, std::int64_t v) {
    lane(s, at, from, k, v);
  });
}

#if defined(STACKRUN_AVX2_TARGET)
// Out of line, as the loop must be for its AVX2 build: one call per pass
// of lanes.
[[gnu::noinline]] STACKRUN_AVX2_TARGET std::size_t take_numbers_wide(session& s, std::size_t most,
                                                                     value* values, std::size_t from) {
  value* const at = values + from;
  const auto put = [&s, at, from](std::size_t k, std::int64_t v)
                       STACKRUN_INLINED_LAMBDA { lane(s, at, from, k, v); };
  // n values at once: when all lie inside the range (a test and a copy
  // that vectorise), without a test for each.
  const auto put_many = [&s, at, from](std::size_t k, const std::int64_t* v, std::size_t n)
                            STACKRUN_INLINED_LAMBDA {
                              std::uint64_t outside = 0;
                              for (std::size_t j = 0; j < n; ++j) outside |= in_range(v[j]) ? 0 : 1;
                              if (outside == 0) [[likely]] {
                                for (std::size_t j = 0; j < n; ++j) at[k + j] = static_cast<value>(v[j]);
                                return;
                              }
                              for (std::size_t j = 0; j < n; ++j) lane(s, at, from, k + j, v[j]);
                            };
  return next_numbers_wide(s.in, most, put, put_many);
}
#endif

// Reads up to `most` values that stand whole in the block into the lanes
// from `from` on, as next_numbers does, and says how many.
inline std::size_t take_numbers(session& s, std::size_t most, value* values, std::size_t from) {
#if defined(STACKRUN_AVX2_TARGET)
  if (avx2_supported()) {
    const std::size_t got = take_numbers_wide(s, most, values, from);
    if (got == most) return got;
    return got + take_numbers_plain(s, most - got, values, from + got);
  }
#endif
  return take_numbers_plain(s, most, values, from);
}

// Reads and answers the values of a batch of `count` after the `first`,
// on the road that suits the batch. Out of line: inlined, it crowds the
// registers of the loop that reads programs (callgrind: 10 instructions
// more per value on a large batch).
[[gnu::noinline]] bool run_batch(session& s, std::int64_t count, report& r, std::int64_t first = 0) {
  const code& c = *s.compiled;
  bool read = false;
  if (c.fate != kind::result && !s.explain) {
    // Every run of this program ends in "ERROR": none is started.
    read = read_values(s, count, first, r, [&s](std::int64_t) { put_error(s.out); });
  } else if (count <= small_batch) {
    if (s.work.regs.size() < c.registers) s.work.regs.resize(c.registers);
    value* const regs = s.work.regs.data();
    // Inlined: the call and its saved registers cost more than the
    // run of a small program on one value.
    if (c.steps.blocks() <= 1) {
      // The steps and the end, taken out of the code once for the batch.
      const std::span<const instr> steps =
          c.steps.blocks() == 0 ? std::span<const instr>{} : c.steps.block(0);
      const kind fate = c.fate;
      const ref at = c.answer;
      read = read_values(s, count, first, r,
                         [&s, steps, fate, at, regs](std::int64_t v) STACKRUN_INLINED_LAMBDA {
                           put(s, in_range(v) ? run_one(steps, fate, at, static_cast<value>(v), regs)
                                              : outcome{kind::input_error, 0});
                         });
    } else {
      read = read_values(s, count, first, r, [&s, &c, regs](std::int64_t v) STACKRUN_INLINED_LAMBDA {
        put(s, in_range(v) ? run_one(c, static_cast<value>(v), regs) : outcome{kind::input_error, 0});
      });
    }
  } else {
    const std::size_t lanes = lanes_for(c);
    if (s.values.size() < lanes) {
      s.values.resize(lanes);
      s.outside.resize(lanes);
      s.answers.resize(lanes);
    }
    value* values = s.values.data();
    const auto queue = [&s, values](std::size_t at, std::int64_t v) { lane(s, values, 0, at, v); };
    // The values that stand whole in the block go into the lanes in one
    // tight loop, up to a pass of them at a time; a write that failed
    // stops it, as it stops the reader below.
    const auto bulk = [&s, values, lanes](std::int64_t left) {
      std::int64_t taken = 0;
      while (left > 0 && !write_failed(s)) {
        const std::size_t want = std::min(lanes - s.pending, static_cast<std::size_t>(left));
        const std::size_t from = s.pending;
        const std::size_t got = take_numbers(s, want, values, from);
        s.pending += got;
        taken += static_cast<std::int64_t>(got);
        left -= static_cast<std::int64_t>(got);
        if (s.pending == lanes) answer_pending(s);
        if (got < want) break;
      }
      return taken;
    };
    read = read_values(
        s, count, first, r,
        [&s, &queue, lanes](std::int64_t v) {
          queue(s.pending, v);
          if (++s.pending == lanes) answer_pending(s);
        },
        bulk);
    if (read && s.pending > 0) answer_pending(s);
  }
  if (read) put_blank(s.out);
  return read;
}

// --- The quick road. -------------------------------------------------------
//
// Most blocks are a short program and a few values, and stand whole in the
// buffer. Such a block is read here in one pass, with the reader's place in
// a register: its END is found first, then its count and values are read,
// then its program is carried out as it is read, on all its values at once
// (rows.hpp), which costs less than compiling it. A block that it does not
// take is declined before anything is written: a token that is not a
// command word, END or a plain number followed by a blank, and any token
// that reaches the end of the data (it may go on in the next block). The
// general road then reads the block from its start, with every diagnostic
// and every rule of the reader; --explain, whose lines name the kind of
// each failure, takes the general road throughout. A batch of more values
// than a row holds, or one whose program grows the stack deeper than the
// rows, is compiled from the same reader instead and read by the batch
// reader; at a word that the quick reader does not take there, the
// general road reads on from that word.

enum class quick {
  declined,   // nothing read: the general road reads the block
  taken,      // the whole block answered
  unwritten,  // the write that made room for its answers failed
  failed,     // the batch failed, with a report
  handed,     // the general road reads on from a word inside the program
  used_up,    // nothing but blanks left in the buffer
};

// The number at the token start p if it is plain and ends in a blank before
// `end`: its value and the byte after that blank.
STACKRUN_INLINED bool quick_whole(const char*& p, const char* end, std::int64_t& v) {
  const scan::number n = scan::whole(p);
  if (!n.ok || n.end >= end || !detail::fast_blank(*n.end)) return false;
  v = n.value;
  p = n.end + 1;
  return true;
}
// The same, trying a short number first.
STACKRUN_INLINED bool quick_number(const char*& p, const char* end, std::int64_t& v) {
  const scan::small_number s = scan::small(p);
  if (s.ok && s.end < end && detail::fast_blank(*s.end)) [[likely]] {
    v = s.value;
    p = s.end + 1;
    return true;
  }
  return quick_whole(p, end, v);
}

// Xored into the four bytes of a word of three and a space, read as one
// number, this leaves the word's key (detail::key3), and with any other
// fourth byte a key that no word has.
constexpr std::uint32_t space_after = std::uint32_t{' '} << 24;
static_assert(scan::little_endian, "the fourth byte is the highest");

// Where the program from p (inside the data) on ends, if at a word END:
// no command word and no number holds an 'E', so it is the first one; null
// unless that 'E' and the next three bytes are "END" and a blank. An 'E'
// inside a longer word is left for the words to refuse: the program is
// read word by word up to this place, and a word that does not begin here
// and holds it is no command. An 'E' too near the end of the data meets its
// blank and '!' (refill), and then no count.
STACKRUN_INLINED const char* find_end(const char* p, const char* end) {
#if defined(__SSE2__)
  // 16 bytes a test, inline, up to the 'E' after the data at the latest:
  // the last test ends inside the padding.
  static_assert(padding >= 3 + 16, "a test that holds the padding's 'E' stays in the buffer");
  const __m128i e = _mm_set1_epi8('E');
  unsigned found = 0;
  while ((found = static_cast<unsigned>(_mm_movemask_epi8(
              _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), e)))) == 0)
    p += 16;
  p += std::countr_zero(found);
  if (p >= end) return nullptr;
#else
  p = static_cast<const char*>(std::memchr(p, 'E', static_cast<std::size_t>(end - p)));
  if (p == nullptr) return nullptr;
#endif
  // The common END and a space with one test.
  const auto word = static_cast<std::uint32_t>(scan::load8(p));
  if (word == (detail::key3("END") | space_after)) [[likely]]
    return p;
  return (word & 0xFFFFFF) == detail::key3("END") && detail::fast_blank(p[3]) ? p : nullptr;
}

// The words of a program up to its END, as the quick road takes them: the
// source of commands of run_rows, and of the compiler below.
//
// Each word is told one step ahead: when a command is given, the word after
// it is looked up at once (as if no operand followed), before the command
// is carried out. So the dispatch on a command waits for no lookup; after
// a mispredicted dispatch the next one is settled as soon as it is reached.
// Measured side by side on blocks of random programs, against the same
// build without it: 0.169 s against 0.185 s, for 13.0 instructions per
// byte against 12.2. NUM reads its operand and looks up the word after it
// again.
struct quick_words {
  const char* at;              // the byte after the last word read
  const char* stop;            // the program's END, after a blank
  const char* word = nullptr;  // where the last word began
  bool refusal = false;
  bool ahead_found = false;  // the word at `at` is a command and a space:
  op ahead = op::NOP;        // this one

  quick_words(const char* from, const char* end_word) : at(from), stop(end_word) { look_ahead(); }

  // The common case: a command word and one space, told in one lookup.
  // END has an 'E', which no command word has, so it is not found, nor are
  // blanks.
  STACKRUN_INLINED void look_ahead() {
    ahead_found = find3(static_cast<std::uint32_t>(scan::load8(at)) ^ space_after, ahead);
  }

  STACKRUN_INLINED bool next(op& o) {
    word = at;
    if (!ahead_found) [[unlikely]]
      return next_after_blanks(o);
    o = ahead;
    at += 4;
    look_ahead();
    return true;
  }

  bool next_after_blanks(op& o) {
    at = detail::past_blanks(at);  // stops at the 'E' of END at the latest
    word = at;
    if (at == stop) return false;
    // A command word: three bytes, then a blank (before END, as END
    // follows a blank).
    o = decode3(static_cast<std::uint32_t>(scan::load8(at) & 0xFFFFFF));
    if (o == op::NOP || !detail::fast_blank(at[3])) {
      refusal = true;
      return false;
    }
    at += 4;
    look_ahead();
    return true;
  }
  STACKRUN_INLINED bool operand(std::int64_t& k) {
    // The common case: a short number and a blank, which stands before END.
    const scan::small_number n = scan::small(at);
    if (n.ok && detail::fast_blank(*n.end)) [[likely]] {
      k = n.value;
      at = n.end + 1;
      look_ahead();
      return true;
    }
    at = detail::past_blanks(at);
    refusal = !quick_whole(at, stop, k);  // small() has not taken it
    look_ahead();
    return !refusal;
  }
  bool refused() const { return refusal; }
};

// Compiles the program from src on into s.program; false at a word that the
// quick road does not take (src.word), with the words before it compiled.
bool compile_quick(session& s, quick_words& src) {
  start(s.program);
  op o = op::NOP;
  while (src.next(o)) {
    std::int64_t k = 0;
    if (o == op::NUM && !src.operand(k)) return false;
    add_command(s.program, o, k);
  }
  return !src.refused();
}

// The lines of the first n lanes of a finished run, and the blank line
// after them, through one cursor; false when the write that made room for
// them failed.
static_assert(row_lanes + 1 <= least_lines, "a few answers and their blank line fit any buffer");
STACKRUN_INLINED bool write_rows(session& s, const rows& r, std::size_t n) {
  if (!room_for(s.out, row_lanes + 1)) return false;
  char* at = s.out.at;
  for (std::size_t j = 0; j < n; ++j) at = lane_result(r, j) ? write_value(at, r.result[j]) : write_error(at);
  *at = '\n';
  commit(s.out, at + 1);
  return true;
}

// Answers a batch of n values (n <= row_lanes) from p on, by the rows:
// declined, with nothing written, when a value or the program is not what
// the quick road takes, or the program's stack grows deeper than the rows
// (compile_block then sets the reader's place again); unwritten when the
// write that made room for the lines failed. The reader's place is set
// before the run, so that it is not kept across the loop of the rows.
STACKRUN_INLINED quick answer_few(session& s, const char* from, const char* stop, const char* p,
                                  std::size_t n) {
  rows run;
  value* const values = start(run, n);
  std::size_t k = 0;
  // The common case: short numbers, each just after the blank that the
  // one before took.
  for (; k < n; ++k) {
    const scan::small_number m = scan::small(p);
    if (!m.ok || m.end >= s.in.end || !detail::fast_blank(*m.end)) [[unlikely]]
      break;
    values[k] = m.value;
    p = m.end + 1;
  }
  // The rest from the first that is not, past blanks.
  for (; k < n; ++k) {
    p = detail::past_blanks(p);
    std::int64_t v = 0;
    if (!quick_whole(p, s.in.end, v)) return quick::declined;
    if (in_range(v)) [[likely]]
      values[k] = static_cast<value>(v);
    else
      fail_lane(run, k);  // answered as ERROR, as a value that fails in the run
  }
  s.in.pos = p;
  quick_words src{from, stop};
  if (!run_rows(src, run)) return quick::declined;
  return write_rows(s, run, n) ? quick::taken : quick::unwritten;
}

// A block that the rows do not answer, from its count on (the program and
// the count where s.in.program and s.in.batch stand): compiled, and its
// batch read by the general road's batch reader. Out of line, as it is the
// rarer road and takes its own calls.
[[gnu::noinline]] quick compile_block(session& s, report& r) {
  const char* const from = s.in.program.at;
  const char* const count_at = s.in.batch.at;
  const char* p = count_at;
  std::int64_t count = 0;
  quick_number(p, s.in.end, count);  // read before, the same way
  quick_words src{from, find_end(from, s.in.end)};
  if (!compile_quick(s, src)) {
    // At the block's first word, the block has not begun: it may be QUIT.
    s.in.pos = src.word;
    if (src.word == from) return quick::declined;
    s.in.program = {from, {}};
    s.in.batch = {};
    return quick::handed;
  }
  s.compiled = &finish(s.program);
  s.in.pos = p - 1;
  if (!run_batch(s, count, r)) return quick::failed;
  return write_failed(s) ? quick::unwritten : quick::taken;
}

STACKRUN_INLINED quick quick_block(session& s, report& r) {
  const char* const end = s.in.end;
  const char* const from = detail::past_blanks(s.in.pos);
  if (from >= end) return quick::used_up;  // past_blanks stops at the '!' after the data
  const char* const stop = find_end(from, end);
  if (stop == nullptr) return quick::declined;
  const char* p = stop + 4;
  const char* count_at = p;
  std::int64_t count = 0;
  // The common count: one digit and a blank, just after END's blank.
  if (const auto digit = static_cast<unsigned char>(*p) - unsigned{'0'};
      digit <= row_lanes && p + 1 < end && detail::fast_blank(p[1])) [[likely]] {
    count = digit;
    p += 2;
  } else {
    p = count_at = detail::past_blanks(p);
    if (!quick_number(p, end, count) || count < std::numeric_limits<std::int32_t>::min() ||
        count > std::numeric_limits<std::int32_t>::max())
      return quick::declined;
  }
  // A place inside the block needs no position.
  s.in.program.at = from;
  s.in.batch.at = count_at;
  if (count >= 0 && count <= static_cast<std::int64_t>(row_lanes))
    if (const quick q = answer_few(s, from, stop, p, static_cast<std::size_t>(count)); q != quick::declined)
      return q;
  return compile_block(s, r);
}

// Blocks, one after another, while the quick road takes them and the
// output holds: the loop inside the function, so that its set-up is paid
// once for many blocks. Built once more for AVX2, where a row is one
// register.
STACKRUN_VECTOR_CLONES quick quick_blocks(session& s, report& r) {
  // The lines that --explain writes are the general road's; a write that
  // failed before (a flush before a read) stops the road at once.
  if (s.explain || write_failed(s)) return quick::declined;
  for (;;) {
    const quick q = quick_block(s, r);
    if (q != quick::taken) return q;
  }
}

// The rest of a program that the quick road began.
[[gnu::noinline]] bool read_rest(session& s, report& r) {
  word w;
  if (!next_word(s.in, w)) {
    r = broken(s, "input ends inside a program" + program_context(s), {});
    return false;
  }
  return read_commands(s, w, r);
}

report drive_blocks(session& s) {
  report r;
  for (;;) {
    switch (quick_blocks(s, r)) {
      case quick::taken:  // not returned
      case quick::unwritten:
        return write_report(s);
      case quick::failed:
        return r;
      case quick::handed:
        if (!read_rest(s, r)) return r;
        break;
      case quick::used_up:
        // The next block read first, so that the quick road takes the
        // first block of each read too (answers due are written before a
        // read that may wait, as always); at the end, the general road
        // ends the input.
        if (skip_blanks(s.in)) continue;
        [[fallthrough]];
      case quick::declined: {
        word w;
        if (!next_word(s.in, w)) {
          if (s.in.error != 0) return broken(s, "", {});
          return {ending::input_ended, {}};
        }
        if (w.is("QUIT")) return {ending::quit, {}};
        s.in.program = word_place(s.in);
        s.in.batch = {};
        if (!read_program(s, w, r)) return r;
        break;
      }
    }
    number n;
    if (!read_number(s, n, count_due, nothing_more, r)) return r;
    s.in.batch = number_place(s.in);
    if (n.value < std::numeric_limits<std::int32_t>::min() ||
        n.value > std::numeric_limits<std::int32_t>::max())
      return broken(s, "the count is outside the 32-bit range", number_position(s.in));
    if (!run_batch(s, n.value, r)) return r;
    if (write_failed(s)) return write_report(s);
  }
}

// Reads and compiles a program from its own text, through "END"; the
// input is left on that text, for the caller to open on the source again.
bool read_text(session& s, std::string_view program, report& r) {
  memory_in text{program};
  open(s.in, memory_source(&text), program.size());
  word w;
  return next_word(s.in, w) && read_program(s, w, r);
}

// The code of a shared program, compiled by the first stretch that asks
// for it: every stretch reads the same text under the same options, so
// each would compile the same code, or fail with the same report (the
// text is read from its own start, at line 1, column 1).
const shared_program::compiled& compiled_once(session& s, const shared_program& p) {
  std::call_once(p.once, [&s, &p] {
    auto made = std::make_unique<shared_program::compiled>();
    made->ok = read_text(s, p.text, made->failed);
    // The builder's code is taken, not copied: its next start() makes
    // the builder whole again.
    if (made->ok) {
      made->code = std::move(s.program.out);
      made->steps = static_cast<std::int64_t>(made->code.steps.size());
    }
    s.compiled = nullptr;
    p.made = std::move(made);
    p.done.store(true, std::memory_order_release);
  });
  return *p.made;
}

// A stretch that starts inside a batch: its program is read from its own
// text (or its shared code taken), then the batch goes on from the source.
bool resume_batch(session& s, const resume& from, source in, const options& opt, report& r) {
  if (from.shared != nullptr) {
    const shared_program::compiled& c = compiled_once(s, *from.shared);
    if (!c.ok) {
      r = c.failed;
      return false;
    }
    s.compiled = &c.code;
  } else if (!read_text(s, from.program, r)) {
    return false;
  }
  open(s.in, in, opt.in_block);
  s.in.base = {from.line, from.column};
  s.in.batch = {nullptr, {from.count_line, from.count_column}};
  return run_batch(s, from.count, r, from.count - from.values);
}

}  // namespace

report drive_from(source in, sink out, const options& opt, const resume& from, std::int64_t* left) {
  session s;
  s.cut = from.cut;
  open(s.in, in, opt.in_block);
  s.in.base = {from.line, from.column};
  open(s.out, out, opt.out_block);
  s.explain = opt.explain;
  s.strict = opt.strict;
  s.in.before_read = before_read;
  s.in.hook = &s;
  report r;
  try {
    if (from.program.empty() || resume_batch(s, from, in, opt, r)) r = drive_blocks(s);
  } catch (const std::bad_alloc&) {
    r = {ending::out_of_memory, "out of memory, " + where(here(s.in))};
  }
  flush(s.out);
  if (left != nullptr) *left = s.left;
  if (write_failed(s) && r.why != ending::read_failed) return write_report(s);
  return r;
}

report drive(source in, sink out, const options& opt) {
  if (opt.threads > 1) return drive_threads(in, out, opt);
  return drive_from(in, out, opt, {});
}

report write_failure(int error) {
  if (error == EPIPE) return {ending::pipe_closed, {}};
  return {ending::write_failed, std::string("cannot write output: ") + std::strerror(error)};
}

int exit_status(const report& r) noexcept {
  return r.why == ending::quit || r.why == ending::input_ended ? 0 : 1;
}

}  // namespace stackrun
