// Reads cases, one a line: program text, a tab, then input values; writes
// one line of outcomes per case (r<value>, u, v, d or i), through every
// entry point of the public API, which must agree with each other.
#include <stackrun/stackrun.hpp>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "outcome_text.hpp"

namespace {}  // namespace

int main() {
  std::vector<stackrun::program> programs;
  std::vector<std::vector<std::int64_t>> inputs;
  for (std::string line; std::getline(std::cin, line);) {
    const std::size_t tab = line.find('\t');
    programs.push_back(stackrun::compile(std::string_view(line).substr(0, tab)));
    std::istringstream values(line.substr(tab + 1));
    inputs.emplace_back();
    for (std::int64_t v; values >> v;) inputs.back().push_back(v);
  }
  int status = 0;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const std::vector<std::int64_t>& in = inputs[i];
    std::vector<stackrun::outcome> batch(in.size());
    stackrun::run(programs[i], in, batch);
    std::vector<stackrun::outcome> row(in.size());
    stackrun::evaluate(std::span<const stackrun::program>(&programs[i], 1), in, row, 2);
    std::string out;
    for (std::size_t j = 0; j < in.size(); ++j) {
      if (stackrun::run(programs[i], in[j]) != batch[j] || row[j] != batch[j]) status = 1;
      if (j != 0) out += ' ';
      out += outcome_text(batch[j]);
    }
    std::cout << out << '\n';
  }
  if (status != 0) std::cerr << "consumer: the entry points disagree\n";
  return status;
}
