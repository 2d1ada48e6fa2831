// The losses of score, exact: each term and the sum of a program's terms
// in integers, rounded once at the end. Shared by the score driver
// (evaluate.cpp) and the lane roads, which add their runs to the same
// tallies (lanes.hpp, score_lanes). Not installed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include <stackrun/stackrun.hpp>

#include "code.hpp"  // STACKRUN_INLINED

namespace stackrun {

__extension__ using u128 = unsigned __int128;

// What a program's runs add up to so far: the sum S of its terms over the
// runs with a result (a 192-bit number, high * 2^128 + low), the runs with
// no result, and the hits. |result - target| < 2^64 for any int64 target,
// its square < 2^128, and a sum of fewer than 2^64 squares < 2^192.
struct tally {
  u128 low = 0;
  std::uint64_t high = 0;
  std::uint64_t failed = 0;
  std::uint64_t hits = 0;

  void add(u128 term) noexcept {
    low += term;
    high += low < term ? 1 : 0;
  }
  void add(const tally& other) noexcept {
    add(other.low);
    high += other.high;
    failed += other.failed;
    hits += other.hits;
  }
  friend bool operator==(const tally&, const tally&) = default;
};

// |r - t| exactly: below 2^64 for a value r and any int64 t.
constexpr std::uint64_t distance(value r, std::int64_t t) noexcept {
  const auto ur = static_cast<std::uint64_t>(std::int64_t{r});
  const auto ut = static_cast<std::uint64_t>(t);
  return std::int64_t{r} >= t ? ur - ut : ut - ur;
}

// Targets within this bound keep every |r - t| below 2^41 and a chunk of
// up to 2^22 of them below 2^63, and every (r - t)^2 below 2^64 where the
// bound is 2^31: the sums of a chunk then fit a narrower accumulator.
inline constexpr std::int64_t near_absolute = std::int64_t{1} << 40;
inline constexpr std::int64_t near_squared = std::int64_t{1} << 31;
inline constexpr std::size_t most_chunk = std::size_t{1} << 22;

// Whether every target lies within `bound` of 0.
constexpr bool all_within(std::span<const std::int64_t> targets, std::int64_t bound) noexcept {
  bool yes = true;
  for (const std::int64_t t : targets) yes &= t >= -bound && t <= bound;
  return yes;
}

// Adds n runs and their targets to a tally under `l` (at most most_chunk
// of them): runs.result(i) says whether run i ended in a result and
// runs.at(i) is that result (any value of the range otherwise: no term
// takes it). `near` says that every target lies within the bound of
// near_absolute or near_squared. The one statement of each term: the runs
// in planes (add_chunk) and the lanes of the portable road call it, and
// the vector roads' forms are tied to it (roads.cpp). Two calls, not one
// that returns a pair: GCC vectorises the loops over those alone.
template <class Runs>
STACKRUN_INLINED void add_terms(tally& sum, loss l, std::size_t n, const Runs& runs,
                                const std::int64_t* targets, bool near) noexcept {
  std::uint64_t failed = 0;
  for (std::size_t i = 0; i < n; ++i) failed += runs.result(i) ? 0 : 1;
  sum.failed += failed;
  switch (l) {
    case loss::absolute:
      if (near) {
        std::uint64_t s = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const std::int64_t d = std::int64_t{runs.at(i)} - targets[i];
          s += runs.result(i) ? static_cast<std::uint64_t>(d < 0 ? -d : d) : 0;
        }
        sum.add(s);
      } else {
        for (std::size_t i = 0; i < n; ++i)
          if (runs.result(i)) sum.add(distance(runs.at(i), targets[i]));
      }
      return;
    case loss::squared:
      if (near) {
        // Each square below 2^64, its halves added up apart in 64 bits
        // (below 2^32 a term), which vectorises where 128 bits do not.
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t d = distance(runs.at(i), targets[i]);
          const std::uint64_t q = runs.result(i) ? d * d : 0;
          low += q & 0xFFFFFFFF;
          high += q >> 32;
        }
        sum.add(u128{high} << 32);
        sum.add(low);
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          if (!runs.result(i)) continue;
          const u128 d = distance(runs.at(i), targets[i]);
          sum.add(d * d);
        }
      }
      return;
    case loss::hits: {
      std::uint64_t h = 0;
      for (std::size_t i = 0; i < n; ++i) h += runs.result(i) && runs.at(i) == targets[i] ? 1 : 0;
      sum.hits += h;
      return;
    }
  }
}

// A chunk of runs in planes (values, kinds, targets of one size).
inline void add_chunk(tally& sum, loss l, std::span<const value> values, std::span<const kind> kinds,
                      std::span<const std::int64_t> targets, bool near) noexcept {
  struct planes {
    const value* values;
    const kind* kinds;
    [[nodiscard]] bool result(std::size_t i) const noexcept { return kinds[i] == kind::result; }
    [[nodiscard]] value at(std::size_t i) const noexcept { return values[i]; }
  };
  add_terms(sum, l, values.size(), planes{values.data(), kinds.data()}, targets.data(), near);
}

// A target as a value for the test of a hit: the target itself where it
// lies in the range, else one that no result takes. Lanes of 32 bits then
// compare a result with its target.
inline constexpr value no_result = std::numeric_limits<value>::min();
static_assert(!in_range(no_result), "no result equals the key of a target outside the range");
constexpr value hit_key(std::int64_t t) noexcept { return in_range(t) ? static_cast<value>(t) : no_result; }

// Whether score takes the targets as values too (hit_key): for hits, and
// for absolute where every target lies in the range (the vector roads
// then add its terms in 32-bit lanes).
constexpr bool keyed(loss l, std::span<const std::int64_t> targets) noexcept {
  return l == loss::hits || (l == loss::absolute && all_within(targets, value_limit));
}

// S rounded to the nearest double (ties to even), once: the top 64 bits
// with a sticky bit for everything below them convert as the whole would,
// since a double keeps 53 of them.
inline double rounded(const tally& t) noexcept {
  const auto low64 = static_cast<std::uint64_t>(t.low);
  const auto mid64 = static_cast<std::uint64_t>(t.low >> 64);
  if (t.high == 0 && mid64 == 0) return static_cast<double>(low64);
  // The three words, highest first, and the shift that brings the top set
  // bit to bit 63 of the first.
  const std::uint64_t w[3] = {t.high, mid64, low64};
  const int top = t.high != 0 ? 0 : 1;
  const int lead = __builtin_clzll(w[top]);
  std::uint64_t m = lead == 0 ? w[top] : w[top] << lead | w[top + 1] >> (64 - lead);
  const std::uint64_t below = lead == 0 ? w[top + 1] : w[top + 1] << lead;
  bool sticky = below != 0;
  if (top == 0) sticky |= w[2] != 0;
  m |= sticky ? 1 : 0;
  const int shift = 64 * (2 - top) - lead;
  return std::ldexp(static_cast<double>(m), shift);
}

// The score of a finished tally, as the header defines it (before the limit).
inline double score_of(const tally& t, loss l, double penalty) noexcept {
  if (l == loss::hits) return static_cast<double>(t.hits);
  const double s = rounded(t);
  return t.failed == 0 ? s : s + static_cast<double>(t.failed) * penalty;
}

}  // namespace stackrun
