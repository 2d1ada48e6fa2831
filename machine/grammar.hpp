// The grammar of program text and of the input stream, stated once. Every
// reader (compile(text), the filter's general reader, its bulk readers and
// quick road, the splitter of the parallel road) tests bytes and words
// through these definitions, or through a form derived from them at
// compile time (the table of blanks in code.hpp, the 8-byte masks in
// scan.hpp, the vector classes in the splitter), tied by a static_assert
// where the form is written by hand. Not installed.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace stackrun::grammar {

// White space, which separates words: the space and the run of control
// bytes from tab to carriage return (\t \n \v \f \r).
inline constexpr char space = ' ';
inline constexpr char first_control_blank = '\t';
inline constexpr char last_control_blank = '\r';
constexpr bool blank(char c) noexcept {
  return c == space || (c >= first_control_blank && c <= last_control_blank);
}

// A number: an optional sign, then decimal digits; it ends at the first
// byte that is no digit, which starts the next token.
inline constexpr char minus = '-';
inline constexpr char plus = '+';
constexpr bool sign(char c) noexcept { return c == minus || c == plus; }
inline constexpr char first_digit = '0';
inline constexpr char last_digit = '9';
constexpr unsigned digit_value(char c) noexcept {
  return static_cast<unsigned>(static_cast<unsigned char>(c) - static_cast<unsigned char>(first_digit));
}
constexpr bool digit(char c) noexcept { return digit_value(c) <= digit_value(last_digit); }

// The word that ends a program, and the word that ends the input where a
// program would begin.
inline constexpr std::string_view end_word = "END";
inline constexpr std::string_view quit_word = "QUIT";

// A batch's count is a number of 32 bits; one outside them is malformed.
inline constexpr std::int64_t least_count = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int64_t most_count = std::numeric_limits<std::int32_t>::max();
constexpr bool count_in_range(std::int64_t n) noexcept { return n >= least_count && n <= most_count; }

// What the readers rely on of these sets.
static_assert(!blank(minus) && !blank(plus) && !blank(first_digit) && !blank(last_digit),
              "signs and digits are not white space");
static_assert(!digit(minus) && !digit(plus) && digit_value(last_digit) == 9,
              "ten digits, no sign among them");
static_assert(end_word.size() == 3, "END is read as a three-byte word, as the command words are");

}  // namespace stackrun::grammar
