// The number scanner: an optional sign and decimal digits, as they stand in
// program text and in the input stream. compile(text) and the stream
// reader both read numbers through it. Not installed.
#pragma once

#include <algorithm>
#include <cstddef>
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

// Every reader keeps this many bytes after its text, the first of them not
// a digit (the stream reader a blank and padding after each block,
// compile(text) blanks after a copy), so the scans below need no bound.
inline constexpr std::size_t slack = 1;

namespace detail {
constexpr unsigned digit(char c) noexcept {
  return static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
}
// Twelve digits from 0 stay below `saturated`, so they need no test.
inline constexpr std::size_t exact_digits = 12;
static_assert(saturated > 999'999'999'999, "twelve digits never reach the bound");

// The digits from p, to the first byte that is not one, accumulated
// without a test: exact for up to exact_digits of them.
inline const char* plain(const char* p, std::uint64_t& m) noexcept {
  std::uint64_t v = 0;
  for (unsigned d; (d = digit(*p)) < 10; ++p) v = v * 10 + d;
  m = v;
  return p;
}
}  // namespace detail

// Adds the digits from p, up to the first byte that is not one, to the
// magnitude m, held at `saturated`, and returns where it stopped: for a
// number cut at the end of a block, one call per piece.
inline const char* digits(const char* p, std::uint64_t& m) noexcept {
  std::uint64_t v = m;
  for (unsigned d; (d = detail::digit(*p)) < 10; ++p) v = std::min<std::uint64_t>(v * 10 + d, saturated);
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
  const char* stop = detail::plain(first, m);
  // One test for the two rare cases: no digit, or more than can be exact.
  const auto n = static_cast<std::size_t>(stop - first);
  if (n - 1 >= detail::exact_digits) {
    if (n == 0) return {stop, 0, false};
    m = 0;
    digits(first, m);  // leading zeros, or a number past the range
  }
  return {stop, signed_value(negative, m), true};
}

}  // namespace stackrun::scan
