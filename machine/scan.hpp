// The number scanner: an optional sign and decimal digits, as they stand in
// program text and in the input stream. compile(text) and the stream
// reader both read numbers through it. Numbers are read eight bytes at a
// time: a mask of the bytes that are not digits, then multiply-and-shift
// steps, with no branch per digit; the reader finds the ends of words with
// the same 8-byte tests. Not installed.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include <stackrun/stackrun.hpp>

#include "clones.hpp"
#include "grammar.hpp"

#if defined(STACKRUN_AVX2_TARGET)
#include <immintrin.h>
#endif

namespace stackrun::scan {

// Every reader tests a number against a range no wider than 32 bits (the
// values, NUM's operand, the count of a batch), so past this bound a
// magnitude only means "too large": it stays here, however many digits
// follow, and never wraps.
inline constexpr std::uint64_t saturated = 1'000'000'000'000;
static_assert(saturated > std::uint64_t{std::numeric_limits<std::uint32_t>::max()},
              "a saturated number lies outside every range tested");
static_assert(saturated * 10 + 9 > saturated, "one more digit cannot wrap");

// Every reader keeps this many bytes after its text, the first of them not
// a digit (the stream reader a blank and padding after each read,
// compile(text) blanks after a copy), so the scans below need no bound:
// they read whole 8-byte groups, up to the one that holds the first byte
// that is not a digit.
inline constexpr std::size_t slack = 8;

// --- Eight bytes at a time. ----------------------------------------------

inline constexpr bool little_endian = std::endian::native == std::endian::little;

constexpr std::uint64_t bytes(std::uint8_t b) noexcept { return 0x0101010101010101ull * b; }
inline constexpr std::uint64_t high_bits = bytes(0x80);
inline constexpr std::uint64_t low_bits = bytes(0x7F);

// Bytes p[0..7], the first in the lowest byte.
inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (!little_endian) x = __builtin_bswap64(x);
  return x;
}

// Stores x as bytes p[0..7], the lowest first.
inline void store8(char* p, std::uint64_t x) noexcept {
  if constexpr (!little_endian) x = __builtin_bswap64(x);
  std::memcpy(p, &x, sizeof x);
}

// The high bit of every byte of x that is white space (' ', '\t', '\n',
// '\v', '\f', '\r'), exactly: no carry crosses a byte.
constexpr std::uint64_t blank_mask(std::uint64_t x) noexcept {
  using namespace grammar;
  const std::uint64_t low = x & low_bits;
  const std::uint64_t is_space = ~((low ^ bytes(space)) + low_bits);         // high bit: low 7 bits are ' '
  const std::uint64_t from_tab = low + bytes(0x80 - first_control_blank);    // high bit: at least '\t'
  const std::uint64_t past_cr = low + bytes(0x80 - last_control_blank - 1);  // high bit: beyond '\r'
  return (is_space | (from_tab & ~past_cr)) & ~x & high_bits;
}
// The 8-byte test for white space agrees with the grammar's, byte by byte.
static_assert([] {
  for (unsigned c = 0; c < 256; ++c)
    if ((blank_mask(c) != 0) != grammar::blank(static_cast<char>(c))) return false;
  return true;
}());

// The index of the lowest byte of x that is not zero (x != 0).
constexpr std::size_t first_marked(std::uint64_t x) noexcept {
  return static_cast<std::size_t>(std::countr_zero(x)) / 8;
}

// For d = x - bytes(grammar::first_digit): the high bit of the first byte of x that is not
// a digit, and possibly of later ones (a borrow or carry may cross into
// them, never into an earlier byte). Zero when all eight are digits.
constexpr std::uint64_t non_digit_mask(std::uint64_t d) noexcept {
  return (d | (d + bytes(0x7F - 9))) & high_bits;
}
// The same for four bytes.
constexpr std::uint32_t non_digit_mask(std::uint32_t d) noexcept {
  return (d | (d + static_cast<std::uint32_t>(bytes(0x7F - 9)))) & static_cast<std::uint32_t>(high_bits);
}

