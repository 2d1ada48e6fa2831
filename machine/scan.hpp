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

// Adds the digits from p to the magnitude m, up to `end` or the first byte
// that is not a digit, and returns where it stopped. A number cut at the
// end of a block goes on with the next call.
inline const char* digits(const char* p, const char* end, std::uint64_t& m) noexcept {
  std::uint64_t v = m;
  for (; p < end; ++p) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    if (d >= 10) break;
    v = std::min(v * 10 + d, saturated);
  }
  m = v;
  return p;
}

// Steps over an optional sign at p (p < end).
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

// Scans a number that starts at p (p < end).
inline number whole(const char* p, const char* end) noexcept {
  bool negative = false;
  const char* first = sign(p, negative);
  std::uint64_t m = 0;
  const char* stop = digits(first, end, m);
  return {stop, signed_value(negative, m), stop != first};
}

}  // namespace stackrun::scan
