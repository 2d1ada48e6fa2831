// The public API over the compiler and the runner: programs, checked
// inputs, batch runs with per-thread scratch space (whole populations are
// in evaluate.cpp).
#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "machine.hpp"
#include "strict.hpp"

namespace stackrun {

// The function-local static is built on the first call, once even when threads race for it, and
// only read afterwards. With no command added, start leaves the input alone on the stack, so
// finish sees depth 1 and the code's result is register 0: the empty program returns its input.
const body& empty_body() noexcept {
  static const body empty = [] {
    builder b;
    start(b);
    finish(b);
    body e;
    e.c = std::move(b.out);
    e.c.lanes = make_plan(e.c);
    return e;
  }();
  return empty;
}

namespace {

// The name that a word of a command reads as when nothing else is known.
constexpr std::string_view canonical(op o) noexcept { return o == op::NOP ? "NOP" : info(o).name; }

// The instructions of a body as they are read: the words are kept only
// from the first that is not its command's name.
struct recorder {
  body& to;
  // As long as every word is its op's canonical name, ops alone can give the words back and
  // nothing is stored. The first other word fills in the names before it. After a three-letter
  // canonical name, the odd word "foo" makes words the joined six letters and ends {3, 6}. The
  // fill must come before the push of o, or o would be entered twice.
  void add(op o, std::int64_t operand, std::string_view word) {
    if (!keep && word != canonical(o)) {
      for (const op before : to.ops) {
        to.words += canonical(before);
        to.ends.push_back(static_cast<std::uint32_t>(to.words.size()));
      }
      keep = true;
    }
    to.ops.push_back(o);
    to.operands.push_back(o == op::NUM ? operand : 0);
    if (keep) {
      to.words += word;
      to.ends.push_back(static_cast<std::uint32_t>(to.words.size()));
    }
  }
  bool keep = false;
};

// What --strict refuses in a program, as the filter says it.
[[noreturn]] void refuse_word(std::string_view word, std::size_t at) {
  const strict::stray why = strict::stray_word(word, word.size());
  std::string what(strict::what(why));
  if (strict::quotes_word(why)) what += ": " + strict::shown(word);
  throw syntax_error(what, at);
}

// Quotes from the start of the number to the next blank: in "NUM 12abc", at is 4 and the message
// shows "12abc". The error's position is the number's start, not the character that runs into it.
[[noreturn]] void refuse_glued(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && !blank(text[end])) ++end;
  throw syntax_error(
      "the number after NUM runs into other characters: " + strict::shown(text.substr(at, end - at)), at);
}

}  // namespace

// Hashes the plan, not the source, so programs written differently that come to the same plan
// share a hash. The plan must already be made. Different plans may still collide; same_code
// settles that.
std::uint64_t hash_of(const code& c) noexcept {
  std::uint64_t h = 0x243F6A8885A308D3;
  const auto mix = [&h](std::uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15;
    // A multiplication carries bits only upwards; the shift brings high bits back down, so that
    // they reach the whole word in the next round.
    h ^= h >> 29;
  };
  const plan& p = c.lanes;
  mix(static_cast<std::uint64_t>(p.end_kind) | std::uint64_t{p.answer} << 8 | std::uint64_t{p.count} << 40);
  for (const lane_step& s : p.steps()) {
    mix(static_cast<std::uint64_t>(s.s) | std::uint64_t{s.d} << 8);
    mix(s.a | std::uint64_t{s.b} << 32);
    // The casts to 32 bits come first because a negative field widened directly would fill the
    // other half with ones.
    mix(static_cast<std::uint32_t>(s.low) | std::uint64_t{static_cast<std::uint32_t>(s.span)} << 32);
    mix(static_cast<std::uint32_t>(s.plus));
  }
  return h;
}

// Mixes the end kind, the form of the answer and the kinds of the steps in order, but no register
// or constant: plans that differ only in those share a shape. The test for 0 is the one by which
// run_lanes answers without a pass.
std::uint32_t shape_of(const plan& p) noexcept {
  if (p.count == 0 || p.end_kind == kind::value_error) return 0;
  std::uint32_t h = 0x9E3779B9U * (1U + static_cast<std::uint32_t>(p.end_kind));
  h ^= is_constant(p.answer) ? 1U : is_negated(p.answer) ? 2U : 3U;
  for (const lane_step& s : p.steps()) h = (h ^ static_cast<std::uint32_t>(s.s)) * 0x01000193U;
  return h != 0 ? h : 1;  // 0 says there is nothing to run
}

