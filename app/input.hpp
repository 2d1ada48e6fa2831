// The tokenizer: words and numbers from a stream, read a large read at a time.
//
// A word is a maximal run of bytes that are not white space. A number is an
// optional sign and decimal digits; it ends at the first byte that cannot
// continue it, which starts the next token. Tokens may cross read
// boundaries and be of any length: memory stays at one read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "io.hpp"
#include "machine.hpp"
#include "scan.hpp"
#include "strict.hpp"

namespace stackrun {

// Where a token starts; line 0 stands for the end of the input.
struct position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

inline bool fast_blank(char c) noexcept { return detail::tables.blank[static_cast<unsigned char>(c)]; }
// The first byte from p on that is not white space. A loop, not a
// branchless step over the one blank that most often stands there: that
// step makes every load wait for the one before (callgrind counts 2
// instructions fewer a token, the wall time of blocks is 7% longer).
inline const char* past_blanks(const char* p) noexcept {
  while (fast_blank(*p)) ++p;
  return p;
}

// The start of a token kept for a diagnostic: its first bytes, its
// length and whether every byte is printable ASCII.
struct token {
  static constexpr std::size_t keep = strict::longest_shown + 1;  // one past the longest token quoted
  char head[keep] = {};
  std::size_t kept = 0;
  std::uint64_t length = 0;
  bool printable = true;
};
void extend(token& t, const char* p, std::size_t n) noexcept;

// A place in the input that outlives reads: a pointer into the current
// read until the read is replaced, then its position.
struct place {
  const char* at = nullptr;
  position where;
};

// Bytes kept after the data of a read: a blank that ends any token, a
// byte that ends any run of blanks, an 'E' that ends a search for one, and
// room for whole-word copies.
inline constexpr std::size_t padding = 32;
static_assert(padding > scan::slack, "the number scanner may read past the data's blank");

// The first bytes after the data, which every reader of the buffer (and the
// splitter's buffer) puts there; the rest of the padding is blanks.
inline constexpr char after_data[] = {grammar::space, '!', grammar::end_word[0]};
static_assert(grammar::blank(after_data[0]), "a blank ends any word or number at the end of the data");
static_assert(!grammar::blank(after_data[1]) && !grammar::digit(after_data[1]) &&
                  !grammar::sign(after_data[1]),
              "a byte that is no blank and starts no number ends a run of blanks past the data");
static_assert(after_data[2] == grammar::end_word[0], "END's first letter ends a search for it past the data");
static_assert(sizeof after_data <= padding, "the sentinels lie in the padding");
inline void put_sentinels(char* after) noexcept { std::memcpy(after, after_data, sizeof after_data); }

struct input {
  source src;
  std::vector<char> buf;  // one read and its padding
  const char* pos = nullptr;
  const char* end = nullptr;
  bool ended = false;
  int error = 0;        // errno of a failed read, which also ends the input
  position base{1, 1};  // where buf[0] stands
  // Where the last number began: a pointer into the current read, or,
  // when the number crossed reads, its position. Set by every reader of
  // numbers that a diagnostic may follow, and read only just after it
  // (the quick road, which makes no diagnostic, leaves it).
  const char* number_start = nullptr;
  position number_where;
  // The same for the last word.
  const char* word_start = nullptr;
  position word_where;
  token spill;  // the last token that the general readers read
  // Bytes per value of the last large batch's read (0: none yet), where
  // next_numbers_wide splits the next one.
  std::size_t value_bytes = 0;
  // Places the driver keeps: where the program and its batch begin.
  place program;
  place batch;
  // Called before every read that may wait, so answers due are out first.
  void (*before_read)(void* ctx) = nullptr;
  void* hook = nullptr;
};

void open(input& in, source src, std::size_t size);

// The first bytes of a word: enough to tell every word the driver knows.
struct word {
  static constexpr std::size_t keep = 8;
  std::uint64_t bits = 0;  // the first bytes, the first lowest; zero past len
  std::size_t len = 0;     // keep stands for keep or more
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(&bits), len}; }
  // Exactly the word w, which is shorter than keep.
  bool is(std::string_view w) const noexcept { return len == w.size() && bits == key(w); }
  static constexpr std::uint64_t key(std::string_view w) noexcept {
    std::uint64_t k = 0;
    for (std::size_t i = std::min(w.size(), keep); i-- > 0;) k = k << 8 | static_cast<unsigned char>(w[i]);
    return k;
  }
};
static_assert(scan::little_endian, "word::view reads the bits in memory order");

