// Population evaluation through the library: every program on every input.
// Both regimes: many small programs on a few inputs, and a few programs on
// very many; with one thread and with all of them. The rate counts runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "stackrun/stackrun.hpp"

namespace {

// A random program of `words` instructions that never underflows and ends
// with one value: a step may push only while the words left can take the
// values it adds away again.
std::string program_text(std::mt19937& rng, int words) {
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
      text += "NUM " + std::to_string(static_cast<int>(rng() % 199) - 99);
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

void Evaluate(benchmark::State& state) {
  const auto programs = static_cast<std::size_t>(state.range(0));
  const auto inputs = static_cast<std::size_t>(state.range(1));
  const auto threads = static_cast<unsigned>(state.range(2));
  std::mt19937 rng(1);
  std::vector<stackrun::program> population;
  for (std::size_t i = 0; i < programs; ++i) population.push_back(stackrun::compile(program_text(rng, 10)));
  std::vector<std::int64_t> in(inputs);
  for (auto& v : in) v = static_cast<std::int64_t>(rng() % 2001) - 1000;
  std::vector<stackrun::outcome> out(programs * inputs);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    stackrun::evaluate(population, in, out, threads);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns/run"] =
      benchmark::Counter(static_cast<double>(out.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// programs, inputs, threads (0: all).
BENCHMARK(Evaluate)
    ->ArgNames({"programs", "inputs", "threads"})
    ->Args({100000, 64, 1})
    ->Args({100000, 64, 0})
    ->Args({100000, 16, 1})
    ->Args({100000, 16, 0})
    ->Args({10, 1000000, 1})
    ->Args({10, 1000000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