bool same_code(const code& a, const code& b) noexcept {
  const plan& x = a.lanes;
  const plan& y = b.lanes;
  // The counts must match before std::equal, which reads as many steps of y as x has.
  if (x.end_kind != y.end_kind || x.answer != y.answer || x.count != y.count) return false;
  return std::equal(x.steps().begin(), x.steps().end(), y.steps().begin());
}

program::program() noexcept = default;

std::string program::listing() const { return stackrun::listing(code_of(*this)); }

// The greatest 32-bit number marks a size that make_program had to cap; the body's own count then
// answers, which is right for a program of exactly that size too.
std::size_t program::size() const noexcept {
  return size_ != std::numeric_limits<std::uint32_t>::max() ? size_ : body_of(*this).ops.size();
}

// A view into the body, valid no longer than the body itself.
std::span<const opcode> program::ops() const noexcept { return body_of(*this).ops; }

std::span<const std::int64_t> program::operands() const noexcept { return body_of(*this).operands; }

std::string_view program::word(std::size_t i) const noexcept {
  const body& b = body_of(*this);
  if (i >= b.ops.size()) return {};
  // No ends means that every word was canonical, or that the program came from arrays and had no
  // words.
  if (b.ends.empty()) return canonical(b.ops[i]);
  // Each end is the offset just past its word: with ends {3, 6}, word 1 starts at 3 and is 3 long.
  const std::size_t from = i == 0 ? 0 : b.ends[i - 1];
  return std::string_view(b.words).substr(from, b.ends[i] - from);
}

std::uint64_t empty_hash() noexcept {
  static const std::uint64_t empty = hash_of(empty_body().c);
  return empty;
}

// The plan comes first, since the hash and the shape are read from it, and all three fields are
// taken before b is moved into the shared body.
program detail::make_program(body&& b) {
  b.c.lanes = make_plan(b.c);
  program p;
  p.hash_ = stackrun::hash_of(b.c);
  p.shape_ = stackrun::shape_of(b.c.lanes);
  p.size_ = static_cast<std::uint32_t>(
      std::min<std::size_t>(b.ops.size(), std::numeric_limits<std::uint32_t>::max()));
  p.body_ = std::make_shared<const body>(std::move(b));
  return p;
}

namespace {

// The thread's builder, started: kept from one program to the next, so
// that its stacks are not made again for each (a population compiles
// thousands, each in a few hundred nanoseconds). Not inlined, as
// thread_room in compiler.cpp.
[[gnu::noinline]] builder& thread_builder() {
  // One builder serves every compile on the thread, so a caller must move its code out before the
  // next call. The start on each call also clears what a compile that threw halfway left behind.
  thread_local builder b;
  start(b);
  return b;
}

}  // namespace

// The result owns nothing and touches no reference count: p's body must outlive it and its copies.
program detail::borrow(const program& p) noexcept {
  program b;
  // The aliasing constructor over no owner: a pointer with no count.
  b.body_ = std::shared_ptr<const body>(std::shared_ptr<const body>(), p.body_.get());
  b.hash_ = p.hash_;
  b.size_ = p.size_;
  b.shape_ = p.shape_;
  return b;
}

program compile(std::span<const instruction> instructions) {
  builder& b = thread_builder();
  body out;
  recorder r{out};
  out.ops.reserve(instructions.size());
  out.operands.reserve(instructions.size());
  for (const instruction& i : instructions) {
    const op o = decode(i.word);
    // The builder and the recorder take each instruction side by side: one folds it into steps,
    // the other keeps it as written.
    add(b, o, i.operand);
    r.add(o, i.operand, i.word);
  }
  finish(b);
  out.c = std::move(b.out);
  return make_program(std::move(out));
}

void check_arrays(std::span<const opcode> ops, std::span<const std::int64_t> operands) {
  // Only the indices that both arrays have are checked here, and a bad opcode among them is
  // reported before the difference in size.
  const std::size_t n = std::min(ops.size(), operands.size());
  for (std::size_t i = 0; i < n; ++i)
    if (ops[i] > op::NOP)
      throw std::invalid_argument("stackrun::compile: ops[" + std::to_string(i) + "] is " +
                                  std::to_string(static_cast<unsigned>(ops[i])) + ", not an opcode (0 to " +
                                  std::to_string(static_cast<unsigned>(op::NOP)) + ")");
  if (ops.size() != operands.size())
    throw std::invalid_argument("stackrun::compile: " + std::to_string(ops.size()) + " ops but " +
                                std::to_string(operands.size()) + " operands, from index " +
                                std::to_string(n));
}

