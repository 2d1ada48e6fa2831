// The reference model's side of the consumer check (install_test.sh).
// `reference-outcomes cases N SEED` writes N random cases, one a line:
// program text, a tab, input values. `reference-outcomes` reads such cases
// and writes the model's outcomes as tests/consumer/consumer does.
#include <cstdint>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "consumer/outcome_text.hpp"
#include "reference.hpp"

namespace {

// The same n and seed give the same cases, as the sequence of mt19937 is fixed by the standard.
// The words num and QUIT match no branch of reference::run, so the model passes over them.
void write_cases(int n, unsigned seed) {
  // Pushes outnumber pops, so that many programs run to their end.
  static const char* const words[] = {"POP", "INV", "DUP", "DUP", "SWP", "ADD", "SUB", "MUL",
                                      "DIV", "MOD", "NUM", "NUM", "NUM", "NUM", "num", "QUIT"};
  // 31623 is the smallest whole number whose square exceeds 1000000000, and the square of 65536 is
  // 2^32, which does not fit in 32 bits. The last entry has 20 digits, too many for small.
  static const char* const constants[] = {"0",
                                          "1",
                                          "-1",
                                          "+2",
                                          "3",
                                          "-7",
                                          "1000",
                                          "31623",
                                          "1000000000",
                                          "-1000000000",
                                          "65536",
                                          "1000000001",
                                          "99999999999999999999"};
  static const std::int64_t edges[] = {0,         1,          -1,          7,          31623,
                                       65536,     1000000000, -1000000000, 1000000001, -1000000001,
                                       INT64_MAX, INT64_MIN,  2147483648LL};
  std::mt19937 rng(seed);
  for (int c = 0; c < n; ++c) {
    std::string line;
    // From 0 to 15 words; an empty program returns its input unchanged.
    const int length = static_cast<int>(rng() % 16);
    for (int i = 0; i < length; ++i) {
      const std::string w = words[rng() % std::size(words)];
      if (i != 0) line += rng() % 4 == 0 ? "  " : " ";
      line += w;
      if (w == "NUM") {
        line += ' ';
        line += constants[rng() % std::size(constants)];
      }
    }
    line += '\t';
    const int values = static_cast<int>(rng() % 12);
    for (int i = 0; i < values; ++i) {
      // About one value in three is an edge; the others lie in -1000000..1000000. The cast comes
      // before the subtraction, which would wrap in unsigned arithmetic.
      const std::int64_t v = rng() % 3 == 0 ? edges[rng() % std::size(edges)]
                                            : static_cast<std::int64_t>(rng() % 2000001) - 1000000;
      if (i != 0) line += ' ';
      line += std::to_string(v);
    }
    std::cout << line << '\n';
  }
}

void write_outcomes() {
  constexpr std::int64_t limit = 1000000000;
  for (std::string line; std::getline(std::cin, line);) {
    // write_cases puts no tab among the words, so the first one ends the program text.
    const std::size_t tab = line.find('\t');
    const auto program = reference::program(std::string_view(line).substr(0, tab));
    std::istringstream values(line.substr(tab + 1));
    std::string out;
    for (std::int64_t v; values >> v;) {
      // reference::run expects an input within the range, so a value outside it is answered here
      // with an i and never run.
      const bool inside = -limit <= v && v <= limit;
      if (!out.empty()) out += ' ';
      out += inside ? outcome_text(reference::run(program, v)) : std::string("i");
    }
    // Written even for a case without values, so that output lines match input lines one to one.
    std::cout << out << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Other argument lists fall through to reading cases from standard input.
  if (argc == 4 && std::string(argv[1]) == "cases") {
    write_cases(std::stoi(argv[2]), static_cast<unsigned>(std::stoul(argv[3])));
    return 0;
  }
  write_outcomes();
  return 0;
}
