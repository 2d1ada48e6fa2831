#include "quick.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "clones.hpp"
#include "general.hpp"
#include "rows.hpp"

namespace stackrun::serial {

namespace {

// The number at the token start p if it is plain and ends in a blank before
// `end`: its value and the byte after that blank.
STACKRUN_INLINED bool quick_whole(const char*& p, const char* end, std::int64_t& v) {
  const scan::number n = scan::whole(p);
  if (!n.ok || n.end >= end || !fast_blank(*n.end)) return false;
  v = n.value;
  p = n.end + 1;
  return true;
}
// The same, trying a short number first.
STACKRUN_INLINED bool quick_number(const char*& p, const char* end, std::int64_t& v) {
  const scan::small_number s = scan::small(p);
  if (s.ok && s.end < end && fast_blank(*s.end)) [[likely]] {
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

// END as the quick road finds it: its first letter, then its three bytes
// as one key. The search for the letter finds the first END of a program
// only because no command word holds it (and no number does).
constexpr char end_letter = grammar::end_word[0];
constexpr std::uint32_t end_key = detail::key3(grammar::end_word);
static_assert(
    [] {
      for (const op_info& i : ops)
        if (i.name.find(end_letter) != std::string_view::npos) return false;
      return !grammar::digit(end_letter) && !grammar::sign(end_letter) && !grammar::blank(end_letter);
    }(),
    "no command word and no number holds END's first letter");
static_assert(decode3(end_key) == op::NOP, "END is not a command word");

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
  const __m128i e = _mm_set1_epi8(end_letter);
  unsigned found = 0;
  while ((found = static_cast<unsigned>(_mm_movemask_epi8(
              _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), e)))) == 0)
    p += 16;
  p += std::countr_zero(found);
  if (p >= end) return nullptr;
#else
  p = static_cast<const char*>(std::memchr(p, end_letter, static_cast<std::size_t>(end - p)));
  if (p == nullptr) return nullptr;
#endif
  // The common END and a space with one test.
  const auto word = static_cast<std::uint32_t>(scan::load8(p));
  if (word == (end_key | space_after)) [[likely]]
    return p;
  return (word & 0xFFFFFF) == end_key && fast_blank(p[3]) ? p : nullptr;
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
    at = past_blanks(at);  // stops at the 'E' of END at the latest
    word = at;
    if (at == stop) return false;
    // A command word: three bytes, then a blank (before END, as END
    // follows a blank).
    o = decode3(static_cast<std::uint32_t>(scan::load8(at) & 0xFFFFFF));
    if (o == op::NOP || !fast_blank(at[3])) {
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
    if (n.ok && fast_blank(*n.end)) [[likely]] {
      k = n.value;
      at = n.end + 1;
      look_ahead();
      return true;
    }
    at = past_blanks(at);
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
    if (!m.ok || m.end >= s.in.end || !fast_blank(*m.end)) [[unlikely]]
      break;
    values[k] = m.value;
    p = m.end + 1;
  }
  // The rest from the first that is not, past blanks.
  for (; k < n; ++k) {
    p = past_blanks(p);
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
    return quick::mid_program;
  }
  s.compiled = &finish(s.program);
  s.in.pos = p - 1;
  if (!run_batch(s, count, r)) return quick::failed;
  return write_failed(s) ? quick::unwritten : quick::taken;
}

STACKRUN_INLINED quick quick_block(session& s, report& r) {
  const char* const end = s.in.end;
  const char* const from = past_blanks(s.in.pos);
  if (from >= end) return quick::buffer_drained;  // past_blanks stops at the '!' after the data
  const char* const stop = find_end(from, end);
  if (stop == nullptr) return quick::declined;
  const char* p = stop + 4;
  const char* count_at = p;
  std::int64_t count = 0;
  // The common count: one digit and a blank, just after END's blank.
  if (const auto digit = static_cast<unsigned char>(*p) - unsigned{'0'};
      digit <= row_lanes && p + 1 < end && fast_blank(p[1])) [[likely]] {
    count = digit;
    p += 2;
  } else {
    p = count_at = past_blanks(p);
    if (!quick_number(p, end, count) || !grammar::count_in_range(count)) return quick::declined;
  }
  // A place inside the read needs no position.
  s.in.program.at = from;
  s.in.batch.at = count_at;
  if (count >= 0 && count <= static_cast<std::int64_t>(row_lanes))
    if (const quick q = answer_few(s, from, stop, p, static_cast<std::size_t>(count)); q != quick::declined)
      return q;
  return compile_block(s, r);
}

}  // namespace

// Blocks, one after another, while the quick road takes them and the
// output holds: the loop inside the function, so that its set-up is paid
// once for many blocks. Built once more for AVX2, where a row is one
// register.
STACKRUN_VECTOR_CLONES quick quick_blocks(session& s, report& r) {
  // The lines that --explain, --trace and --list write are the general
  // road's; a write that failed before (a flush before a read) stops the
  // road at once.
  if (s.explain || s.trace || s.list || write_failed(s)) return quick::declined;
  for (;;) {
    const quick q = quick_block(s, r);
    if (q != quick::taken) return q;
  }
}

}  // namespace stackrun::serial
