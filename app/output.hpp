// Buffered answer lines. Nothing reaches the sink until a flush; the
// driver flushes before every read that may wait and at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "io.hpp"
#include "machine.hpp"
#include "scan.hpp"

#if defined(STACKRUN_AVX2_TARGET)
#include <immintrin.h>
#endif

namespace stackrun {

struct output {
  // Not copied: a copy's pointers would point into the original's buffer.
  output() = default;
  output(const output&) = delete;
  output& operator=(const output&) = delete;
  output(output&&) noexcept = default;
  output& operator=(output&&) noexcept = default;
  ~output() = default;

  sink dst;
  std::vector<char> buf;
  // The end of what is buffered, and the end of the buffer: pointers, so
  // that the test for room is one compare.
  char* at = nullptr;
  char* stop = nullptr;
  int error = 0;  // errno of the first failed write; later output is dropped
};

void open(output& out, sink dst, std::size_t block);
// Writes what is buffered; false once a write has failed.
bool flush(output& out);

// Room for the longest line, "-1000000000\n" or "ERROR underflow\n", with
// slack for fixed-size copies.
inline constexpr std::size_t longest_line = 16;
// Lines that cursor() finds room for at once in a buffer of any size.
inline constexpr std::size_t least_lines = 16;

namespace detail {
// The eight decimal digits of u < 10^8 as byte values 0..9, the first
// digit in the lowest byte: halves, quarters and eighths side by side in
// one word, each split by a multiply and a shift (exact below 10^4, 100
// and 10), with no branch or table per digit.
constexpr std::uint64_t eight_digits(std::uint32_t u) noexcept {
  const std::uint64_t fours = (u / 10000) | (std::uint64_t{u % 10000} << 32);
  const std::uint64_t hundreds = ((fours * 10486) >> 20) & 0x0000007F0000007Full;
  const std::uint64_t twos = hundreds | ((fours - hundreds * 100) << 16);
  const std::uint64_t tens = ((twos * 103) >> 10) & 0x000F000F000F000Full;
  return tens | ((twos - tens * 10) << 8);
}
static_assert(eight_digits(12345678) == 0x0807060504030201ull);
static_assert(eight_digits(0) == 0 && eight_digits(99999999) == scan::bytes(9));

// The lines of 0 to 9999, each as one word: its digits and line feed, the
// first lowest, and its length in the highest byte. 80 KB, of which small
// programs touch the first lines most. Measured against two pairs of
// digits from a table of 100 (which this replaced) and a table of the
// lines below 1000 before them: 37.35, 37.38 and 37.14 million
// instructions on a slice of blocks of small programs; 41.0 and 40.3
// against 43.8 on a population of small programs on 64 values; 63.7
// against 63.9 on a batch of full-range results; in time, 3% to 6% less
// on each (callgrind, and side by side).
inline constexpr std::size_t short_line_count = 10000;
inline constexpr std::array<std::uint64_t, short_line_count> short_lines = [] {
  std::array<std::uint64_t, short_line_count> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::uint64_t line = 0;
    std::size_t n = 0;
    for (std::size_t rest = i, digits = i < 10     ? 1
                                        : i < 100  ? 2
                                        : i < 1000 ? 3
                                                   : 4;
         digits > 0; --digits, rest /= 10)
      line |= std::uint64_t{'0' + rest % 10} << (8 * (digits - 1)), ++n;
    t[i] = line | std::uint64_t{'\n'} << (8 * n) | std::uint64_t{n + 1} << 56;
  }
  return t;
}();
static_assert(short_lines[7] == (0x0A37 | std::uint64_t{2} << 56) &&
              short_lines[9051] == (0x0A31353039 | std::uint64_t{5} << 56));
}  // namespace detail

