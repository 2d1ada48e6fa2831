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

void open(output& out, sink dst, std::size_t size);
// Writes what is buffered; false once a write has failed.
bool flush(output& out);

// Room for the longest line, "-1000000000\n" or "ERROR underflow\n", with
// slack for fixed-size copies.
inline constexpr std::size_t longest_line = 16;
// Lines that cursor() finds room for at once in a buffer of any size.
inline constexpr std::size_t least_lines = 16;

// 0 to 9999 as four digit values (0 to 9) each, the first lowest. 40 KB.
inline constexpr std::array<std::uint32_t, 10000> four_digit_values = [] {
  std::array<std::uint32_t, 10000> t{};
  for (std::uint32_t i = 0; i < t.size(); ++i)
    t[i] = (i / 1000) | (i / 100 % 10) << 8 | (i / 10 % 10) << 16 | (i % 10) << 24;
  return t;
}();

// The eight decimal digits of u < 10^8 as byte values 0..9, the first
// digit in the lowest byte: its two halves from the table, with no branch
// per digit. Cheaper than splitting halves, quarters and eighths side by
// side by multiplies and shifts, in one word or in 16-bit AVX2 lanes:
// 59.3 against 63.7 million instructions on a slice of full-range
// results, 3% less time.
constexpr std::uint64_t eight_digit_bytes(std::uint32_t u) noexcept {
  const std::uint32_t high = u / 10000;
  return four_digit_values[high] | std::uint64_t{four_digit_values[u - high * 10000]} << 32;
}
static_assert(eight_digit_bytes(12345678) == 0x0807060504030201ull);
static_assert(eight_digit_bytes(0) == 0 && eight_digit_bytes(99999999) == scan::bytes(9));

// The lines of 0 to 9999, each as one word: its digits and line feed, the
// first lowest, and its length in the highest byte. 80 KB, of which small
// programs touch the first lines most. Cheaper than two pairs of digits
// from a table of 100, with or without a table of the lines below 1000
// tried first: 37.14 against 37.35 and 37.38 million instructions on a
// slice of blocks of small programs; 40.3 against 43.8 and 41.0 on a
// population of small programs on 64 values; 63.7 against 63.9 on a
// batch of full-range results; in time, 3% to 6% less on each
// (callgrind, and side by side).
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

// The line of a result at `at`: its decimal digits, with "-" when
// negative; returns the end of the line. Needs longest_line bytes of room.
[[gnu::always_inline]] inline char* write_value(char* at, value v) noexcept {
  *at = '-';
  at += v < 0 ? 1 : 0;
  const auto u = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  // The buffer keeps room for whole 8-byte stores.
  if (u < short_line_count) {
    // Small results, the most common in small programs: the line whole.
    const std::uint64_t line = short_lines[u];
    scan::store8(at, line);
    return at + (line >> 56);
  }
  // |v| <= 10^9: nine digits (most of the range), fewer, or 10^9 itself.
  static_assert(value_limit == 1'000'000'000, "the longest result has ten digits");
  const std::uint32_t high = u / 100000000;
  const std::uint64_t low = eight_digit_bytes(u - high * 100000000);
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
