// The number formatter against every boundary of the digit count, and a
// stream of values against std::to_chars.
#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <string>

#include "output.hpp"

namespace {

// The text put_value writes for each value, one line each.
std::string formatted(std::initializer_list<stackrun::value> values) {
  stackrun::memory_out text;
  stackrun::output out;
  stackrun::open(out, stackrun::memory_sink(&text), 64);
  for (const stackrun::value v : values) stackrun::put_value(out, v);
  stackrun::flush(out);
  return text.text;
}

struct format_case {
  stackrun::value v;
  const char* text;
};

// 0, and ±(10^k - 1), ±10^k, ±(10^k + 1) for every k up to the range's end.
const format_case format_cases[] = {
    {0, "0"},
    {9, "9"},
    {-9, "-9"},
    {10, "10"},
    {-10, "-10"},
    {11, "11"},
    {-11, "-11"},
    {99, "99"},
    {-99, "-99"},
    {100, "100"},
    {-100, "-100"},
    {101, "101"},
    {-101, "-101"},
    {999, "999"},
    {-999, "-999"},
    {1000, "1000"},
    {-1000, "-1000"},
    {1001, "1001"},
    {-1001, "-1001"},
    {9999, "9999"},
    {-9999, "-9999"},
    {10000, "10000"},
    {-10000, "-10000"},
    {10001, "10001"},
    {-10001, "-10001"},
    {99999, "99999"},
    {-99999, "-99999"},
    {100000, "100000"},
    {-100000, "-100000"},
    {100001, "100001"},
    {-100001, "-100001"},
    {999999, "999999"},
    {-999999, "-999999"},
    {1000000, "1000000"},
    {-1000000, "-1000000"},
    {1000001, "1000001"},
    {-1000001, "-1000001"},
    {9999999, "9999999"},
    {-9999999, "-9999999"},
    {10000000, "10000000"},
    {-10000000, "-10000000"},
    {10000001, "10000001"},
    {-10000001, "-10000001"},
    {99999999, "99999999"},
    {-99999999, "-99999999"},
    {100000000, "100000000"},
    {-100000000, "-100000000"},
    {100000001, "100000001"},
    {-100000001, "-100000001"},
    {999999999, "999999999"},
    {-999999999, "-999999999"},
    {1000000000, "1000000000"},
    {-1000000000, "-1000000000"},
};

TEST(Format, EveryDigitCountBoundary) {
  for (const format_case& c : format_cases)
    EXPECT_EQ(formatted({c.v}), std::string(c.text) + "\n") << "value " << c.v;
}

// Many lines through a small buffer, flushed between them, against
// std::to_chars.
TEST(Format, RandomValuesAsToChars) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<stackrun::value> any(-stackrun::value_limit, stackrun::value_limit);
  stackrun::memory_out text;
  stackrun::output out;
  stackrun::open(out, stackrun::memory_sink(&text), 40);
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    const stackrun::value v = any(rng) >> (i % 31);
    stackrun::put_value(out, v);
    char buf[16];
    expected.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    expected += '\n';
  }
  stackrun::flush(out);
  EXPECT_EQ(text.text, expected);
}

// Every value that the table of lines holds, and past its end.
TEST(Format, EverySmallValueAsToChars) {
  for (stackrun::value v = -20000; v <= 20000; ++v) {
    char buf[stackrun::longest_line];
    char want[16];
    std::string expected(want, std::to_chars(want, want + sizeof want, v).ptr);
    ASSERT_EQ(std::string(buf, stackrun::write_value(buf, v)), expected + "\n") << "value " << v;
  }
}

// The eight digits of every value they take, against digits counted up
// one at a time.
TEST(Format, EightDigitsOnEveryValue) {
  std::uint64_t digits = 0;  // of u, the first lowest, as eight_digit_bytes gives them
  for (std::uint32_t u = 0; u < 100000000; ++u) {
    ASSERT_EQ(stackrun::eight_digit_bytes(u), digits) << "value " << u;
    // Add one: the last digit is the highest byte; nines carry.
    for (int at = 56; at >= 0; at -= 8) {
      const std::uint64_t d = digits >> at & 0xFF;
      digits &= ~(std::uint64_t{0xFF} << at);
      if (d < 9) {
        digits |= (d + 1) << at;
        break;
      }
    }
  }
}

}  // namespace
