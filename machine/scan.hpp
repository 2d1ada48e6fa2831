// The number scanner: an optional sign and decimal digits, as they stand in
// program text and in the input stream. compile(text) and the stream
// reader both read numbers through it. Not installed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include <stackrun/stackrun.hpp>

namespace stackrun::scan {

// Every reader tests a number against a range no wider than 32 bits (the
// values, NUM's operand, the count of a batch), so past this bound a
// magnitude only means "too large": it stays here, however many digits
// follow, and never wraps.
inline constexpr std::uint64_t saturated = 1'000'000'000'000;
static_assert(saturated > std::uint64_t{std::numeric_limits<std::uint32_t>::max()},
              "a saturated number lies outside every range tested");
static_assert(saturated * 10 + 9 > saturated, "one more digit cannot wrap");

// Every reader keeps a byte that is not a digit after its text (the stream
// reader a blank after each block, compile(text) the NUL of a string), so
// the scans below need no bound.

namespace detail {
constexpr unsigned digit(char c) noexcept {
  return static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
}
// Twelve digits from 0 stay below `saturated`: no test per digit.
inline constexpr std::ptrdiff_t exact_digits = 12;
static_assert(saturated > 999'999'999'999, "twelve digits never reach the bound");

// The digits from p added to m, a digit at a time, held at `saturated`.
[[gnu::cold, gnu::noinline]] inline std::uint64_t saturating(const char* p, std::uint64_t m) noexcept {
  for (unsigned d; (d = digit(*p)) < 10; ++p) m = std::min<std::uint64_t>(m * 10 + d, saturated);
  return m;
}
}  // namespace detail

// Adds the digits from p to the magnitude m, up to the first byte that is
// not a digit, and returns where it stopped. A number cut at the end of a
// block goes on with the next call, from the m it left.
inline const char* digits(const char* p, std::uint64_t& m) noexcept {
  const char* first = p;
  std::uint64_t v = 0;
  for (unsigned d; (d = detail::digit(*p)) < 10; ++p) v = v * 10 + d;
  // Rare: many digits (leading zeros, or a number past the range), or the
  // rest of a cut number. Counted again with saturation.
  if ((p - first > detail::exact_digits) | (m != 0)) v = detail::saturating(first, m);
  m = v;
  return p;
}

// Steps over an optional sign at p.
inline const char* sign(const char* p, bool& negative) noexcept {
  negative = *p == '-';
  return p + (negative || *p == '+' ? 1 : 0);
}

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

// Scans a number that starts at p.
inline number whole(const char* p) noexcept {
  bool negative = false;
  const char* first = sign(p, negative);
  std::uint64_t m = 0;
  const char* stop = digits(first, m);
  return {stop, signed_value(negative, m), stop != first};
}

}  // namespace stackrun::scan
