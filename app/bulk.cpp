/*
 * Reads whole buffered values into the lanes in the AVX2 build, and records which lanes hold a
 * value outside the range. The callbacks store through a pointer already moved on by `from`, while
 * a mark needs the index counted from the start of s.values, so both are captured.
 */
#include "bulk.hpp"

namespace stackrun::serial {

// There is no check for room: run_batch sizes s.outside like s.values, one entry per lane.
void mark_outside(session& s, std::size_t at) {
  s.values[at] = 0;
  s.outside[s.outside_count++] = static_cast<std::uint32_t>(at);
}

#if defined(STACKRUN_AVX2_TARGET)
STACKRUN_AVX2_TARGET std::size_t take_numbers_wide(session& s, std::size_t most, value* values,
                                                   std::size_t from) {
  value* const at = values + from;
  const auto put = [&s, at, from](std::size_t k, std::int64_t v)
                       STACKRUN_INLINED_LAMBDA { lane(s, at, from, k, v); };
  // n values at once: when all lie inside the range (a test and a copy
  // that vectorise), without a test for each.
  const auto put_many = [&s, at, from](std::size_t k, const std::int64_t* v, std::size_t n)
                            STACKRUN_INLINED_LAMBDA {
                              std::uint64_t outside = 0;
                              for (std::size_t j = 0; j < n; ++j) outside |= in_range(v[j]) ? 0 : 1;
                              if (outside == 0) [[likely]] {
                                for (std::size_t j = 0; j < n; ++j) at[k + j] = static_cast<value>(v[j]);
                                return;
                              }
                              // Tested again one by one, so a single value out of range marks its
                              // own lane only.
                              for (std::size_t j = 0; j < n; ++j) lane(s, at, from, k + j, v[j]);
                            };
  return next_numbers_wide(s.in, most, put, put_many);
}
#endif

}  // namespace stackrun::serial
