// Differential fuzzing of the compiled machine alone: random programs and
// values, compiled code (one value at a time and in batches) against the
// reference model, and each lane road's score (which adds its runs up in
// the lanes) against the plain tally of the model's outcomes. Any
// difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lanes.hpp"
#include "loss.hpp"
#include "machine.hpp"
#include "reference.hpp"

namespace {

// Operands that sit on the edges of the rules, and a few plain ones.
constexpr std::int64_t constants[] = {0,          1,           -1,         2,           -2,         3,
                                      7,          10,          1000,       31622,       31623,      46341,
                                      65536,      -65536,      99999,      100000,      999999,     999999999,
                                      1000000000, -1000000000, 1000000001, -1000000001, 4294967296, 500000000,
                                      -500000000, 333333333,   12345,      -7};

struct bytes {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::int64_t number() {
    const std::uint8_t b = next();
    if (b < 200) return constants[b % std::size(constants)];
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | next();
    return static_cast<std::int32_t>(v) % 1000000001;
  }
};

constexpr const char* words[] = {"NUM", "POP", "INV", "DUP", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD", "nop"};

constexpr stackrun::lane_road every_road[] = {stackrun::lane_road::portable, stackrun::lane_road::avx2,
                                              stackrun::lane_road::avx512};

// Targets about the model's results: equal (hits), near and far from them,
// as `spread` picks (0: all near, so the lanes add the terms; 1: some
// beyond the near bounds, which the plain tally adds).
std::vector<std::int64_t> targets_for(const std::vector<stackrun::outcome>& expected, int spread) {
  std::vector<std::int64_t> t(expected.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::int64_t off = constants[i % std::size(constants)];
    t[i] = expected[i].value + (i % 3 == 0 ? 0 : off);
    if (spread == 1 && i % 7 == 3) t[i] = off * 4096 * 4096 * 16;
  }
  return t;
}

// Each road's score of the plan on `values`, for every loss, against
// add_chunk over the model's outcomes.
void check_scores(const stackrun::plan& p, const std::vector<stackrun::value>& values,
                  const std::vector<stackrun::outcome>& expected, stackrun::lane_space& w) {
  std::vector<stackrun::value> results(expected.size());
  std::vector<stackrun::kind> kinds(expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    results[i] = expected[i].value;
    kinds[i] = expected[i].kind;
  }
  for (const int spread : {0, 1}) {
    const std::vector<std::int64_t> targets = targets_for(expected, spread);
    std::vector<stackrun::value> keys(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) keys[i] = stackrun::hit_key(targets[i]);
    for (const stackrun::loss l : {stackrun::loss::absolute, stackrun::loss::squared, stackrun::loss::hits}) {
      const bool near = stackrun::all_within(
          targets, l == stackrun::loss::squared ? stackrun::near_squared : stackrun::near_absolute);
      stackrun::tally plain;
      stackrun::add_chunk(plain, l, results, kinds, targets, near);
      const stackrun::score_chunk chunk{targets.data(), stackrun::keyed(l, targets) ? keys.data() : nullptr,
                                        nullptr, l, near};
      for (const stackrun::lane_road r : every_road) {
        if (!stackrun::road_supported(r)) continue;
        stackrun::tally fused;
        stackrun::score_lanes(r, p, values, chunk, fused, w);
        if (fused != plain) {
          std::fprintf(stderr, "the score of lane road %s differs (loss %d, spread %d)\n",
                       std::string(stackrun::road_name(r)).c_str(), static_cast<int>(l), spread);
          std::abort();
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bytes in{data, size};
  std::vector<stackrun::instruction> program;
  const std::size_t length = in.next() % 64;
  for (std::size_t i = 0; i < length && in.n > 0; ++i) {
    const std::uint8_t b = in.next();
    stackrun::instruction p{words[b % std::size(words)], 0};
    if (b % std::size(words) == 0) p.operand = in.number();
    program.push_back(p);
  }
  std::vector<stackrun::value> values;
  std::vector<std::int64_t> wide;  // the public API's inputs, some outside the range
  while (in.n > 0 && values.size() < 600) {
    const std::int64_t v = in.number();
    wide.push_back(v);
    if (stackrun::in_range(v)) values.push_back(static_cast<stackrun::value>(v));
  }
  const stackrun::program compiled = stackrun::compile(program);
  const stackrun::code& c = stackrun::code_of(compiled);
  std::vector<stackrun::outcome> batch(values.size());
  stackrun::workspace w;
  stackrun::detail::run(c, values, batch, w);
  std::vector<stackrun::outcome> checked(wide.size());
  stackrun::run(compiled, wide, checked);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const stackrun::outcome expected = stackrun::in_range(wide[i])
                                           ? reference::run(program, wide[i])
                                           : stackrun::outcome{stackrun::kind::input_error, 0};
    if (checked[i] != expected) {
      std::fprintf(stderr, "public run differs on input %lld\n", static_cast<long long>(wide[i]));
      std::abort();
    }
  }
  // Every lane road that this processor can take, on the same batch.
  std::vector<std::vector<stackrun::outcome>> roads;
  for (const stackrun::lane_road r : every_road) {
    if (!stackrun::road_supported(r)) continue;
    std::vector<stackrun::value> v(values.size());
    std::vector<stackrun::kind> k(values.size());
    stackrun::run_lanes(r, c.lanes, values, v, k, w.rows);
    roads.emplace_back(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) roads.back()[i] = {k[i], v[i]};
  }
  std::vector<stackrun::outcome> model(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const stackrun::outcome expected = reference::run(program, values[i]);
    model[i] = expected;
    for (std::size_t r = 0; r < roads.size(); ++r)
      if (roads[r][i] != expected) {
        std::fprintf(stderr, "lane road %zu differs on input %d\n", r, values[i]);
        std::abort();
      }
    const stackrun::outcome one = stackrun::detail::run(c, values[i]);
    if (batch[i] != expected || one != expected) {
      std::fprintf(stderr, "difference on input %d: kinds %d %d, expected %d; values %d %d, expected %d\n",
                   values[i], static_cast<int>(batch[i].kind), static_cast<int>(one.kind),
                   static_cast<int>(expected.kind), batch[i].value, one.value, expected.value);
      for (const auto& p : program)
        std::fprintf(stderr, "%s %lld\n", p.word.c_str(), static_cast<long long>(p.operand));
      std::abort();
    }
  }
  check_scores(c.lanes, values, model, w.rows);
  return 0;
}