#if defined(STACKRUN_AVX2_TARGET)
namespace wide {
// eight_digits with 16-bit lanes, for AVX2 builds: the two halves of four
// digits, each in four lanes (times 4, which leaves room for the one lane
// that divides by 1), are divided at once by 1000, 100, 10 and 1 (a
// multiply, then a shift as a multiply by a power of two), and each digit
// is its lane less ten times the lane before.
STACKRUN_AVX2_TARGET inline std::uint64_t eight_digits(std::uint32_t u) noexcept {
  const std::uint32_t high = u / 10000;
  const std::uint32_t halves = (high | (u - high * 10000) << 16) << 2;
  const __m128i x = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(halves)),
                                     _mm_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3));
  // 4x * m >> (16 + k) is x / 1000, x / 100, x / 10, x, exact below 10^4.
  const __m128i by = _mm_mulhi_epu16(
      x, _mm_setr_epi16(static_cast<short>(33555), static_cast<short>(41944), static_cast<short>(52429),
                        static_cast<short>(32768), static_cast<short>(33555), static_cast<short>(41944),
                        static_cast<short>(52429), static_cast<short>(32768)));
  const __m128i lead =
      _mm_mulhi_epu16(by, _mm_setr_epi16(1 << 5, 1 << 8, 1 << 11, static_cast<short>(1 << 15), 1 << 5, 1 << 8,
                                         1 << 11, static_cast<short>(1 << 15)));
  const __m128i d = _mm_sub_epi16(lead, _mm_slli_epi64(_mm_mullo_epi16(lead, _mm_set1_epi16(10)), 16));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(d, d)));
}
}  // namespace wide
#endif

namespace detail {
// The line of a result at `at`, its eight-digit groups made by `eight`.
template <std::uint64_t (*eight)(std::uint32_t)>
[[gnu::always_inline]] inline char* write_value_by(char* at, value v) noexcept {
  *at = '-';
  at += v < 0 ? 1 : 0;
  const auto u = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  // The buffer keeps room for whole 8-byte stores.
  if (u < detail::short_line_count) {
    // Small results, the most common in small programs: the line whole.
    const std::uint64_t line = detail::short_lines[u];
    scan::store8(at, line);
    return at + (line >> 56);
  }
  // |v| <= 10^9: nine digits (most of the range), fewer, or 10^9 itself.
  static_assert(value_limit == 1'000'000'000, "the longest result has ten digits");
  const std::uint32_t high = u / 100000000;
  const std::uint64_t low = eight(u - high * 100000000);
  // Nine digits with one test (high from 1 to 9), then 10^9 itself.
  if (high - 1 < 9) [[likely]] {
    at[0] = static_cast<char>('0' + high);
    scan::store8(at + 1, low + scan::bytes('0'));
    at[9] = '\n';
    return at + 10;
  }
  if (high == 10) [[unlikely]] {
    constexpr std::string_view limit = "1000000000\n";
    std::memcpy(at, limit.data(), limit.size());
    return at + limit.size();
  }
  // Fewer than nine: the eight lose their leading zeros (but one, which
  // u >= 10000 never needs; it keeps the shift below 64).
  const std::size_t zeros = scan::first_marked(low | (std::uint64_t{1} << 56));
  scan::store8(at, (low + scan::bytes('0')) >> (8 * zeros));
  const std::size_t n = 8 - zeros;
  at[n] = '\n';
  return at + n + 1;
}
}  // namespace detail

// The line of a result at `at`: its decimal digits, with "-" when
// negative; returns the end of the line. Needs longest_line bytes of room.
[[gnu::always_inline]] inline char* write_value(char* at, value v) noexcept {
  return detail::write_value_by<detail::eight_digits>(at, v);
}

#if defined(STACKRUN_AVX2_TARGET)
// The same, for AVX2 builds (where avx2_supported()).
STACKRUN_AVX2_TARGET inline char* write_value_wide(char* at, value v) noexcept {
  return detail::write_value_by<wide::eight_digits>(at, v);
}
#endif

inline char* write_error(char* at) noexcept {
  constexpr std::string_view line = "ERROR\n";
  std::memcpy(at, line.data(), line.size());
  return at + line.size();
}

// Room for `lines` lines from the cursor on (flushing first if need be;
// at most least_lines, or the block's size over longest_line): write them at cursor(),
// then commit() where they end.
inline char* cursor(output& out, std::size_t lines) {
  if (static_cast<std::size_t>(out.stop - out.at) < lines * longest_line) flush(out);
  return out.at;
}
// The same, false when the write that made room failed (the lines are
// then dropped); the cursor is out.at.
inline bool room_for(output& out, std::size_t lines) {
  return static_cast<std::size_t>(out.stop - out.at) >= lines * longest_line || flush(out);
}
inline void commit(output& out, char* end) noexcept { out.at = end; }

inline void put_value(output& out, value v) { commit(out, write_value(cursor(out, 1), v)); }

inline void put_error(output& out) { commit(out, write_error(cursor(out, 1))); }

// The line for an outcome with the kind of a failure named: the value, or
// "ERROR underflow", "ERROR value", "ERROR depth" or "ERROR input".
void put_explained(output& out, outcome o);

inline void put_blank(output& out) {
  char* at = cursor(out, 1);
  *at = '\n';
  commit(out, at + 1);
}

}  // namespace stackrun
