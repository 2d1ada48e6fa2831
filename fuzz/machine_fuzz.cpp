// Differential fuzzing of the compiled machine alone: random programs and
// values, compiled code (one value at a time and in batches) against the
// reference model. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
  for (stackrun::lane_road r :
       {stackrun::lane_road::portable, stackrun::lane_road::avx2, stackrun::lane_road::avx512}) {
    if (!stackrun::road_supported(r)) continue;
    std::vector<stackrun::value> v(values.size());
    std::vector<stackrun::kind> k(values.size());
    stackrun::run_lanes(r, c.lanes, values, v, k, w.rows);
    roads.emplace_back(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) roads.back()[i] = {k[i], v[i]};
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const stackrun::outcome expected = reference::run(program, values[i]);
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
  return 0;
}
