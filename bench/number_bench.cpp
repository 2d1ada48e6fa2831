// The hand-written number parse and format (and the AVX2 build of the parse,
// which large batches use) against the standard library's std::from_chars and
// std::to_chars, on the same text and the same values: they stay only as
// long as they are the faster.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "input.hpp"
#include "output.hpp"

namespace {

constexpr std::size_t count = 4096;

// Values over the whole range, or small ones as programs are mostly given.
std::vector<stackrun::value> values(stackrun::value bound) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<stackrun::value> pick(-bound, bound);
  std::vector<stackrun::value> v(count);
  for (auto& x : v) x = pick(rng);
  return v;
}

// The values one per line, then a byte that is neither digit nor blank.
std::string lines(stackrun::value bound) {
  std::string text;
  for (const auto v : values(bound)) text += std::to_string(v) + '\n';
  return text + '#';
}

void rates(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["ns/number"] =
      benchmark::Counter(static_cast<double>(count),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ParseHand(benchmark::State& state, stackrun::value bound) {
  const std::string text = lines(bound) + std::string(stackrun::scan::slack, ' ');  // what it may read past
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    std::int64_t sum = 0;
    for (const char* p = text.data(); *p != '#'; ++p) {  // ++p steps over the line end
      const stackrun::scan::number n = stackrun::scan::whole(p);
      p = n.end;
      sum += n.value;
    }
    benchmark::DoNotOptimize(sum);
  }
  rates(state, text.size() - stackrun::scan::slack);
}

void ParseFromChars(benchmark::State& state, stackrun::value bound) {
  const std::string text = lines(bound);
  const char* end = text.data() + text.size();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    std::int64_t sum = 0;
    for (const char* p = text.data(); *p != '#'; ++p) {
      std::int64_t v = 0;
      p = std::from_chars(p, end, v).ptr;
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  rates(state, text.size());
}

int discard(void* /*ctx*/, const char* /*buf*/, std::size_t /*n*/) { return 0; }

constexpr std::size_t write_size = std::size_t{1} << 16;

void FormatHand(benchmark::State& state, stackrun::value bound) {
  const auto v = values(bound);
  stackrun::output out;
  stackrun::open(out, stackrun::sink{nullptr, discard}, write_size);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    for (const auto x : v) stackrun::put_value(out, x);
    benchmark::DoNotOptimize(out.buf.data());
  }
  rates(state, lines(bound).size() - 1);
}

void FormatToChars(benchmark::State& state, stackrun::value bound) {
  const auto v = values(bound);
  std::vector<char> buf(write_size);
  std::size_t used = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    for (const auto x : v) {
      if (buf.size() - used < stackrun::longest_line) used = 0;  // as a flush to nowhere
      char* at = buf.data() + used;
      char* end = std::to_chars(at, buf.data() + buf.size(), x).ptr;
      *end++ = '\n';
      used = static_cast<std::size_t>(end - buf.data());
    }
    benchmark::DoNotOptimize(buf.data());
  }
  rates(state, lines(bound).size() - 1);
}

#if defined(STACKRUN_AVX2_TARGET)
// The AVX2 build that large batches use (where the processor has AVX2):
// the digits of a value from one 16-byte load.
STACKRUN_AVX2_TARGET std::int64_t parse_wide(const std::string& text) {
  std::int64_t sum = 0;
  for (const char* p = text.data(); *p != '#'; ++p) {  // ++p steps over the line end
    bool negative = false;
    const char* first = stackrun::scan::sign(p, negative);
    const stackrun::scan::wide::run r = stackrun::scan::wide::digits16(first);
    p = first + r.count;
    sum += stackrun::scan::signed_value(negative, r.magnitude);
  }
  return sum;
}

void ParseWide(benchmark::State& state, stackrun::value bound) {
  if (!stackrun::avx2_supported()) {
    state.SkipWithError("this processor lacks AVX2");
    return;
  }
  constexpr std::size_t slack = 16;  // what digits16 may read past
  const std::string text = lines(bound) + std::string(slack, ' ');
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    benchmark::DoNotOptimize(parse_wide(text));
  }
  rates(state, text.size() - slack);
}

#endif

constexpr stackrun::value full = 1000000000;
constexpr stackrun::value small = 1000;

BENCHMARK_CAPTURE(ParseHand, full, full);
BENCHMARK_CAPTURE(ParseFromChars, full, full);
BENCHMARK_CAPTURE(ParseHand, small, small);
BENCHMARK_CAPTURE(ParseFromChars, small, small);
BENCHMARK_CAPTURE(FormatHand, full, full);
BENCHMARK_CAPTURE(FormatToChars, full, full);
BENCHMARK_CAPTURE(FormatHand, small, small);
BENCHMARK_CAPTURE(FormatToChars, small, small);
#if defined(STACKRUN_AVX2_TARGET)
BENCHMARK_CAPTURE(ParseWide, full, full);
BENCHMARK_CAPTURE(ParseWide, small, small);
#endif

}  // namespace

BENCHMARK_MAIN();
