// Scores candidate programs against a table of wanted answers, in-process:
// each program is compiled once and run on the whole span of inputs.
#include <stackrun/stackrun.hpp>

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

int main() {
  const std::vector<std::int64_t> inputs{-3, 0, 1, 2, 10, 31623};
  std::vector<std::int64_t> wanted;  // x * x + 1
  wanted.reserve(inputs.size());
  for (std::int64_t x : inputs) wanted.push_back(x * x + 1);

  const std::string_view candidates[] = {"DUP MUL NUM 1 ADD", "NUM 2 MUL NUM 1 ADD", "DUP ADD",
                                         "NUM 1 ADD DUP MUL"};
  std::vector<stackrun::outcome> out(inputs.size());
  for (std::string_view text : candidates) {
    const stackrun::program p = stackrun::compile(text);
    stackrun::run(p, inputs, out);
    int score = 0, errors = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (out[i].kind != stackrun::kind::result)
        ++errors;
      else if (out[i].value == wanted[i])
        ++score;
    }
    std::printf("%-22.*s %d/%zu right, %d errors\n", static_cast<int>(text.size()), text.data(), score,
                inputs.size(), errors);
  }
  return 0;
}
