// stackrun: a small integer stack machine, as a library.
//
// A program is compiled once from its text (or from instructions) and then
// run on one input value or on a span of them. Every run ends in one of the
// outcome kinds; none of them is reported by exception.
//
//   stackrun::program p = stackrun::compile("NUM 3 MUL NUM 1 ADD");
//   stackrun::outcome o = stackrun::run(p, 14);           // {kind::result, 43}
//
//   std::vector<std::int64_t> in{1, 2, 3, 2000000000};
//   std::vector<stackrun::outcome> out(in.size());
//   stackrun::run(p, in, out);                           // 4, 7, 10, input_error
//
// The machine: ten instructions (NUM k, POP, INV, DUP, SWP, ADD, SUB, MUL,
// DIV, MOD) over values in -1e9..1e9; any other word does nothing. A run
// starts with the input alone on the stack and ends in a result when one
// value is left. How a program is compiled and run is described at the top
// of machine/compiler.cpp.
//
// Link with the CMake target stackrun::stackrun (find_package(stackrun)),
// which asks for C++20, or pkg-config's stackrun, which leaves the language
// standard to the consumer: compile as C++20 or later.
#pragma once

#if __cplusplus < 202002L
#error "<stackrun/stackrun.hpp> needs C++20 or later (-std=c++20)"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace stackrun {

// Every value the machine holds.
using value = std::int32_t;
inline constexpr value value_limit = 1'000'000'000;

// The one range test: -1e9 <= v <= 1e9. One unsigned compare, so that loops
// over many values vectorise.
constexpr bool in_range(std::int64_t v) noexcept {
  return static_cast<std::uint64_t>(v) + static_cast<std::uint64_t>(value_limit) <=
         static_cast<std::uint64_t>(2 * std::int64_t{value_limit});
}

enum class kind : std::uint8_t {
  result,       // one value left at the end
  underflow,    // an instruction found too few values
  value_error,  // a zero divisor, or a result outside the range
  depth_error,  // the end reached with no value or with two or more
  input_error,  // the input value lies outside the range: the program was not run
};

struct outcome {
  stackrun::kind kind = stackrun::kind::result;
  stackrun::value value = 0;  // 0 unless kind is result
  friend bool operator==(const outcome&, const outcome&) = default;
};

// One instruction as read: the word, and the operand that follows "NUM"
// (ignored for every other word; an operand outside the range makes NUM do
// nothing).
struct instruction {
  std::string word;
  std::int64_t operand = 0;
};

// Program text that is not a program: what() says what is wrong.
class syntax_error : public std::invalid_argument {
 public:
  syntax_error(const std::string& what, std::size_t offset) : std::invalid_argument(what), offset_(offset) {}
  // Byte offset of the fault in the text: the word END, or where NUM's
  // number was due.
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

namespace detail {
struct code;
}

// A compiled program: immutable, cheap to copy and move, and safe to run
// from any number of threads at once.
class program {
 public:
  program() noexcept;  // the empty program: every run gives its input
  // The compiled steps, one per line (for debugging and for tests).
  std::string listing() const;

 private:
  std::shared_ptr<const detail::code> code_;
  friend const detail::code& code_of(const program& p) noexcept;
  friend program make_program(detail::code&& c);
};

// Program text as it stands before "END": words separated by white space,
// each "NUM" followed by a number (an optional sign and digits, which may
// run into the next word, as in "NUM 5ADD"). Throws syntax_error when a NUM
// lacks its number or the text holds the word "END".
program compile(std::string_view text);
program compile(std::span<const instruction> instructions);

// Runs p on one input, or on each input of a span into the outcome at the
// same index. Inputs outside the range give input_error. A batch run
// allocates nothing per value. outcomes.size() != inputs.size() throws
// std::invalid_argument.
outcome run(const program& p, std::int64_t input);
void run(const program& p, std::span<const std::int64_t> inputs, std::span<outcome> outcomes);
void run(const program& p, std::span<const std::int32_t> inputs, std::span<outcome> outcomes);

// Runs every program on every input: outcomes[i * inputs.size() + j] is
// program i on input j. threads == 0 uses every CPU the process may use;
// the outcomes are the same for every thread count. A size mismatch throws
// std::invalid_argument.
void evaluate(std::span<const program> programs, std::span<const std::int64_t> inputs,
              std::span<outcome> outcomes, unsigned threads = 0);

}  // namespace stackrun
