// The public API over the compiler and the runner: programs, checked
// inputs, batch runs with per-thread scratch space (whole populations are
// in evaluate.cpp).
#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "machine.hpp"

namespace stackrun {

namespace {

const code& empty_code() noexcept {
  static const code empty = [] {
    builder b;
    start(b);
    return finish(b);
  }();
  return empty;
}

}  // namespace

program::program() noexcept = default;

std::string program::listing() const { return stackrun::listing(code_of(*this)); }

const code& code_of(const program& p) noexcept { return p.code_ ? *p.code_ : empty_code(); }

program make_program(code&& c) {
  program p;
  p.code_ = std::make_shared<const code>(std::move(c));
  return p;
}

program compile(std::span<const instruction> instructions) {
  builder b;
  start(b);
  for (const instruction& i : instructions) add(b, decode(i.word), i.operand);
  finish(b);
  return make_program(std::move(b.out));
}

program compile(std::string_view text) {
  // The scanner reads past a number: blanks after a copy of the text.
  std::string padded(text);
  padded.append(scan::slack, ' ');
  builder b;
  start(b);
  std::size_t at = 0;
  auto skip = [&] {
    while (at < text.size() && blank(text[at])) ++at;
  };
  for (skip(); at < text.size(); skip()) {
    const std::size_t from = at;
    while (at < text.size() && !blank(text[at])) ++at;
    const std::string_view word = text.substr(from, at - from);
    if (word == "END") throw syntax_error("the program holds the word END", from);
    const op o = decode(word);
    if (o != op::NUM) {
      add(b, o);
      continue;
    }
    skip();
    const scan::number n = scan::whole(padded.c_str() + at);
    if (!n.ok) throw syntax_error("NUM is not followed by a number", at);
    at = static_cast<std::size_t>(n.end - padded.c_str());
    add(b, op::NUM, n.value);
  }
  finish(b);
  return make_program(std::move(b.out));
}

outcome run(const program& p, std::int64_t input) {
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
      narrow[i] = outside[i] ? 0 : static_cast<value>(v);
    }
    const std::span<outcome> out = outcomes.subspan(at, n);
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