struct number {
  enum kind_t : std::uint8_t { ok, ended, other } got = ended;
  std::int64_t value = 0;  // magnitudes saturate at scan::saturated
};

// Moves to the next byte that is not white space, taking the next read
// when this one holds no more; false at the end of the input.
bool skip_blanks(input& in);

// The general readers: tokens across reads, of any length.
bool next_word_slow(input& in, word& w);

// Reads the next word; false at the end of the input.
inline bool next_word(input& in, word& w) {
  // The common case: a word of fewer than eight bytes wholly inside the
  // read, found with one 8-byte test (the read's padding is readable).
  const char* p = in.pos;
  p = past_blanks(p);
  // Most words have three bytes: the command words and END. Inside the
  // read (p + 3 < end) needs no other test against its end.
  if (p + 3 < in.end && fast_blank(p[3]) && !fast_blank(p[1]) && !fast_blank(p[2])) {
    w.bits = scan::load8(p) & 0xFFFFFF;
    w.len = 3;
    in.pos = p + 3;
    in.word_start = p;
    return true;
  }
  if (p >= in.end) return next_word_slow(in, w);
  const std::uint64_t x = scan::load8(p);
  const std::uint64_t ends = scan::blank_mask(x);
  if (ends == 0) return next_word_slow(in, w);
  const std::size_t n = scan::first_marked(ends);
  if (p + n == in.end) return next_word_slow(in, w);
  w.bits = x & ((std::uint64_t{1} << (8 * n)) - 1);
  w.len = n;
  in.pos = p + n;
  in.word_start = p;
  return true;
}

number next_number_slow(input& in);

// Reads the number that is due. Always inlined into the batch reader: as a
// call, with its saved registers, it cost a third more instructions per
// byte on a batch of full-range values (callgrind: 10.6 against 7.1).
[[gnu::always_inline]] inline number next_number(input& in) {
  // The common case: a number wholly inside the read.
  // Past the end of the data, the skip stops at the '!' after its blank,
  // where no number starts: one test after the scan covers both.
  const char* p = in.pos;
  p = past_blanks(p);
  const char* start = p;
  const scan::number n = scan::whole(start);  // the read ends in a blank
  if (n.end >= in.end || !n.ok) return next_number_slow(in);
  in.pos = n.end;
  in.number_start = start;
  return {number::ok, n.value};
}
// Reads up to `most` numbers that stand wholly inside the read, handing
// the k-th to put(k, value), and says how many; it stops early at anything
// else (the end of the read, a token that is not a number, and with
// `strict` a number that runs into other bytes), which next_number then
// reads. The loop of a large batch: the reader's state stays in registers.
template <class Put>
inline std::size_t next_numbers(input& in, std::size_t most, bool strict, Put put) {
  const char* const end = in.end;
  const char* p = in.pos;
  const char* start = nullptr;
  std::size_t k = 0;
  for (; k < most; ++k) {
    const char* at = past_blanks(p);
    const scan::number n = scan::whole(at);
    if (n.end >= end || !n.ok || (strict && !fast_blank(*n.end))) break;
    put(k, n.value);
    start = at;
    p = n.end;
  }
  if (k > 0) {
    in.pos = p;
    in.number_start = start;
  }
  return k;
}

#if defined(STACKRUN_AVX2_TARGET)
// next_numbers for AVX2 (where avx2_supported()), on its commonest case
// only: a number of up to scan::detail::exact_digits digits that ends in a
// blank, so that strict has nothing to add. It stops before anything else,
// which next_numbers then reads. put_many(k, values, n) is n calls of put
// from k on.
//
// A read of one token waits on the one before (where it ends), so, with
// many values due, it reads two streams at once: the first from the
// position, the second from a token start about halfway through the values
// due (as far as the last read's bytes per value say), its values held
// aside. They count only if the first stream reaches that token start,
// and are then queued after its own.
// The number at the token start `at` if it is one that next_numbers_wide
// takes: its value, and where it ends.
STACKRUN_AVX2_TARGET inline bool wide_number(const char* at, const char* end, std::int64_t& v,
                                             const char*& stop) noexcept {
  bool negative = false;
  const char* first = scan::sign(at, negative);
  // The 16 bytes lie inside the padding: past_blanks stops at the '!'.
  const scan::wide::run r = scan::wide::digits16(first);
  const char* after = first + r.count;
  if (r.count - 1 >= scan::detail::exact_digits || after >= end || !fast_blank(*after)) return false;
  v = scan::signed_value(negative, r.magnitude);
  stop = after;
  return true;
}

