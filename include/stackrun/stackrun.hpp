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
// A population of programs runs on many inputs at once (evaluate), or is
// scored against targets without the table of every run (score):
//
//   std::vector<double> f(programs.size());
//   stackrun::score(programs, in, targets, f, {.loss = stackrun::loss::squared});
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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The commands as numbers, in the order of the opcode table; NOP stands
// for every other word (Python: stackrun.Op).
enum class opcode : std::uint8_t { NUM, POP, INV, DUP, SWP, ADD, SUB, MUL, DIV, MOD, NOP };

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

class program;
namespace detail {
struct body;
inline std::uint64_t hash_of(const program& p) noexcept;   // defined inside the library
inline std::uint32_t shape_of(const program& p) noexcept;  // likewise
// The library's inside: the body of a program, reached through these and
// no other way (not by argument-dependent lookup from a program).
inline const body& body_of(const program& p) noexcept;  // likewise
program make_program(body&& b);
// A copy of p that does not own its body: no count to change, so a caller
// that holds p alive for a whole call (the Python module, over a list of
// Program objects) hands over many programs without touching each one's
// memory. Valid only while p is.
program borrow(const program& p) noexcept;
}  // namespace detail

// A compiled program: immutable, cheap to copy and move, and safe to run
// from any number of threads at once. It keeps the instructions it was
// compiled from beside its code, for tracing and for arrays; running never
// reads them.
class program {
 public:
  program() noexcept;  // the empty program: every run gives its input
  // The compiled steps, one per line (for debugging and for tests).
  std::string listing() const;

  // The instructions, in order ("NUM 3" is one).
  std::size_t size() const noexcept;
  std::span<const opcode> ops() const noexcept;
  // The operand of each NUM, as read (0 for every other instruction). One
  // outside the range is kept, and makes NUM do nothing; from text, a
  // number of more than twelve digits reads as 10^12 with its sign.
  std::span<const std::int64_t> operands() const noexcept;
  // Instruction i's word as written ("num" and "FOO" are NOPs); a program
  // made from opcodes reads "NOP" for NOP. Empty for i >= size().
  std::string_view word(std::size_t i) const noexcept;

 private:
  std::shared_ptr<const detail::body> body_;
  std::uint64_t hash_ = 0;   // of the code, beside it: a population's are read in one sweep
  std::uint32_t size_ = 0;   // size(), beside it for the same reason; all ones: larger, in the body
  std::uint32_t shape_ = 0;  // the kinds of its steps, folded (the library's order of runs)
  friend inline const detail::body& detail::body_of(const program& p) noexcept;
  friend inline std::uint64_t detail::hash_of(const program& p) noexcept;
  friend inline std::uint32_t detail::shape_of(const program& p) noexcept;
  friend program detail::make_program(detail::body&& b);
  friend program detail::borrow(const program& p) noexcept;
};

// Program text as it stands before "END": words separated by white space,
// each "NUM" followed by a number (an optional sign and digits, which may
// run into the next word, as in "NUM 5ADD"). Throws syntax_error when a NUM
// lacks its number or the text holds the word "END".
program compile(std::string_view text);
// The same, and with strict, refuses what the filter's --strict refuses in
// a program, as a syntax_error at the word or the number: a word that is no
// command (QUIT, a typo, a command in the wrong case, a number where a
// command is due) and a number that runs into other characters
// ("NUM 5ADD").
program compile(std::string_view text, bool strict);
program compile(std::span<const instruction> instructions);
// From arrays: ops[i] with operands[i] (read for NUM only). Spans of
// different sizes, or an opcode above NOP, throw std::invalid_argument
// naming the first bad index.
program compile(std::span<const opcode> ops, std::span<const std::int64_t> operands);

// Runs p on one input, or on each input of a span into the outcome at the
// same index. Inputs outside the range give input_error. A batch run
// allocates nothing per value. outcomes.size() != inputs.size() throws
// std::invalid_argument.
outcome run(const program& p, std::int64_t input);
void run(const program& p, std::span<const std::int64_t> inputs, std::span<outcome> outcomes);
void run(const program& p, std::span<const std::int32_t> inputs, std::span<outcome> outcomes);

// --- Populations: many programs on many inputs. -------------------------
//
// Thread counts: 0 uses every CPU the process may use, 1 to max_threads
// that many (a count above the CPUs runs on all of them); a larger count
// throws std::invalid_argument. The answers never depend on the count or
// on the order of work. Within one call, programs whose compiled code is
// the same run once and share their answers.
inline constexpr unsigned max_threads = 4096;