// The number that eight digits (a leading zero byte stands for 0) spell,
// the first digit in the lowest byte, as `x - bytes(grammar::first_digit)`.
constexpr std::uint32_t eight_digit_value(std::uint64_t d) noexcept {
  d = d * 10 + (d >> 8);  // pairs in the even bytes
  d = ((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
       ((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
      32;
  return static_cast<std::uint32_t>(d);
}

// The number that four digits spell, as eight_digit_value does for eight.
constexpr std::uint32_t four_digit_value(std::uint32_t d) noexcept {
  d = (d * 10 + (d >> 8)) & 0x00FF00FF;  // pairs in bytes 0 and 2
  // The first pair times 100 plus the second, in the high half (the
  // product's part past 32 bits falls away).
  return (d * (1 + (100u << 16))) >> 16;
}
static_assert(four_digit_value(0x09090909) == 9999 && four_digit_value(0x04030201) == 1234, "four digits");

inline constexpr std::array<std::uint64_t, 9> powers_of_ten{1,      10,      100,      1000,     10000,
                                                            100000, 1000000, 10000000, 100000000};

// Scans the decimal digits from p to the first byte that is not one, eight
// at a time, appending them to `magnitude` (which wraps past 19 digits:
// callers count the digits).
[[gnu::always_inline]] inline const char* groups(const char* p, std::uint64_t& magnitude) noexcept {
  std::uint64_t m = magnitude;
  for (;;) {
    const std::uint64_t d = load8(p) - bytes(grammar::first_digit);
    const std::uint64_t stop = non_digit_mask(d);
    if (stop == 0) {
      m = m * powers_of_ten[8] + eight_digit_value(d);
      p += 8;
      continue;
    }
    const std::size_t n = first_marked(stop);
    // Four digits or fewer (most operands and small values) in 32 bits.
    if (n > 4)
      m = m * powers_of_ten[n] + eight_digit_value(d << (64 - 8 * n));
    else if (n > 0)
      m = m * powers_of_ten[n] + four_digit_value(static_cast<std::uint32_t>(d) << (32 - 8 * n));
    magnitude = m;
    return p + n;
  }
}

// The first digits at p: their count (0 when p holds no digit) and their
// number, when fewer than eight; `all` when the eight bytes are digits (and
// more may follow). The common first group of scan::digits, with nothing
// before it to carry.
struct first_digits {
  std::size_t count = 0;
  std::uint64_t magnitude = 0;
  bool all = false;
};
[[gnu::always_inline]] inline first_digits leading_digits(const char* p) noexcept {
  const std::uint64_t d = load8(p) - bytes(grammar::first_digit);
  const std::uint64_t stop = non_digit_mask(d);
  if (stop == 0) return {8, eight_digit_value(d), true};
  const std::size_t n = first_marked(stop);
  if (n > 4) return {n, eight_digit_value(d << (64 - 8 * n)), false};
  if (n > 0) return {n, four_digit_value(static_cast<std::uint32_t>(d) << (32 - 8 * n)), false};
  return {};
}

namespace detail {
constexpr unsigned digit(char c) noexcept { return grammar::digit_value(c); }
// Twelve digits from 0 stay below `saturated`, so they need no test.
inline constexpr std::size_t exact_digits = 12;
static_assert(saturated > 999'999'999'999, "twelve digits never reach the bound");

}  // namespace detail

// Adds the digits from p, up to the first byte that is not one, to the
// magnitude m, held at `saturated`, and returns where it stopped: for a
// number cut at the end of a read, one call per part.
inline const char* digits(const char* p, std::uint64_t& m) noexcept {
  std::uint64_t v = m;
  for (unsigned d; (d = detail::digit(*p)) < 10; ++p) v = std::min<std::uint64_t>(v * 10 + d, saturated);
  m = v;
  return p;
}

// Steps over an optional sign at p.
inline const char* past_sign(const char* p) noexcept { return p + (grammar::sign(*p) ? 1 : 0); }
inline const char* sign(const char* p, bool& negative) noexcept {
  negative = *p == grammar::minus;
  return past_sign(p);
}
// All ones when the sign c is '-', otherwise 0: (m ^ mask) - mask is then
// m with that sign, with no branch. The difference of c from '-', less
// one, is negative for '-' alone.
constexpr std::int32_t minus_mask(char c) noexcept {
  return static_cast<std::int32_t>((static_cast<unsigned char>(c) ^ unsigned{grammar::minus}) - 1) >> 31;
}
static_assert(
    [] {
      for (unsigned c = 0; c < 256; ++c)
        if ((minus_mask(static_cast<char>(c)) == -1) != (static_cast<char>(c) == grammar::minus) ||
            (minus_mask(static_cast<char>(c)) != -1 && minus_mask(static_cast<char>(c)) != 0))
          return false;
      return true;
    }(),
    "minus_mask is all ones for the minus sign alone");

// The number a sign and a magnitude stand for.
constexpr std::int64_t signed_value(bool negative, std::uint64_t m) noexcept {
  const auto v = static_cast<std::int64_t>(m);
  return negative ? -v : v;
}

struct number {
  const char* end;  // the first byte after it
  std::int64_t value;
  bool ok;  // false: no digit after the sign
};

// The commonest number, an optional sign and one to four digits, read with
// one 4-byte load and no 64-bit constant: ok when they stand at p, with the
// byte after them at `end`. When that byte is no digit, it is the number
// whole(p) reads; otherwise the number is longer (a test checks both on
// every such text). For the loop of short programs, whose registers are
// few; whole() keeps its own first test of 8 bytes, which also finds the
// byte after the digits: built on this one instead, it cost 0.5 more
// instructions per byte on blocks of small programs and 1.3 more on a
// batch of full-range values (callgrind).
struct small_number {
  const char* end;
  std::int32_t value;
  bool ok;
};
[[gnu::always_inline]] inline small_number small(const char* p) noexcept {
  const char* first = past_sign(p);
  std::uint32_t x;
  std::memcpy(&x, first, sizeof x);
  if constexpr (!little_endian) x = __builtin_bswap32(x);
  const std::uint32_t d = x - static_cast<std::uint32_t>(bytes(grammar::first_digit));
  const std::uint32_t stop = non_digit_mask(d);
  // The high bit of the first byte that is no digit, at 8n + 7; 32 when
  // all four are digits.
  const auto at = static_cast<unsigned>(std::countr_zero(stop));
  const unsigned n = at / 8;
  const unsigned shift = 32 - (at & ~7u);  // right-aligns the n digits
  const auto m =
      static_cast<std::int32_t>(four_digit_value(static_cast<std::uint32_t>(std::uint64_t{d} << shift)));
  // Negated without a branch, as the sign is as likely as not (measured
  // with callgrind, the mask from the byte itself saves 5 instructions a
  // block of small programs against one from the test for '-').
  const std::int32_t flip = minus_mask(*p);
  return {first + n, (m ^ flip) - flip, n != 0};
}

// Scans a number that starts at p: the first 8-byte group on its own
// (there is nothing to carry into it), then whole groups for longer
// numbers. Measured with callgrind against a loop with a branch per digit:
// 20.9 instructions per input byte against 23.0 on a large batch of
// full-range values, 24.2 against 23.9 on blocks of small programs and
// values; in time, 8% less on the values and as fast on the blocks.
// Always inlined: called, from the AVX2 build of the loop of short
// programs, it costs 15 instructions a number more (callgrind).
[[gnu::always_inline]] inline number whole(const char* p) noexcept {
  bool negative = false;
  const char* first = sign(p, negative);
  // One to four digits, the commonest operands and small values, first:
  // one test, then four_digit_value (callgrind: 9 instructions fewer a number
  // on blocks of small programs).
  {
    const std::uint64_t d = load8(first) - bytes(grammar::first_digit);
    const std::uint64_t stop = non_digit_mask(d);
    const auto n = static_cast<std::size_t>(std::countr_zero(stop)) / 8;  // 8 when all are digits
    if (n - 1 < 4) [[likely]]
      return {first + n,
              signed_value(negative, four_digit_value(static_cast<std::uint32_t>(d) << (32 - 8 * n))), true};
  }
  const first_digits head = leading_digits(first);
  std::uint64_t m = head.magnitude;
  const char* stop = head.all ? groups(first + 8, m) : first + head.count;
  // One test for the two rare cases: no digit, or more than can be exact.
  const auto n = static_cast<std::size_t>(stop - first);
  if (n - 1 >= detail::exact_digits) {
    if (n == 0) return {stop, 0, false};
    m = 0;
    digits(first, m);  // leading zeros, or a number past the range
  }
  return {stop, signed_value(negative, m), true};
}

#if defined(STACKRUN_AVX2_TARGET)
// --- Sixteen bytes at a time, for AVX2 builds. ----------------------------

namespace wide {

// The digits at p: their count (0 to 16) and their number. whole() states
// the rule of a number; this reads only its digits, for readers that check
// what ends them and leave every other case to whole().
struct run {
  std::size_t count;
  std::uint64_t magnitude;
};

// Shuffles that move the first n of 16 bytes to the end, zeros before them,
// so that the last digit always stands in the last byte.
inline constexpr auto to_end = [] {
  std::array<std::array<std::int8_t, 16>, 17> t{};
  for (std::size_t n = 0; n <= 16; ++n)
    for (std::size_t j = 0; j < 16; ++j) t[n][j] = static_cast<std::int8_t>(j + n >= 16 ? j + n - 16 : -1);
  return t;
}();

// One 16-byte load: a mask of the bytes that are not digits (a byte less
// '0' is a digit below 10, and with 118 added, saturating, one has its high
// bit set exactly when it is not), then the digits right-aligned and joined
// pairwise by multiply-adds (2, 4, then 8 digits a lane).
STACKRUN_AVX2_TARGET inline run digits16(const char* p) noexcept {
  const __m128i d =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(grammar::first_digit));
  const auto other = static_cast<unsigned>(_mm_movemask_epi8(_mm_adds_epu8(d, _mm_set1_epi8(127 - 9))));
  const auto n = static_cast<std::size_t>(std::countr_zero(other | 0x10000));
  const __m128i y = _mm_shuffle_epi8(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(to_end[n].data())));
  __m128i t = _mm_maddubs_epi16(y, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
  t = _mm_madd_epi16(t, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
  t = _mm_packus_epi32(t, t);
  t = _mm_madd_epi16(t, _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
  const auto q = static_cast<std::uint64_t>(_mm_cvtsi128_si64(t));
  return {n, (q & 0xFFFFFFFF) * powers_of_ten[8] + (q >> 32)};
}

}  // namespace wide
#endif

}  // namespace stackrun::scan