template <class Put, class PutMany>
STACKRUN_AVX2_TARGET inline std::size_t next_numbers_wide(input& in, std::size_t most, Put put,
                                                          PutMany put_many) {
  const char* const end = in.end;
  const char* const from = in.pos;
  const char* last = from;  // the end of the last number read
  const char* start = nullptr;
  std::size_t k = 0;
  std::int64_t v = 0;
  // The next token, past the blanks after the last number read; after a
  // number, past_blanks starts on the byte after its blank.
  const char* at = past_blanks(from);
  constexpr std::size_t aside_most = 128;
  // A little short of half the values due, so that the first stream
  // seldom finds more than its share before the split.
  const std::size_t reach = std::min(most / 2, aside_most) * in.value_bytes * 7 / 8;
  // (Past blanks, `at` may stand at the '!' after the data.)
  const std::size_t ahead = at < end ? static_cast<std::size_t>(end - at) : 0;
  if (most >= 32 && reach != 0 && ahead > 2 * reach) {
    // The second stream's start: the first token start from `reach` on.
    const char* split = at + reach;
    while (!fast_blank(*split)) ++split;
    split = past_blanks(split);
    std::int64_t aside[aside_most];
    std::size_t held = 0;
    const char* at2 = split;
    const char* last2 = split;
    const char* start2 = nullptr;
    // Both streams in step, the second up to its share (the first, in
    // step, stays below the rest: k + held <= most).
    const std::size_t share = std::min(most / 2, aside_most);
    while (held < share && at != split) {
      if (!wide_number(at, end, v, last)) goto first_stopped;
      put(k++, v);
      start = at;
      at = past_blanks(last + 1);
      if (!wide_number(at2, end, aside[held], last2)) break;
      start2 = at2;
      at2 = past_blanks(last2 + 1);
      ++held;
    }
    // The first alone up to the split, if it gets there with room left.
    while (at != split) {
      // More than its share before the split: the second's values go.
      if (k + held == most) goto alone;
      if (!wide_number(at, end, v, last)) goto first_stopped;
      put(k++, v);
      start = at;
      at = past_blanks(last + 1);
    }
    // Joined: the values held aside follow, and the read goes on after
    // them (at once stopping where the second stream stopped at a token
    // it does not take).
    put_many(k, aside, held);
    k += held;
    if (held > 0) {
      last = last2;
      start = start2;
      at = at2;
    }
  }
alone:
  for (; k < most; ++k) {
    if (!wide_number(at, end, v, last)) break;
    put(k, v);
    start = at;
    at = past_blanks(last + 1);
  }
  if (k > 0) in.value_bytes = static_cast<std::size_t>(last - from) / k;
first_stopped:
  if (k > 0) {
    in.pos = last;
    in.number_start = start;
  }
  return k;
}
static_assert(padding >= 16 + 2, "digits16 reads 16 bytes from a sign after the data's blank");
#endif

// True when the number just read runs into the byte after it ("5ADD").
inline bool number_glued(const input& in) noexcept { return !fast_blank(*in.pos); }

// The line feeds among n bytes, a vector at a time.
std::uint64_t line_feeds(const char* p, std::size_t n);

// Where the next byte to read stands.
position here(const input& in);
// Where the number just read starts, or the end of the input if none was
// there (valid until the next read).
position number_position(const input& in);
// Where the word just read starts (valid until the next read).
position word_position(const input& in);
// The place of the word or number just read, to keep across reads.
inline place word_place(const input& in) noexcept { return {in.word_start, in.word_where}; }
inline place number_place(const input& in) noexcept { return {in.number_start, in.number_where}; }
position position_of(const input& in, const place& p);
// The whole of the word or the number just read, with the rest of its word
// (a number stops at the first byte that is not a digit: "5ADD"). Reads
// on; for a diagnostic only.
token finish_word(input& in);
token finish_number(input& in);

}  // namespace stackrun