// Watching a long evaluate or score from another thread.
struct progress {
  std::atomic<std::size_t> done{0};  // programs finished so far in this call
  // Set it and the call ends within milliseconds, throwing cancelled; the
  // results it was writing are then partly written.
  std::atomic<bool> stop{false};
};

// What evaluate and score throw when their progress::stop is set.
class cancelled : public std::runtime_error {
 public:
  cancelled() : std::runtime_error("stackrun: cancelled") {}
};

// A population from arrays: program i is ops[offsets[i] .. offsets[i +
// 1]) with the operands at the same places, as compile(ops, operands)
// makes it; the programs are compiled on `threads` threads where there
// are enough of them to pay, and programs of the same instructions (the
// same opcodes, and the same operand to each NUM) are compiled once and
// share what was compiled. Spans of different sizes, an opcode above
// NOP, or offsets (one more than there are programs) that do not rise
// from 0 to ops.size() throw std::invalid_argument naming the first bad
// index.
std::vector<program> compile(std::span<const opcode> ops, std::span<const std::int64_t> operands,
                             std::span<const std::int64_t> offsets, unsigned threads = 0);

// Runs every program on every input: row-major tables, values[i *
// inputs.size() + j] and kinds[...] are program i on input j (value 0
// unless the kind is result). A size that is not programs.size() *
// inputs.size() throws std::invalid_argument.
void evaluate(std::span<const program> programs, std::span<const std::int64_t> inputs,
              std::span<value> values, std::span<kind> kinds, unsigned threads = 0,
              progress* watch = nullptr);
// The same into one table of outcomes.
void evaluate(std::span<const program> programs, std::span<const std::int64_t> inputs,
              std::span<outcome> outcomes, unsigned threads = 0, progress* watch = nullptr);

// How score measures a program against the targets, over the runs that
// end in a result:
enum class loss : std::uint8_t {
  absolute,  // the sum of |result - target|
  squared,   // the sum of (result - target)^2
  hits,      // the number of runs whose result equals the target
};

struct score_options {
  stackrun::loss loss = loss::absolute;
  // Added for each run that ends in no result (absolute and squared).
  double penalty = std::numeric_limits<double>::infinity();
  // A score above it is +inf (absolute and squared); the program may then
  // stop being run once its running loss exceeds it.
  double limit = std::numeric_limits<double>::infinity();
  unsigned threads = 0;
  progress* watch = nullptr;
};

// One score per program against targets[j] for inputs[j], without the
// table of every run: memory grows with programs + inputs, never with
// their product.
//
// The absolute and squared losses are exact: each term, and their sum S
// over the runs with a result, in integers (targets may be any int64),
// rounded once to the nearest double. With F runs that end in no result
// (an input outside the range is one), the score is double(S) when F is
// 0, else
//     double(S) + double(F) * penalty
// in double arithmetic (one rounding each for the product and the sum);
// it is +inf when that is above the limit. The penalty must be
// >= 0 and the limit not NaN, else std::invalid_argument. With loss::hits
// the score is the exact count of hits (a run with no result is never
// one); penalty and limit do not apply.
//
// Sizes that do not match (targets and inputs, scores and programs) throw
// std::invalid_argument.
void score(std::span<const program> programs, std::span<const std::int64_t> inputs,
           std::span<const std::int64_t> targets, std::span<double> scores,
           const score_options& options = {});
// The count of hits as integers: options.loss must be loss::hits.
void score(std::span<const program> programs, std::span<const std::int64_t> inputs,
           std::span<const std::int64_t> targets, std::span<std::int64_t> hits,
           const score_options& options = {.loss = loss::hits});

// --- Tracing: one run, word by word. -------------------------------------

// One instruction carried out.
struct trace_step {
  std::size_t index = 0;        // its place in the program, from 0
  std::string word;             // as written, NUM with its operand: "NUM 5", "ADD", "foo"
  std::vector<value> stack;     // after it, bottom first; a failing word's is the stack it found
  kind failure = kind::result;  // underflow or value_error where the run stopped at this word
};

struct trace_result {
  std::vector<trace_step> steps;  // the words carried out, in order
  stackrun::outcome outcome;      // always run(p, input)'s
};

// Runs p on input as run does, one instruction at a time, keeping every
// step: for people (the filter's --trace, Program.trace, the playground),
// not for speed; it reads the program's instructions, never its compiled
// code. An input outside the range gives no step and input_error; a run
// that ends with other than one value ends after its last step in
// depth_error.
trace_result trace(const program& p, std::int64_t input);
// The same steps handed to `each` as they are made, none kept (memory
// stays at one stack however long the run); returns the outcome.
outcome trace(const program& p, std::int64_t input, const std::function<void(const trace_step&)>& each);

}  // namespace stackrun
