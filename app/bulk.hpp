// The bulk readers of the road of one thread: the values of a large batch
// that stand whole in the buffer, read into the lanes many at a time (with
// AVX2 when the CPU has it), with no diagnostic to prepare. What they do
// not take, the general reader (general.hpp) reads one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clones.hpp"
#include "session.hpp"

namespace stackrun::serial {

// Marks lane `at` as holding a value outside the range, run as 0.
[[gnu::cold, gnu::noinline]] void mark_outside(session& s, std::size_t at);

// Queues the value v of the input into lane `from + k`, which `values`
// (s.values' data from `from` on) holds at k: a value outside the range
// takes the lane as 0, marked.
inline void lane(session& s, value* values, std::size_t from, std::size_t k, std::int64_t v) {
  if (in_range(v)) [[likely]]
    values[k] = static_cast<value>(v);
  else
    mark_outside(s, from + k);
}

inline std::size_t take_numbers_plain(session& s, std::size_t most, value* values, std::size_t from) {
  return next_numbers(s.in, most, s.strict, [&s, at = values + from, from](std::size_t k, std::int64_t v) {
    lane(s, at, from, k, v);
  });
}

#if defined(STACKRUN_AVX2_TARGET)
// Out of line, as the loop must be for its AVX2 build: one call per pass
// of lanes.
[[gnu::noinline]] STACKRUN_AVX2_TARGET std::size_t take_numbers_wide(session& s, std::size_t most,
                                                                     value* values, std::size_t from);
#endif

// Reads up to `most` values that stand whole in the buffer into the lanes
// from `from` on, as next_numbers does, and says how many.
inline std::size_t take_numbers(session& s, std::size_t most, value* values, std::size_t from) {
#if defined(STACKRUN_AVX2_TARGET)
  if (avx2_supported()) {
    const std::size_t got = take_numbers_wide(s, most, values, from);
    if (got == most) return got;
    return got + take_numbers_plain(s, most - got, values, from + got);
  }
#endif
  return take_numbers_plain(s, most, values, from);
}

}  // namespace stackrun::serial