// Needs arrays that pass check_arrays: operands is read at every index of ops, unchecked. No
// recorder is used, so word gives canonical names.
program compile_checked(std::span<const opcode> ops, std::span<const std::int64_t> operands) {
  builder& b = thread_builder();
  body out;
  out.ops.assign(ops.begin(), ops.end());
  out.operands.resize(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    add_command(b, ops[i], operands[i]);
    out.operands[i] = ops[i] == op::NUM ? operands[i] : 0;
  }
  finish(b);
  out.c = std::move(b.out);
  return make_program(std::move(out));
}

program compile(std::span<const opcode> ops, std::span<const std::int64_t> operands) {
  check_arrays(ops, operands);
  return compile_checked(ops, operands);
}

program compile(std::string_view text) { return compile(text, false); }

program compile(std::string_view text, bool strict) {
  // The scanner reads past a number: blanks after a copy of the text.
  std::string padded(text);
  padded.append(scan::slack, ' ');
  builder& b = thread_builder();
  body out;
  recorder r{out};
  std::size_t at = 0;
  auto skip = [&] {
    while (at < text.size() && blank(text[at])) ++at;
  };
  for (skip(); at < text.size(); skip()) {
    const std::size_t from = at;
    while (at < text.size() && !blank(text[at])) ++at;
    const std::string_view word = text.substr(from, at - from);
    if (word == grammar::end_word) throw syntax_error("the program holds the word END", from);
    const op o = decode(word);
    if (o == op::NOP && strict) refuse_word(word, from);
    if (o != op::NUM) {
      add(b, o);
      r.add(o, 0, word);
      continue;
    }
    // After a NUM that ends the text, at stands at text.size(), and the scanner meets the blanks
    // of the padding.
    skip();
    const scan::number n = scan::whole(padded.c_str() + at);
    if (!n.ok) throw syntax_error("NUM is not followed by a number", at);
    if (strict && strict::glued(*n.end)) refuse_glued(padded, at);
    // Offsets in padded and text agree, so reading goes on right where the number stopped: when
    // not strict, "NUM 5DUP" goes on with the word DUP.
    at = static_cast<std::size_t>(n.end - padded.c_str());
    add(b, op::NUM, n.value);
    r.add(op::NUM, n.value, word);
  }
  finish(b);
  out.c = std::move(b.out);
  return make_program(std::move(out));
}

outcome run(const program& p, std::int64_t input) {
  // The check stands before the cast, which could otherwise turn an outside input into a valid
  // one.
  if (!in_range(input)) return {kind::input_error, 0};
  return run(code_of(p), static_cast<value>(input));
}

namespace {

// Inputs are checked and narrowed a piece at a time into per-thread
// scratch space, so a batch allocates nothing per value.
constexpr std::size_t piece = 256;

template <class T>
void run_checked(const program& p, std::span<const T> inputs, std::span<outcome> outcomes) {
  if (inputs.size() != outcomes.size())
    throw std::invalid_argument("stackrun::run: inputs and outcomes differ in size");
  thread_local workspace w;
  std::array<value, piece> narrow{};
  std::array<bool, piece> outside{};
  const code& c = code_of(p);
  for (std::size_t at = 0; at < inputs.size(); at += piece) {
    const std::size_t n = std::min(piece, inputs.size() - at);
    bool any_outside = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t v = inputs[at + i];
      outside[i] = !in_range(v);
      any_outside |= outside[i];
      // An outside input runs as 0, since the steps rely on values of the range; its outcome is
      // replaced below.
      narrow[i] = outside[i] ? 0 : static_cast<value>(v);
    }
    const std::span<outcome> out = outcomes.subspan(at, n);
    // A piece is as long as the most lanes that lanes_for gives, so code of up to 256 registers
    // takes it in one pass. The run writes every outcome of the piece, so input errors must be set
    // after it.
    run(c, std::span<const value>(narrow.data(), n), out, w);
    if (any_outside)
      for (std::size_t i = 0; i < n; ++i)
        if (outside[i]) out[i] = {kind::input_error, 0};
  }
}

}  // namespace

void run(const program& p, std::span<const std::int64_t> inputs, std::span<outcome> outcomes) {
  run_checked(p, inputs, outcomes);
}

void run(const program& p, std::span<const std::int32_t> inputs, std::span<outcome> outcomes) {
  run_checked(p, inputs, outcomes);
}

}  // namespace stackrun
