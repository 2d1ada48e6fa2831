#include "input.hpp"

#include "clones.hpp"

#include <algorithm>
#include <cstring>

#if defined(STACKRUN_AVX2_TARGET)
#include <immintrin.h>
#endif

namespace stackrun {

namespace {

// The line feeds among n bytes; every read is counted once, so this is a
// cost per input byte. A byte-wide count over 224 bytes (seven 32-byte
// vectors, fewer than 256) cannot wrap and vectorises at full width: 0.3
// instructions per byte, against 1.2 with a 32-bit count. Built once more
// for AVX2.
STACKRUN_VECTOR_CLONES std::uint64_t line_feeds_plain(const char* p, std::size_t n) {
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

#if defined(STACKRUN_AVX2_TARGET)
// The same by hand for AVX2: a compare and a subtract per 32 bytes, in two
// byte-wide counts of up to 255 each, then summed by vpsadbw: 0.06
// instructions per byte against the 0.3 of the compiler's loop above
// (callgrind), for the line feeds of every read.
STACKRUN_AVX2_TARGET std::uint64_t line_feeds_wide(const char* p, std::size_t n) {
  const __m256i feed = _mm256_set1_epi8('\n');
  const auto at = [p](std::size_t i) STACKRUN_AVX2_TARGET {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
  };
  std::uint64_t lines = 0;
  std::size_t i = 0;
  while (n - i >= 64) {
    const std::size_t rounds = std::min<std::size_t>((n - i) / 64, 255);
    __m256i even = _mm256_setzero_si256();
    __m256i odd = _mm256_setzero_si256();
    for (std::size_t r = 0; r < rounds; ++r, i += 64) {
      even = _mm256_sub_epi8(even, _mm256_cmpeq_epi8(at(i), feed));
      odd = _mm256_sub_epi8(odd, _mm256_cmpeq_epi8(at(i + 32), feed));
    }
    const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(even, _mm256_setzero_si256()),
                                          _mm256_sad_epu8(odd, _mm256_setzero_si256()));
    lines += static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                        _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
  }
  return lines + line_feeds_plain(p + i, n - i);
}
#endif

}  // namespace

std::uint64_t line_feeds(const char* p, std::size_t n) {
#if defined(STACKRUN_AVX2_TARGET)
  if (avx2_supported()) return line_feeds_wide(p, n);
#endif
  return line_feeds_plain(p, n);
}

namespace {

// Where p stands, given that `from` (no later than p, in the same read)
// stands at `at`.
position advance(position at, const char* from, const char* p) {
  const auto n = static_cast<std::size_t>(p - from);
  const std::uint64_t lines = line_feeds(from, n);
  if (lines > 0) {
    at.line += lines;
    at.column = 1;
    from = static_cast<const char*>(::memrchr(from, '\n', n)) + 1;
  }
  at.column += static_cast<std::uint64_t>(p - from);
  return at;
}

// Where p (inside the current read) stands.
position locate(const input& in, const char* p) { return advance(in.base, in.buf.data(), p); }

// Turns the places inside the read into positions, and finds where the
// read ends, in one pass over it.
void leave_read(input& in) {
  const char* from = in.buf.data();
  position at = in.base;
  for (place* p : {&in.program, &in.batch}) {
    if (p->at == nullptr) continue;
    if (p->at < from) {
      from = in.buf.data();
      at = in.base;
    }
    at = advance(at, from, p->at);
    from = p->at;
    *p = {nullptr, at};
  }
  in.base = advance(at, from, in.end);
}

// Replaces the read with the next one; false once the input has ended.
bool refill(input& in) {
  if (in.ended) return false;
  leave_read(in);
  char* data = in.buf.data();
  in.pos = in.end = data;  // used up: a read that throws leaves the position at base
  if (in.before_read) in.before_read(in.hook);
  const long got = in.src.read(in.src.ctx, data, in.buf.size() - padding);
  const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (got < 0) in.error = static_cast<int>(-got);
  if (got <= 0) in.ended = true;
  in.pos = data;
  in.end = data + n;
  put_sentinels(data + n);
  return n > 0;
}

// True when a scan stopped at the end of the read, not at a byte of the
// input: the token may go on in the next read.
bool at_read_end(input& in, const char* p) { return p == in.end && !in.ended; }

}  // namespace

bool skip_blanks(input& in) {
  for (;;) {
    while (in.pos < in.end && fast_blank(*in.pos)) ++in.pos;
    if (in.pos < in.end) return true;
    if (!refill(in)) return false;
  }
}

void open(input& in, source src, std::size_t size) {
  in.src = src;
  // Room for the data's sentinels and padding.
  in.buf.assign(std::max<std::size_t>(size, 1) + padding, grammar::space);
  put_sentinels(in.buf.data());
  in.pos = in.end = in.buf.data();
  in.ended = false;
  in.error = 0;
  in.base = {1, 1};
  in.program = in.batch = {};
}

bool next_word_slow(input& in, word& w) {
  if (!skip_blanks(in)) return false;
  const char* start = in.pos;
  in.word_start = start;
  in.spill = {};
  char text[word::keep] = {};
  std::size_t len = 0;
  for (;;) {
    const char* p = in.pos;
    while (!fast_blank(*p)) ++p;
    const auto n = static_cast<std::size_t>(p - in.pos);
    extend(in.spill, in.pos, n);
    const std::size_t more = std::min(n, word::keep - len);
    std::memcpy(text + len, in.pos, more);
    len += more;
    in.pos = p;
    if (!at_read_end(in, p)) break;
    const auto before = static_cast<std::uint64_t>(p - start);
    const bool more_input = refill(in);
    // A token holds no line feed: it starts `before` columns back.
    if (in.word_start != nullptr) in.word_where = {in.base.line, in.base.column - before};
    in.word_start = nullptr;
    if (!more_input) break;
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
  in.spill = {};
  bool located = false;
  bool negative = false;
  const char* digits_from = scan::sign(in.pos, negative);
  extend(in.spill, in.pos, static_cast<std::size_t>(digits_from - in.pos));
  in.pos = digits_from;
  std::uint64_t magnitude = 0;
  bool any = false;
  for (;;) {
    const char* p = scan::digits(in.pos, magnitude);
    any = any || p != in.pos;
    extend(in.spill, in.pos, static_cast<std::size_t>(p - in.pos));
    in.pos = p;
    if (!at_read_end(in, p)) break;
    const auto before = static_cast<std::uint64_t>(p - start);
    const bool more = refill(in);
    // A token holds no line feed: it starts `before` columns back.
    if (!located) in.number_where = {in.base.line, in.base.column - before};
    located = true;
    if (!more) break;
  }
  if (!located) in.number_start = start;
  n.got = any ? number::ok : number::other;
  n.value = scan::signed_value(negative, magnitude);
  return n;
}

void extend(token& t, const char* p, std::size_t n) noexcept {
  const std::size_t more = std::min(n, token::keep - t.kept);
  std::memcpy(t.head + t.kept, p, more);
  t.kept += more;
  t.length += n;
  for (std::size_t i = 0; i < n && t.printable; ++i) t.printable = p[i] > ' ' && p[i] <= '~';
}

position here(const input& in) { return locate(in, in.pos); }

position number_position(const input& in) { return position_of(in, number_place(in)); }

position word_position(const input& in) { return position_of(in, word_place(in)); }

position position_of(const input& in, const place& p) { return p.at != nullptr ? locate(in, p.at) : p.where; }

namespace {

// The token so far: in the read from `at`, or what the general readers kept.
token so_far(const input& in, const char* at) {
  if (at == nullptr) return in.spill;
  token t;
  extend(t, at, static_cast<std::size_t>(in.pos - at));
  return t;
}

}  // namespace

token finish_word(input& in) { return so_far(in, in.word_start); }

token finish_number(input& in) {
  token t = so_far(in, in.number_start);
  for (;;) {
    const char* p = in.pos;
    while (!fast_blank(*p)) ++p;
    extend(t, in.pos, static_cast<std::size_t>(p - in.pos));
    in.pos = p;
    if (!at_read_end(in, p) || !refill(in)) return t;
  }
}

}  // namespace stackrun
