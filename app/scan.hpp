// Eight bytes at a time: where white space starts, and decimal digits.
//
// Words of this language are short and numbers have at most ten
// significant digits, so one or two 8-byte loads replace a loop with a
// branch per byte. These helpers read whole 8-byte groups: callers
// guarantee that the bytes they name are readable. Standalone, so that
// every reader of program text can share them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace stackrun::scan {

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
  const std::uint64_t low = x & low_bits;
  const std::uint64_t space = ~((low ^ bytes(' ')) + low_bits);  // high bit: low 7 bits are ' '
  const std::uint64_t from_tab = low + bytes(0x80 - '\t');       // high bit: at least '\t'
  const std::uint64_t past_cr = low + bytes(0x80 - '\r' - 1);    // high bit: beyond '\r'
  return (space | (from_tab & ~past_cr)) & ~x & high_bits;
}

// The index of the lowest byte of x that is not zero (x != 0).
constexpr std::size_t first_marked(std::uint64_t x) noexcept {
  return static_cast<std::size_t>(std::countr_zero(x)) / 8;
}

// For d = x - bytes('0'): the high bit of the first byte of x that is not
// a digit, and possibly of later ones (a borrow or carry may cross into
// them, never into an earlier byte). Zero when all eight are digits.
constexpr std::uint64_t non_digit_mask(std::uint64_t d) noexcept {
  return (d | (d + bytes(0x7F - 9))) & high_bits;
}

// The number that eight digits (a leading zero byte stands for 0) spell,
// the first digit in the lowest byte, as `x - bytes('0')`.
constexpr std::uint32_t eight_digits(std::uint64_t d) noexcept {
  d = d * 10 + (d >> 8);  // pairs in the even bytes
  d = ((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
       ((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
      32;
  return static_cast<std::uint32_t>(d);
}

// The number that four digits spell, as eight_digits does for eight.
constexpr std::uint32_t four_digits(std::uint32_t d) noexcept {
  d = d * 10 + (d >> 8);  // pairs in bytes 0 and 2
  return (d & 0xFF) * 100 + ((d >> 16) & 0xFF);
}

inline constexpr std::array<std::uint64_t, 9> powers_of_ten{1,      10,      100,      1000,     10000,
                                                            100000, 1000000, 10000000, 100000000};

// Scans the decimal digits from p to the first byte that is not one,
// appending them to `magnitude` (which wraps past 19 digits, so callers
// count the digits). Every 8-byte group up to and including the one that
// holds the first non-digit must be readable.
inline const char* digits(const char* p, std::uint64_t& magnitude) noexcept {
  std::uint64_t m = magnitude;
  for (;;) {
    const std::uint64_t d = load8(p) - bytes('0');
    const std::uint64_t stop = non_digit_mask(d);
    if (stop == 0) {
      m = m * powers_of_ten[8] + eight_digits(d);
      p += 8;
      continue;
    }
    const std::size_t n = first_marked(stop);
    // Four digits or fewer (most operands and small values) in 32 bits.
    if (n > 4)
      m = m * powers_of_ten[n] + eight_digits(d << (64 - 8 * n));
    else if (n > 0)
      m = m * powers_of_ten[n] + four_digits(static_cast<std::uint32_t>(d) << (32 - 8 * n));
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
inline first_digits leading_digits(const char* p) noexcept {
  const std::uint64_t d = load8(p) - bytes('0');
  const std::uint64_t stop = non_digit_mask(d);
  if (stop == 0) return {8, eight_digits(d), true};
  const std::size_t n = first_marked(stop);
  if (n > 4) return {n, eight_digits(d << (64 - 8 * n)), false};
  if (n > 0) return {n, four_digits(static_cast<std::uint32_t>(d) << (32 - 8 * n)), false};
  return {};
}

// The digits of a number at p, into a fresh magnitude: the first group
// on its own (there is nothing to carry into it), then scan::digits for
// longer numbers. What every reader of a number calls. Measured with
// callgrind against a loop with a branch per digit: 20.9 instructions per
// input byte against 23.0 on a large batch of full-range values, 24.2
// against 23.9 on blocks of small programs and values.
inline const char* number_digits(const char* p, std::uint64_t& magnitude) noexcept {
  const first_digits head = leading_digits(p);
  magnitude = head.magnitude;
  return head.all ? digits(p + 8, magnitude) : p + head.count;
}

}  // namespace stackrun::scan
