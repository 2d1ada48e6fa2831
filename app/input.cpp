#include "input.hpp"

#include <algorithm>
#include <cstring>

namespace stackrun {

namespace {

using detail::fast_blank;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define STACKRUN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define STACKRUN_VECTOR_CLONES
#endif

// The line feeds among n bytes; every block is counted once, so this is a
// cost per input byte. A byte-wide count over 224 bytes (seven 32-byte
// vectors, fewer than 256) cannot wrap and vectorises at full width: 0.3
// instructions per byte, against 1.2 with a 32-bit count. Built once more
// for AVX2.
STACKRUN_VECTOR_CLONES std::uint64_t line_feeds(const char* p, std::size_t n) {
  std::uint64_t lines = 0;
  constexpr std::size_t chunk = 224;
  for (std::size_t at = 0; at < n; at += chunk) {
    const std::size_t end = std::min(n, at + chunk);
    std::uint8_t some = 0;
    for (std::size_t i = at; i < end; ++i) some = static_cast<std::uint8_t>(some + (p[i] == '\n' ? 1 : 0));
    lines += some;
  }
  return lines;
}

// Where p (inside the current block) stands.
position locate(const input& in, const char* p) {
  const char* from = in.buf.data();
  position at = in.base;
  const std::uint64_t lines = line_feeds(from, static_cast<std::size_t>(p - from));
  if (lines > 0) {
    at.line += lines;
    at.column = 1;
    from = static_cast<const char*>(::memrchr(from, '\n', static_cast<std::size_t>(p - from))) + 1;
  }
  at.column += static_cast<std::uint64_t>(p - from);
  return at;
}

// Replaces the block with the next one; false once the input has ended.
bool refill(input& in) {
  if (in.ended) return false;
  in.base = locate(in, in.end);
  if (in.before_read) in.before_read(in.hook);
  char* data = in.buf.data();
  const long got = in.src.read(in.src.ctx, data, in.buf.size() - padding);
  const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (got < 0) in.error = static_cast<int>(-got);
  if (got <= 0) in.ended = true;
  in.pos = data;
  in.end = data + n;
  data[n] = ' ';      // stops a word or a number at the end of the data
  data[n + 1] = '!';  // stops a run of blanks just after it
  return n > 0;
}

// Moves to the next byte that is not white space; false at the end.
bool skip_blanks(input& in) {
  for (;;) {
    while (in.pos < in.end && fast_blank(*in.pos)) ++in.pos;
    if (in.pos < in.end) return true;
    if (!refill(in)) return false;
  }
}

// True when a scan stopped at the end of the block, not at a byte of the
// input: the token may go on in the next block.
bool at_block_end(input& in, const char* p) { return p == in.end && !in.ended; }

}  // namespace

void open(input& in, source src, std::size_t block) {
  in.src = src;
  // Room for the data's sentinels and padding.
  in.buf.assign(std::max<std::size_t>(block, 1) + padding, ' ');
  in.buf[1] = '!';
  in.pos = in.end = in.buf.data();
  in.ended = false;
  in.error = 0;
  in.base = {1, 1};
}

bool next_word_slow(input& in, word& w) {
  if (!skip_blanks(in)) return false;
  char text[word::keep] = {};
  std::size_t len = 0;
  for (;;) {
    const char* p = in.pos;
    while (!fast_blank(*p)) ++p;
    const std::size_t more = std::min(static_cast<std::size_t>(p - in.pos), word::keep - len);
    std::memcpy(text + len, in.pos, more);
    len += more;
    in.pos = p;
    if (!at_block_end(in, p) || !refill(in)) break;
  }
  std::memcpy(&w.bits, text, sizeof w.bits);
  w.len = len;
  return true;
}

number next_number_slow(input& in) {
  number n;
  in.number_start = nullptr;
  in.number_where = {};
  if (!skip_blanks(in)) return n;
  const char* start = in.pos;
  bool located = false;
  const bool negative = *in.pos == '-';
  if (negative || *in.pos == '+') ++in.pos;
  // Leading zeros are skipped, so `digits` counts significant ones.
  std::uint64_t magnitude = 0;
  std::size_t digits = 0;
  bool any = false;
  for (;;) {
    const char* p = in.pos;
    if (digits == 0)
      while (*p == '0') ++p;
    any = any || p != in.pos;
    const char* first = p;
    p = scan::digits(p, magnitude);
    digits += static_cast<std::size_t>(p - first);
    any = any || p != first;
    in.pos = p;
    if (!at_block_end(in, p)) break;
    const auto before = static_cast<std::uint64_t>(p - start);
    const bool more = refill(in);
    // A token holds no line feed: it starts `before` columns back.
    if (!located) in.number_where = {in.base.line, in.base.column - before};
    located = true;
    if (!more) break;
  }
  // Past 12 digits every use reads the number as out of range.
  constexpr std::uint64_t most = 1'000'000'000'000;
  if (digits > 12) magnitude = most;
  if (!located) in.number_start = start;
  n.got = any ? number::ok : number::other;
  const auto m = static_cast<std::int64_t>(magnitude);
  n.value = negative ? -m : m;
  return n;
}

position here(const input& in) { return locate(in, in.pos); }

position number_position(const input& in) {
  return in.number_start != nullptr ? locate(in, in.number_start) : in.number_where;
}

}  // namespace stackrun
