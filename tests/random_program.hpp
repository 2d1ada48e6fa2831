// Random program text for the tests that check a road against the
// reference model: each test keeps its own tables of words and of NUM's
// operands, chosen for the edges its road has.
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

}  // namespace test_programs
