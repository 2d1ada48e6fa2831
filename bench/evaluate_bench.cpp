// Population evaluation through the library: every program on every input.
// Both regimes: many small programs on a few inputs, and a few programs on
// very many; with one thread and with all of them. The rate counts runs.
// Then each lane road (machine/lanes.hpp) on one thread at 10 to 10,000
// cases, for evaluate and score, on a search-like population and a random
// one: ns a pair, and program words x cases a second; and score's three
// losses on each road at 1,000 cases. And a population made from arrays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../tests/random_program.hpp"  // the search-like programs of the tests
#include "lanes.hpp"
#include "stackrun/stackrun.hpp"

namespace {

// A random program of `words` instructions that never underflows and ends
// with one value, its operands in -99..99.
std::string program_text(std::mt19937& rng, int words) {
  return test_programs::balanced_words(rng, words, 99);
}

struct population {
  std::vector<stackrun::program> programs;
  std::vector<std::int64_t> inputs;
  std::vector<std::int64_t> targets;
};

// `programs` random programs of 10 words, of which `copies` percent are
// copies of others (a bred population), on `inputs` inputs.
population make_population(std::size_t programs, std::size_t inputs, unsigned copies = 0) {
  std::mt19937 rng(1);
  population p;
  for (std::size_t i = 0; i < programs; ++i) {
    if (i > 0 && rng() % 100 < copies)
      p.programs.push_back(p.programs[rng() % i]);
    else
      p.programs.push_back(stackrun::compile(program_text(rng, 10)));
  }
  p.inputs.resize(inputs);
  for (auto& v : p.inputs) v = static_cast<std::int64_t>(rng() % 2001) - 1000;
  p.targets.resize(inputs);
  for (auto& v : p.targets) v = static_cast<std::int64_t>(rng() % 20001) - 10000;
  return p;
}

void per_run(benchmark::State& state, std::size_t runs) {
  state.counters["ns/run"] = benchmark::Counter(
      static_cast<double>(runs), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Every program on every input, into the table of outcomes.
void Evaluate(benchmark::State& state) {
  const auto programs = static_cast<std::size_t>(state.range(0));
  const auto inputs = static_cast<std::size_t>(state.range(1));
  const auto threads = static_cast<unsigned>(state.range(2));
  const population p = make_population(programs, inputs);
  std::vector<stackrun::outcome> out(programs * inputs);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    stackrun::evaluate(p.programs, p.inputs, out, threads);
    benchmark::DoNotOptimize(out.data());
  }
  per_run(state, out.size());
}

// The same into the planes of values and kinds.
void Planes(benchmark::State& state) {
  const auto programs = static_cast<std::size_t>(state.range(0));
  const auto inputs = static_cast<std::size_t>(state.range(1));
  const auto threads = static_cast<unsigned>(state.range(2));
  const population p = make_population(programs, inputs, static_cast<unsigned>(state.range(3)));
  std::vector<stackrun::value> values(programs * inputs);
  std::vector<stackrun::kind> kinds(programs * inputs);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    stackrun::evaluate(p.programs, p.inputs, values, kinds, threads);
    benchmark::DoNotOptimize(values.data());
    benchmark::DoNotOptimize(kinds.data());
  }
  per_run(state, values.size());
}

// One squared loss per program (state.range(4): 0 absolute, 1 squared, 2 hits).
void Score(benchmark::State& state) {
  const auto programs = static_cast<std::size_t>(state.range(0));
  const auto inputs = static_cast<std::size_t>(state.range(1));
  const auto threads = static_cast<unsigned>(state.range(2));
  const population p = make_population(programs, inputs, static_cast<unsigned>(state.range(3)));
  std::vector<double> scores(programs);
  const stackrun::score_options o{.loss = static_cast<stackrun::loss>(state.range(4)), .threads = threads};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    stackrun::score(p.programs, p.inputs, p.targets, scores, o);
    benchmark::DoNotOptimize(scores.data());
  }
  per_run(state, programs * inputs);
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

// The cost per run at 10 to 10,000 inputs (a million runs each), and the
// shapes of a generation (2,000 x 200, 1,000 x 1,000, 10,000 x 10), on one
// thread and on all, side by side; then a bred population, half copies.
void shapes(benchmark::internal::Benchmark* b, bool score) {
  const std::int64_t l = 1;  // squared
  const auto add = [&](std::int64_t programs, std::int64_t inputs, std::int64_t copies) {
    for (const std::int64_t threads : {1, 0}) {
      if (score)
        b->Args({programs, inputs, threads, copies, l});
      else
        b->Args({programs, inputs, threads, copies});
    }
  };
  for (const auto& [programs, inputs] : {std::pair<std::int64_t, std::int64_t>{100000, 10},
                                         {10000, 100},
                                         {1000, 1000},
                                         {100, 10000},
                                         {2000, 200},
                                         {10000, 10}})
    add(programs, inputs, 0);
  add(2000, 200, 50);
  if (score)
    b->ArgNames({"programs", "inputs", "threads", "copies", "loss"});
  else
    b->ArgNames({"programs", "inputs", "threads", "copies"});
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(Planes)->Apply([](benchmark::internal::Benchmark* b) { shapes(b, false); });
BENCHMARK(Score)->Apply([](benchmark::internal::Benchmark* b) { shapes(b, true); });

// A population made from arrays (and dropped), as a search makes each
// generation: 10,000 programs of 10 words, `copies` percent of them
// copies of others.
void Compile(benchmark::State& state) {
  const population p = make_population(10000, 0, static_cast<unsigned>(state.range(0)));
  const auto threads = static_cast<unsigned>(state.range(1));
  std::vector<stackrun::opcode> ops;
  std::vector<std::int64_t> operands;
  std::vector<std::int64_t> offsets{0};
  for (const stackrun::program& q : p.programs) {
    ops.insert(ops.end(), q.ops().begin(), q.ops().end());
    operands.insert(operands.end(), q.operands().begin(), q.operands().end());
    offsets.push_back(static_cast<std::int64_t>(ops.size()));
  }
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    std::vector<stackrun::program> made = stackrun::compile(ops, operands, offsets, threads);
    benchmark::DoNotOptimize(made.data());
  }
  state.counters["ns/program"] =
      benchmark::Counter(static_cast<double>(p.programs.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(Compile)
    ->ArgNames({"copies", "threads"})
    ->ArgsProduct({{0, 30}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Ten words drawn alike from every command (NUM with a small operand):
// most such programs underflow or end with other than one value.
std::string random_text(std::mt19937& rng, int words) {
  static const char* const names[] = {"NUM", "POP", "INV", "DUP", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD"};
  std::string text;
  for (int i = 0; i < words; ++i) {
    const std::size_t which = rng() % std::size(names);
    text += names[which];
    text += ' ';
    if (which == 0) text += std::to_string(static_cast<int>(rng() % 199) - 99) + ' ';
  }
  return text;
}

constexpr int words = 10;

// `cases` inputs in -100..100, and enough programs for about a million pairs
// (at least 10,000 of them, as a search's generation has).
population lane_population(bool search_like, std::size_t cases) {
  population p;
  std::mt19937 rng(search_like ? 1 : 2);
  const std::size_t n = std::max<std::size_t>(100, std::min<std::size_t>(10000, 1000000 / cases));
  for (std::size_t i = 0; i < n; ++i)
    p.programs.push_back(stackrun::compile(search_like ? program_text(rng, words) : random_text(rng, words)));
  p.inputs.resize(cases);
  p.targets.resize(cases);
  for (std::size_t j = 0; j < cases; ++j) {
    p.inputs[j] = static_cast<std::int64_t>(rng() % 201) - 100;
    p.targets[j] = p.inputs[j] * p.inputs[j] - 3;
  }
  return p;
}

void rates(benchmark::State& state, std::size_t pairs) {
  state.counters["ns/pair"] =
      benchmark::Counter(static_cast<double>(pairs),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["words*cases/s"] =
      benchmark::Counter(static_cast<double>(pairs) * words, benchmark::Counter::kIsIterationInvariantRate);
}

// road (0 portable, 1 AVX2, 2 AVX-512), cases, population (1: search-like).
bool take_road(benchmark::State& state) {
  const auto road = static_cast<stackrun::lane_road>(state.range(0));
  if (stackrun::force_road(road)) return true;
  state.SkipWithError("this processor lacks the road");
  return false;
}

void Roads(benchmark::State& state) {
  if (!take_road(state)) return;
  const population p = lane_population(state.range(2) != 0, static_cast<std::size_t>(state.range(1)));
  const std::size_t pairs = p.programs.size() * p.inputs.size();
  std::vector<stackrun::value> values(pairs);
  std::vector<stackrun::kind> kinds(pairs);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    stackrun::evaluate(p.programs, p.inputs, values, kinds, 1);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetLabel(std::string(stackrun::road_name(stackrun::current_road())));
  rates(state, pairs);
}

// score of p with loss l on one thread, on the road taken.
void time_score(benchmark::State& state, const population& p, stackrun::loss l) {
  std::vector<double> scores(p.programs.size());
  stackrun::score_options o;
  o.loss = l;
  o.threads = 1;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    stackrun::score(p.programs, p.inputs, p.targets, scores, o);
    benchmark::DoNotOptimize(scores.data());
  }
  state.SetLabel(std::string(stackrun::road_name(stackrun::current_road())));
  rates(state, p.programs.size() * p.inputs.size());
}

void ScoreRoads(benchmark::State& state) {
  if (!take_road(state)) return;
  time_score(state, lane_population(state.range(2) != 0, static_cast<std::size_t>(state.range(1))),
             stackrun::loss::absolute);
}

// score's three losses on each road at 1,000 cases, search-like (loss: 0
// absolute, 1 squared, 2 hits; ScoreRoads takes the absolute).
void ScoreLosses(benchmark::State& state) {
  if (!take_road(state)) return;
  time_score(state, lane_population(true, 1000), static_cast<stackrun::loss>(state.range(1)));
}

void road_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"road", "cases", "search"});
  for (int search : {1, 0})
    for (int cases : {10, 100, 1000, 10000})
      for (int road : {2, 1, 0}) b->Args({road, cases, search});
}

BENCHMARK(Roads)->Apply(road_args)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ScoreRoads)->Apply(road_args)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ScoreLosses)
    ->ArgNames({"road", "loss"})
    ->ArgsProduct({{2, 1, 0}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
