// The lane roads: a program's lane plan (code.hpp, make_plan) run over
// many cases at once, on the widest vectors the processor has. Not
// installed.
//
// A run takes the cases a pass at a time (at most 1,024, fewer when the
// program has many registers): register r of the pass is one row of
// `lanes` int32 values, and every step of the plan is one loop over the
// vectors of its rows, so that the dispatch on a step is paid once a
// pass, not once a case. A lane whose step fails is marked in its
// vector's mask and its register cleared to 0, so that every register
// holds a value of the range in every lane, whatever failed before: the
// vector forms of the rules need no more than that (roads.cpp).
//
// A plan of two registers (plan::pair, most of a search's) takes a pass
// of its own on the vector roads: a group of a few vectors whose two
// registers stay in the processor's own from the input to the outcomes,
// no row stored or read on the way. A pass of a few cases, a few vectors
// a register, is built for each count of vectors, as straight code.
//
// Three roads: AVX-512 (16 lanes) and AVX2 (8 lanes), each a build of the
// same loops over its vectors (kernel.hpp), and a portable one, the
// runner's plain loops over whole rows (runner.hpp), which any compiler
// vectorises as its target allows. Every road gives the same outcomes,
// bit for bit.
// The road is chosen once, from what the processor has, or forced by the
// environment: STACKRUN_ROAD=avx512, avx2 or portable (a road that the
// processor lacks is not taken; the best it has is).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "code.hpp"
#include "loss.hpp"

namespace stackrun {

enum class lane_road : std::uint8_t { portable, avx2, avx512 };

std::string_view road_name(lane_road r) noexcept;
// Whether this processor and this build can take the road.
bool road_supported(lane_road r) noexcept;
// The road that runs take: STACKRUN_ROAD if it names a supported road,
// else the widest supported one.
lane_road current_road() noexcept;
// Makes every later run take r (for tests); false when r is not supported.
bool force_road(lane_road r) noexcept;

// The registers of one pass of lanes, reused from run to run.
class lane_space {
 public:
  // Room for n values, 64-byte aligned; what was there is lost.
  value* rows(std::size_t n) { return n <= size_ ? at_ : grow(n); }

 private:
  value* grow(std::size_t n);
  std::unique_ptr<value[]> raw_;
  value* at_ = nullptr;
  std::size_t size_ = 0;
};

// A road's run of a plan that has steps, over at most 2^32 cases.
using lane_runner = void (*)(const plan& p, const value* in, std::size_t n, value* values, kind* kinds,
                             lane_space& w);
lane_runner runner_of(lane_road r) noexcept;
namespace detail {
extern std::atomic<lane_runner> current_runner;
// A plan with no step to run, answered without a pass.
void answer_at_once(const plan& p, std::span<const value> in, std::span<value> values,
                    std::span<kind> kinds) noexcept;
}  // namespace detail

// What score runs a plan against, case by case: its target, the target's
// hit_key (for loss::hits, and for loss::absolute where every target lies
// in the range: the vector roads then take the terms in 32-bit lanes; null
// otherwise), and whether the case has no run (its input lies outside the
// range; null where none does).
struct score_chunk {
  const std::int64_t* targets;
  const value* keys;
  const std::uint8_t* excluded;
  loss l;
  bool near;  // every target within near_absolute or near_squared (loss.hpp)
};

// A road's score of a plan whose end kind is a result over at most most_chunk
// cases: the runs added to a tally as add_chunk adds their outcomes,
// without writing them.
using lane_scorer = void (*)(const plan& p, const value* in, std::size_t n, const score_chunk& s, tally& sum,
                             lane_space& w);
lane_scorer scorer_of(lane_road r) noexcept;
namespace detail {
extern std::atomic<lane_scorer> current_scorer;
}  // namespace detail

// Adds the runs of the plan on each value of `in` (each within the range,
// at most most_chunk of them; s covers as many cases) to a tally, on road
// r or the current one: the tally that add_chunk makes of run_lanes's
// outcomes, the cases that s excludes counted as runs with no result.
inline void score_lanes(lane_road r, const plan& p, std::span<const value> in, const score_chunk& s,
                        tally& sum, lane_space& w) {
  if (p.end_kind != kind::result) {
    sum.failed += in.size();  // no run ends in a result
    return;
  }
  scorer_of(r)(p, in.data(), in.size(), s, sum, w);
}
inline void score_lanes(const plan& p, std::span<const value> in, const score_chunk& s, tally& sum,
                        lane_space& w) {
  if (p.end_kind != kind::result) {
    sum.failed += in.size();
    return;
  }
  detail::current_scorer.load(std::memory_order_relaxed)(p, in.data(), in.size(), s, sum, w);
}

// Runs the plan once for each value of `in` (each within the range) into
// values and kinds (the same size), on the current road or on r. A value
// is 0 unless its kind is result.
inline void run_lanes(lane_road r, const plan& p, std::span<const value> in, std::span<value> values,
                      std::span<kind> kinds, lane_space& w) {
  if (p.count == 0 || p.end_kind == kind::value_error) return detail::answer_at_once(p, in, values, kinds);
  runner_of(r)(p, in.data(), in.size(), values.data(), kinds.data(), w);
}
inline void run_lanes(const plan& p, std::span<const value> in, std::span<value> values,
                      std::span<kind> kinds, lane_space& w) {
  if (p.count == 0 || p.end_kind == kind::value_error) return detail::answer_at_once(p, in, values, kinds);
  detail::current_runner.load(std::memory_order_relaxed)(p, in.data(), in.size(), values.data(), kinds.data(),
                                                         w);
}

}  // namespace stackrun
