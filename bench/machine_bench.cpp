// Nanoseconds per instruction of compiled code: each benchmark runs one
// program over a batch of values; the rate counts source instructions.
#include <benchmark/benchmark.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "machine.hpp"

namespace {

// Words are split at whitespace; only NUM takes the next token as its operand, the others keep 0.
std::vector<stackrun::instruction> parse(const std::string& text) {
  std::istringstream in(text);
  std::vector<stackrun::instruction> p;
  for (std::string w; in >> w;) {
    stackrun::instruction one{w, 0};
    if (w == "NUM") in >> one.operand;
    p.push_back(one);
  }
  return p;
}

// The piece must end in a blank, or its last word would run into the first of the next copy.
std::string repeat(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

void run_program(benchmark::State& state, const std::string& text, stackrun::value bound) {
  const auto program = parse(text);
  const stackrun::program compiled = stackrun::compile(program);
  const stackrun::code& c = stackrun::code_of(compiled);
  std::mt19937 rng(1);
  std::vector<stackrun::value> in(static_cast<std::size_t>(state.range(0)));
  // Bound 1000 gives rng() % 2001, so 0..2000, shifted to -1000..1000.
  for (auto& v : in) v = static_cast<stackrun::value>(rng() % (2u * bound + 1)) - bound;
  std::vector<stackrun::outcome> out(in.size());
  stackrun::workspace w;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    stackrun::detail::run(c, in, out, w);
    benchmark::DoNotOptimize(out.data());
  }
  // Counted before compiling: Arithmetic's 6 instructions repeated 300 times make 1,800 per value,
  // however many steps they compile to.
  const double instructions = static_cast<double>(program.size()) * static_cast<double>(in.size());
  state.counters["ns/instr"] = benchmark::Counter(
      instructions, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["steps"] = static_cast<double>(c.steps.size());
}

// The closing MOD keeps values small from round to round: from 999, (999 + 7) * 3 = 3018 at most.
void Arithmetic(benchmark::State& state) {
  run_program(state, repeat("NUM 7 ADD NUM 3 MUL NUM 1000 MOD ", 300), 1000000);
}
void Shuffles(benchmark::State& state) { run_program(state, repeat("DUP SWP POP INV DUP ADD ", 300), 1000); }
void Division(benchmark::State& state) {
  run_program(state, repeat("DUP NUM 7 DIV SWP NUM 1000 MOD ADD ", 200), 1000000000);
}
// 5,000 DUPs leave 5,001 copies, which the ADDs sum to 5001 * x; the bound of 20000 keeps that
// within 100,020,000.
void Deep(benchmark::State& state) { run_program(state, repeat("DUP ", 5000) + repeat("ADD ", 5000), 20000); }
// Nine instructions only, so the cost of starting a run weighs more than in the long programs.
void OneValue(benchmark::State& state) {
  run_program(state, "DUP NUM 7 MOD SWP NUM 3 DIV ADD NUM 2 SUB", 1000000000);
}

// Arg is the number of values in the batch, read as state.range(0).
BENCHMARK(Arithmetic)->Arg(1)->Arg(256)->Arg(4096);
BENCHMARK(Shuffles)->Arg(1)->Arg(4096);
BENCHMARK(Division)->Arg(1)->Arg(4096);
BENCHMARK(Deep)->Arg(256)->Arg(4096);
BENCHMARK(OneValue)->Arg(1)->Arg(4)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
