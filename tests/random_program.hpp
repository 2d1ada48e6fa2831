// Random program text for the tests that check a road against the
// reference model (each keeps its own tables of words and of NUM's
// operands, chosen for the edges its road has), and for the benchmarks'
// search-like populations.
#pragma once

#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace test_programs {

// Fewer than `most` words drawn from `words`, each NUM followed by an
// operand drawn from `operands`.
inline std::string random_words(std::mt19937& rng, std::span<const char* const> words,
                                std::span<const char* const> operands, unsigned most) {
  std::string p;
  const auto n = static_cast<unsigned>(rng() % most);
  for (unsigned i = 0; i < n; ++i) {
    const std::string_view w = words[rng() % words.size()];
    p += w;
    p += ' ';
    if (w == "NUM") {
      p += operands[rng() % operands.size()];
      p += ' ';
    }
  }
  return p;
}

// `words` words that never find too few values and end with one, so that
// most runs end in a result: a word may push only while the words left
// can take the values it adds away again. NUM's operands lie in
// -bound..bound.
inline std::string balanced_words(std::mt19937& rng, int words, int bound) {
  static const char* const binary[] = {"ADD", "SUB", "MUL", "DIV", "MOD", "SWP"};
  std::string text;
  int depth = 1;
  for (int left = words; left > 0; --left) {
    const auto pick = rng() % 4;
    const bool must_take = depth - 1 >= left;  // SWP, last, takes nothing away
    if (depth > 1 && (must_take || pick < 2)) {
      const auto which = rng() % (must_take ? 5 : 6);
      text += binary[which];
      depth -= which == 5 ? 0 : 1;
    } else if (depth < left && pick == 2) {
      text += "NUM " + std::to_string(static_cast<int>(rng() % static_cast<unsigned>(2 * bound + 1)) - bound);
      ++depth;
    } else if (depth < left && pick == 3) {
      text += "DUP";
      ++depth;
    } else {
      text += "INV";
    }
    text += ' ';
  }
  return text;
}

}  // namespace test_programs
