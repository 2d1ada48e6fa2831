// The lane roads (lanes.hpp): the vectors of each road, the loops of
// kernel.hpp built once for each, and the choice among them.
//
// The rules in vector form, each tied to its definition in code.hpp by the
// edge tests of tests/lanes_test.cpp, which run every road:
// - range: a + limit, taken unsigned, at most 2 * limit (in_range);
// - product: every register holds a value of the range, so the low 32 bits
//   of a product in the range are the product. A product outside the range
//   whose low bits fall inside it has a magnitude of at least
//   2^32 - 1e9; the product of the operands as floats is within 2e-7 of the
//   true one, so below 2e9 in magnitude it rules that out (product);
// - a sum by a constant, a product by one, or a run of them made one step
//   (affine_run), and a square: the operand within the step's interval
//   (within()) is exactly every result of the run in the range, and the
//   low 32 bits of a * k + c (wrapped_run) are then its result;
// - quotient: the quotient of the operands as doubles, truncated, as
//   quotient() forms it; the remainder is a - q * b, as remainder(); where
//   every dividend of a vector lies within 2^24 in magnitude (most of a
//   search's), the quotient of the operands as floats, truncated
//   (single_quotient, below), one division of all its lanes, not two;
// - a quotient by a constant k > 1: the operand as a double times
//   reciprocal(k), truncated (below), as quotient() forms it; a product
//   costs a fraction of a division;
// - divisor: a zero divisor fails the lane (divides).
// The terms of score in vector form, tied to add_terms (loss.hpp) by the
// LaneScore tests, on every road, against add_chunk of the outcomes:
// - a hit: the result equals the target's hit_key, in 32-bit lanes;
// - |r - t| for a near target: r widened to 64 bits, less t, its
//   magnitude; below 2^41 a term, so 64-bit lanes hold a call's sums;
// - (r - t)^2 for a near target: |r - t| < 2^32, so its square is one
//   unsigned 32 x 32 product; its halves are added up apart, each below
//   2^32 a term, and joined in the tally;
// - |r - t| where every target lies in the range: below 2^31, in 32-bit
//   lanes, its 16-bit halves added up apart for a pass, then widened (a
//   call of one pass of a few vectors widens each term instead);
// - a target beyond the near bounds: each pass's outcomes, then add_chunk.
#include "lanes.hpp"

#include "clones.hpp"
#include "runner.hpp"  // detail::execute, the portable road's loops

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define STACKRUN_X86_ROADS 1
#include <immintrin.h>
#else
#define STACKRUN_X86_ROADS 0
#endif

// The loops over the vectors of a pass stay loops: unrolled to the
// pass's 16 vectors, every step's code grows 16 times and a run of a few
// cases pays a test for each vector it does not have.
#if defined(__clang__)
#define STACKRUN_ONE_AT_A_TIME _Pragma("nounroll")
#elif defined(__GNUC__)
#define STACKRUN_ONE_AT_A_TIME _Pragma("GCC unroll 1")
#else
#define STACKRUN_ONE_AT_A_TIME
#endif

// Whether a sanitizer instruments this build (GCC names each; clang 14
// only answers __has_feature). Its builds take kernel.hpp's loops.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STACKRUN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define STACKRUN_SANITIZED 1
#endif
#endif
#ifndef STACKRUN_SANITIZED
#define STACKRUN_SANITIZED 0
#endif

namespace stackrun {

namespace {

// Cases a pass holds at most: 64 vectors of 16 lanes, over which each
// step's dispatch is paid once.
constexpr std::size_t pass_lanes = 1024;

// Cases in a pass of this plan: 1,024 while its registers stay within the
// first-level cache (32 KB, eight registers), 256 while they stay near it,
// fewer for many registers; always whole vectors of every road.
STACKRUN_INLINED std::size_t lanes_of(const plan& p) noexcept {
  constexpr std::size_t first_level = std::size_t{8} << 10;  // values: 32 KB
  if (p.registers <= first_level / pass_lanes) return pass_lanes;
  constexpr std::size_t most = 256;
  constexpr std::size_t budget = std::size_t{64} << 10;  // values: 256 KB
  if (p.registers <= budget / most) return most;
  const std::size_t fit = budget / p.registers;
  return std::clamp<std::size_t>(fit, 16, most) & ~std::size_t{15};
}

// How far apart a pass's registers lie: a pass and a vector more, so
// that the rows of a pass of 1,024 do not lie 4 KB apart (the processor
// matches a load with earlier stores by the low 12 bits of their
// addresses first: each row's loads would wait on another's stores).
STACKRUN_INLINED std::size_t stride_of(std::size_t lanes) noexcept { return lanes + 16; }

// The bounds the vector forms of the terms rely on (see the top).
static_assert(near_squared + value_limit < std::int64_t{1} << 32, "a near distance is one 32-bit factor");
static_assert(static_cast<std::uint64_t>(near_absolute + value_limit) * most_chunk < std::uint64_t{1} << 63,
              "a call's near distances add up in 64-bit lanes");
static_assert(static_cast<std::uint64_t>(most_chunk) << 32 < std::uint64_t{1} << 63,
              "a call's halves of squares add up in 64-bit lanes");
static_assert(2 * std::int64_t{value_limit} < std::int64_t{1} << 31,
              "a distance to a target in the range fits an int32 lane");
static_assert(pass_lanes / 8 * 0xFFFF < std::uint64_t{1} << 32,
              "a pass's 16-bit halves add up in 32-bit lanes");

// The factor of a quotient by a constant k > 1 (div_ri, mod_ri): 1/k as a
// double, one step up. It lies above 1/k by less than 2^-51 of it, so for
// |a| <= limit, a * reciprocal(k) lies at or above a / k in magnitude
// (truncation never falls below a whole quotient) and short of the next
// whole number by more than 1/k - 2^-50: truncated, it is quotient(a, k).
constexpr double reciprocal(value k) noexcept {
  // __builtin_bit_cast: the libc++ of the WebAssembly build has no std::bit_cast.
  return __builtin_bit_cast(double, __builtin_bit_cast(std::uint64_t, 1.0 / static_cast<double>(k)) + 1);
}
constexpr value scaled_quotient(value a, value k) noexcept {
  return static_cast<value>(static_cast<double>(a) * reciprocal(k));
}
// The quotient by the reciprocal is quotient() at the multiples of k at
// and beside the range's ends and around 0, for divisors whose
// reciprocals double holds exactly and ones it rounds either way.
constexpr bool scaled_quotient_agrees() noexcept {
  constexpr value divisors[] = {2,    3,    5,     6,      7,         9,         10,        11,         49,
                                1024, 3163, 65537, 999999, 333333333, 536870912, 999999999, value_limit};
  for (const value k : divisors) {
    const value top = value_limit / k * k;
    const value near[] = {0, 1, k - 1, k, k + 1, top - k, top - 1, top, value_limit - 1, value_limit};
    for (const value a : near)
      for (const value signed_a : {a, -a})
        if (in_range(signed_a) && scaled_quotient(signed_a, k) != quotient(signed_a, k)) return false;
  }
  return true;
}
static_assert(scaled_quotient_agrees(),
              "a quotient by a constant is its product by reciprocal(k), truncated");

// The quotient of a dividend a with |a| <= small_dividend, as floats,
// truncated. Such an a is a float exactly, and so is any divisor b below
// 2^24; the rounded quotient then differs from a / b by at most 2^-24 of
// it, less than |a| 2^-24 / |b| < 1 / |b|, the least gap from a quotient
// that is not whole to the next whole number, and a whole one (below
// 2^24) is exact: truncated, it is quotient(a, b). A larger divisor rounds
// to at least 2^24 > |a|, so the float quotient stays below 1 in
// magnitude, as the true one does, and truncates to 0. (Checked apart on
// every such dividend over 1,900 divisors, small, near 2^24 and random.)
constexpr value small_dividend = (value{1} << 24) - 1;
constexpr value single_quotient(value a, value b) noexcept {
  return static_cast<value>(static_cast<float>(a) / static_cast<float>(b));
}
// It is quotient() on dividends at the bound, at powers of two and around
// 0, over divisors floats hold exactly and ones they round, and on
// dividends one beside multiples of each divisor near the bound.
constexpr bool single_quotient_agrees() noexcept {
  constexpr value top = small_dividend;
  constexpr value dividends[] = {0,     1,       2,       3,       7,       4095,    4097,    65535,
                                 65537, 5592405, 8388607, 8388608, 8388609, top - 2, top - 1, top};
  constexpr value divisors[] = {1,         2,          3,    5,       7,       9,       10,
                                11,        49,         1024, 4095,    4096,    65537,   5592405,
                                8388607,   top - 1,    top,  top + 1, top + 2, 3 << 24, (3 << 24) + 1,
                                999999999, value_limit};
  for (const value b : divisors) {
    const value q = top / b * b;
    const value near[] = {q - 1, q, q + 1, q - b + 1, q - b - 1};
    for (const value a : near)
      if (a >= 0 && a <= top)
        for (const value sa : {a, -a})
          for (const value sb : {b, -b})
            if (single_quotient(sa, sb) != quotient(sa, sb)) return false;
    for (const value a : dividends)
      for (const value sa : {a, -a})
        for (const value sb : {b, -b})
          if (single_quotient(sa, sb) != quotient(sa, sb)) return false;
  }
  return true;
}
static_assert(single_quotient_agrees(),
              "a quotient of a dividend within 2^24 is the quotient of floats, truncated");

// --- Portable: the runner's own loops over whole rows. -------------------
// Each step is one plain loop over the pass's lanes (runner.hpp, execute),
// each rule its helper of code.hpp, which any compiler vectorises as its
// target allows; a failed lane is flagged in a row of 32-bit flags.

namespace portable {

// One step of the plan over n lanes: the code's own loops (execute), but
// for the steps that test their operand (lane_step).
STACKRUN_INLINED void step_lanes(const lane_step& s, value* regs, std::size_t lanes, std::size_t n,
                                 std::int32_t* __restrict failed) {
  value* __restrict d = regs + std::size_t{s.d} * lanes;
  const value* __restrict a = regs + std::size_t{s.a} * lanes;
  // A sum: a * 1 + b; a product: a * b + plus.
  const bool sum = s.s == step::add_ri;
  const std::uint32_t k = sum ? 1U : s.b;
  const std::uint32_t c = sum ? s.b : static_cast<std::uint32_t>(s.plus);
  switch (s.s) {
    case step::add_ri:
    case step::mul_ri:
      for (std::size_t i = 0; i < n; ++i) {
        const bool ok = within(a[i], s.low, s.span);
        failed[i] |= static_cast<std::int32_t>(!ok);
        d[i] = ok ? wrapped_run(a[i], k, c) : 0;
      }
      return;
    case step::square:
      for (std::size_t i = 0; i < n; ++i) {
        const bool ok = within(a[i], s.low, s.span);
        failed[i] |= static_cast<std::int32_t>(!ok);
        d[i] = ok ? a[i] * a[i] : 0;
      }
      return;
    case step::add_rr:
    case step::sub_rr:
    case step::mul_rr:
    case step::div_rr:
    case step::div_ri:
    case step::div_ir:
    case step::mod_rr:
    case step::mod_ri:
    case step::mod_ir:
      return detail::execute(instr{s.s, s.d, s.a, s.b}, regs, lanes, n, failed);
  }
}

STACKRUN_VECTOR_CLONES void run(const plan& p, const value* in, std::size_t n, value* values, kind* kinds,
                                lane_space& space) {
  const std::size_t lanes = lanes_of(p);
  const std::size_t stride = stride_of(lanes);
  value* regs = space.rows(stride * (p.registers + 1));
  auto* failed = reinterpret_cast<std::int32_t*>(regs + stride * p.registers);
  static_assert(sizeof(std::int32_t) == sizeof(value));
  for (std::size_t at = 0; at < n; at += lanes) {
    const std::size_t m = std::min(lanes, n - at);
    std::copy_n(in + at, m, regs);
    std::fill_n(failed, m, 0);
    for (const lane_step& s : p.steps()) step_lanes(s, regs, stride, m, failed);
    value* v = values + at;
    kind* k = kinds + at;
    if (p.end_kind == kind::result && !is_constant(p.answer)) {
      const value* answer = regs + std::size_t{register_of(p.answer)} * stride;
      const value sign = is_negated(p.answer) ? -1 : 1;
      for (std::size_t i = 0; i < m; ++i) {
        const bool bad = failed[i] != 0;
        v[i] = bad ? 0 : answer[i] * sign;
        k[i] = bad ? kind::value_error : kind::result;
      }
      continue;
    }
    const value constant = p.end_kind == kind::result ? constant_of(p.answer) : 0;
    for (std::size_t i = 0; i < m; ++i) {
      const bool bad = failed[i] != 0;
      v[i] = bad ? 0 : constant;
      k[i] = bad ? kind::value_error : p.end_kind;
    }
  }
}

// Score: the same steps, then loss.hpp's own terms over the lanes.
STACKRUN_VECTOR_CLONES void score(const plan& p, const value* in, std::size_t n, const score_chunk& s,
                                  tally& sum, lane_space& space) {
  const std::size_t lanes = lanes_of(p);
  const std::size_t stride = stride_of(lanes);
  value* regs = space.rows(stride * (p.registers + 1));
  auto* failed = reinterpret_cast<std::int32_t*>(regs + stride * p.registers);
  for (std::size_t at = 0; at < n; at += lanes) {
    const std::size_t m = std::min(lanes, n - at);
    std::copy_n(in + at, m, regs);
    if (s.excluded == nullptr)
      std::fill_n(failed, m, 0);
    else
      for (std::size_t i = 0; i < m; ++i) failed[i] = s.excluded[at + i] != 0 ? 1 : 0;
    for (const lane_step& x : p.steps()) step_lanes(x, regs, stride, m, failed);
    const std::int64_t* t = s.targets + at;
    if (is_constant(p.answer)) {
      struct constant {
        const std::int32_t* failed;
        value k;
        [[nodiscard]] bool result(std::size_t i) const noexcept { return failed[i] == 0; }
        [[nodiscard]] value at(std::size_t /*i*/) const noexcept { return k; }
      };
      add_terms(sum, s.l, m, constant{failed, constant_of(p.answer)}, t, s.near);
      continue;
    }
    struct answers {
      const std::int32_t* failed;
      const value* answer;
      value sign;
      [[nodiscard]] bool result(std::size_t i) const noexcept { return failed[i] == 0; }
      [[nodiscard]] value at(std::size_t i) const noexcept { return answer[i] * sign; }
    };
    add_terms(
        sum, s.l, m,
        answers{failed, regs + std::size_t{register_of(p.answer)} * stride, is_negated(p.answer) ? -1 : 1}, t,
        s.near);
  }
}

}  // namespace portable

#if STACKRUN_X86_ROADS

constexpr value limit = value_limit;

// --- AVX2: 8 lanes; a mask is a vector of lanes all ones or all zeros. ---

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace avx2 {

struct lanes {
  static constexpr std::size_t width = 8;
  // Vectors of a pair plan's group (kernel.hpp). Its two registers and
  // mask of each take 24 of 16 registers, and some go to the stack, which
  // costs less than four vectors a group with twice the dispatches
  // (measured side by side: 0.79 against 0.61 of the road before pairs at
  // 10,000 cases; 16 vectors loses at 10,000).
  static constexpr std::size_t pair_vectors = 8;
  using vec = __m256i;
  using mask = __m256i;
  STACKRUN_INLINED static vec load(const value* p) {
    return _mm256_loadu_si256(reinterpret_cast<const vec*>(p));
  }
  STACKRUN_INLINED static vec first(std::size_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  STACKRUN_INLINED static vec load_part(const value* p, std::size_t n) {
    return _mm256_maskload_epi32(p, first(n));
  }
  STACKRUN_INLINED static void store(value* p, vec v) { _mm256_storeu_si256(reinterpret_cast<vec*>(p), v); }
  STACKRUN_INLINED static vec set(value k) { return _mm256_set1_epi32(k); }
  STACKRUN_INLINED static mask none() { return _mm256_setzero_si256(); }
  STACKRUN_INLINED static mask either(mask a, mask b) { return _mm256_or_si256(a, b); }
  STACKRUN_INLINED static vec add(vec a, vec b) { return _mm256_add_epi32(a, b); }
  STACKRUN_INLINED static vec sub(vec a, vec b) { return _mm256_sub_epi32(a, b); }
  // Not within(a, low, span): a + low above span, unsigned, compared
  // signed with both sides moved down by 2^31.
  STACKRUN_INLINED static mask outside_of(vec a, value low, value span) {
    const vec flip = _mm256_set1_epi32(INT32_MIN);
    const vec u = _mm256_xor_si256(_mm256_add_epi32(a, set(low)), flip);
    return _mm256_cmpgt_epi32(u, _mm256_xor_si256(set(span), flip));
  }
  // |a| > bound for bound <= limit.
  STACKRUN_INLINED static mask beyond(vec a, value bound) { return outside_of(a, bound, 2 * bound); }
  STACKRUN_INLINED static mask outside(vec r) { return beyond(r, limit); }
  STACKRUN_INLINED static vec low_product(vec a, vec b) { return _mm256_mullo_epi32(a, b); }
  STACKRUN_INLINED static mask product_outside(vec a, vec b, vec low) {
    const __m256 e = _mm256_mul_ps(_mm256_cvtepi32_ps(a), _mm256_cvtepi32_ps(b));
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0F), e);
    const mask big = _mm256_castps_si256(_mm256_cmp_ps(magnitude, _mm256_set1_ps(2e9F), _CMP_GE_OQ));
    return _mm256_or_si256(big, outside(low));
  }
  STACKRUN_INLINED static mask zero(vec b) { return _mm256_cmpeq_epi32(b, _mm256_setzero_si256()); }
  STACKRUN_INLINED static vec one_if(mask m, vec b) {
    return _mm256_or_si256(b, _mm256_and_si256(m, set(1)));
  }
  // For the quotients of kernel.hpp: every lane within small_dividend, and
  // single_quotient; a vector's halves, their lanes as doubles, truncated
  // back, and joined.
  STACKRUN_INLINED static bool small(vec a) {
    const mask big = beyond(a, small_dividend);
    return _mm256_testz_si256(big, big) != 0;
  }
  STACKRUN_INLINED static vec float_quotient(vec a, vec b) {
    return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(a), _mm256_cvtepi32_ps(b)));
  }
  using half = __m128i;
  using factor = __m256d;
  STACKRUN_INLINED static half low(vec a) { return _mm256_castsi256_si128(a); }
  STACKRUN_INLINED static half high(vec a) { return _mm256_extracti128_si256(a, 1); }
  STACKRUN_INLINED static vec join(half l, half h) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(l), h, 1);
  }
  STACKRUN_INLINED static factor widen(half a) { return _mm256_cvtepi32_pd(a); }
  STACKRUN_INLINED static half truncate(factor d) { return _mm256_cvttpd_epi32(d); }
  STACKRUN_INLINED static factor set_factor(double f) { return _mm256_set1_pd(f); }
  STACKRUN_INLINED static vec clear(mask m, vec v) { return _mm256_andnot_si256(m, v); }
  STACKRUN_INLINED static vec negate(vec v) { return _mm256_sub_epi32(_mm256_setzero_si256(), v); }
  STACKRUN_INLINED static void put(value* values, kind* kinds, vec v, mask failed, kind end_kind,
                                   std::size_t n) {
    // No lane failed (most vectors of a search): the values as they are,
    // and the end kind in every byte, without the packing of the mask
    // (callgrind: 11% fewer instructions in evaluate, gp_bench's 2,000
    // programs at 1,000 cases). AVX-512 blends under its mask register
    // for less than this test costs.
    if (n == width && _mm256_testz_si256(failed, failed) != 0) {
      store(values, v);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(kinds), _mm_set1_epi8(static_cast<char>(end_kind)));
      return;
    }
    const vec out = clear(failed, v);
    const __m128i words =
        _mm_packs_epi32(_mm256_castsi256_si128(failed), _mm256_extracti128_si256(failed, 1));
    const __m128i bytes = _mm_packs_epi16(words, words);
    const __m128i k = _mm_blendv_epi8(_mm_set1_epi8(static_cast<char>(end_kind)),
                                      _mm_set1_epi8(static_cast<char>(kind::value_error)), bytes);
    if (n == width) {
      store(values, out);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(kinds), k);
      return;
    }
    _mm256_maskstore_epi32(values, first(n), out);
    alignas(16) unsigned char all[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(all), k);
    std::memcpy(kinds, all, n);
  }
  // The lanes that `f` flags (a byte each, n <= width of them).
  STACKRUN_INLINED static mask flagged(const std::uint8_t* f, std::size_t n) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, f, n);
    const vec x = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(bytes)));
    return _mm256_cmpgt_epi32(x, _mm256_setzero_si256());
  }

  // The forms of add_terms (loss.hpp) on a vector: `ok` the lanes of its
  // first cases that ended in a result, the 64-bit sums in four lanes.
  using wide = __m256i;
  STACKRUN_INLINED static wide wide_zero() { return _mm256_setzero_si256(); }
  STACKRUN_INLINED static mask results(mask failed, std::size_t k) {
    return _mm256_andnot_si256(failed, first(k));
  }
  STACKRUN_INLINED static std::uint64_t count(mask m) {
    return static_cast<std::uint64_t>(
        __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m)))));
  }
  STACKRUN_INLINED static std::uint64_t hits(vec x, mask ok, const value* keys) {
    return count(_mm256_and_si256(ok, _mm256_cmpeq_epi32(x, _mm256_maskload_epi32(keys, ok))));
  }
  // |x - t| in the 64-bit lanes of half h, 0 in those not in `ok`.
  template <std::size_t H>
  STACKRUN_INLINED static wide distance(vec x, mask ok, const std::int64_t* t, wide& kept) {
    const wide x64 = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(x, H));
    kept = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(ok, H));
    const wide d =
        _mm256_sub_epi64(x64, _mm256_maskload_epi64(reinterpret_cast<const long long*>(t) + 4 * H, kept));
    const wide minus = _mm256_cmpgt_epi64(_mm256_setzero_si256(), d);
    return _mm256_and_si256(kept, _mm256_sub_epi64(_mm256_xor_si256(d, minus), minus));
  }
  STACKRUN_INLINED static void absolute(wide& sum, vec x, mask ok, const std::int64_t* t) {
    wide kept;
    sum = _mm256_add_epi64(sum, distance<0>(x, ok, t, kept));
    sum = _mm256_add_epi64(sum, distance<1>(x, ok, t, kept));
  }
  // d < 2^32 for near targets: its square is one 32 x 32 product.
  template <std::size_t H>
  STACKRUN_INLINED static void square(wide& low, wide& high, vec x, mask ok, const std::int64_t* t) {
    wide kept;
    const wide d = distance<H>(x, ok, t, kept);
    const wide q = _mm256_mul_epu32(d, d);
    low = _mm256_add_epi64(low, _mm256_and_si256(q, _mm256_set1_epi64x(0xFFFFFFFF)));
    high = _mm256_add_epi64(high, _mm256_srli_epi64(q, 32));
  }
  STACKRUN_INLINED static void squared(wide& low, wide& high, vec x, mask ok, const std::int64_t* t) {
    square<0>(low, high, x, ok, t);
    square<1>(low, high, x, ok, t);
  }
  // |x - k| < 2^31 for a target k in the range, 0 in the lanes not in `ok`.
  STACKRUN_INLINED static vec narrow_distance(vec x, mask ok, const value* keys) {
    return _mm256_and_si256(ok, _mm256_abs_epi32(_mm256_sub_epi32(x, _mm256_maskload_epi32(keys, ok))));
  }
  // Its 16-bit halves added to low and high (below 2^21 a lane in a pass
  // of 32 vectors).
  STACKRUN_INLINED static void narrow_absolute(vec& low, vec& high, vec x, mask ok, const value* keys) {
    const vec d = narrow_distance(x, ok, keys);
    low = _mm256_add_epi32(low, _mm256_and_si256(d, set(0xFFFF)));
    high = _mm256_add_epi32(high, _mm256_srli_epi32(d, 16));
  }
  STACKRUN_INLINED static void widen_into(wide& w, vec v) {
    w = _mm256_add_epi64(w, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)));
    w = _mm256_add_epi64(w, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
  }
  STACKRUN_INLINED static std::uint64_t total(wide w) {
    const __m128i two = _mm_add_epi64(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(two)) +
           static_cast<std::uint64_t>(_mm_extract_epi64(two, 1));
  }
};

#include "kernel.hpp"  // NOLINT(bugprone-suspicious-include,readability-duplicate-include): built for this road

void run(const plan& p, const value* in, std::size_t n, value* values, kind* kinds, lane_space& space) {
  run_plan<lanes>(p, in, n, values, kinds, space);
}

void score(const plan& p, const value* in, std::size_t n, const score_chunk& s, tally& sum,
           lane_space& space) {
  score_plan<lanes>(p, in, n, s, sum, space);
}

}  // namespace avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// --- AVX-512: 16 lanes; a mask is a mask register. ------------------------

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")
// GCC 12 sees the undefined vectors that its own AVX-512 intrinsics pass
// through as used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace avx512 {

struct lanes {
  static constexpr std::size_t width = 16;
  // 24 of 32 registers; 16 vectors spill and lose at 1,000 cases.
  static constexpr std::size_t pair_vectors = 8;
  using vec = __m512i;
  using mask = __mmask16;
  STACKRUN_INLINED static mask first(std::size_t n) {
    return static_cast<mask>(n >= width ? 0xFFFFU : (1U << n) - 1U);
  }
  STACKRUN_INLINED static vec load(const value* p) { return _mm512_loadu_si512(p); }
  STACKRUN_INLINED static vec load_part(const value* p, std::size_t n) {
    return _mm512_maskz_loadu_epi32(first(n), p);
  }
  STACKRUN_INLINED static void store(value* p, vec v) { _mm512_storeu_si512(p, v); }
  STACKRUN_INLINED static vec set(value k) { return _mm512_set1_epi32(k); }
  STACKRUN_INLINED static mask none() { return 0; }
  STACKRUN_INLINED static mask either(mask a, mask b) { return static_cast<mask>(a | b); }
  STACKRUN_INLINED static vec add(vec a, vec b) { return _mm512_add_epi32(a, b); }
  STACKRUN_INLINED static vec sub(vec a, vec b) { return _mm512_sub_epi32(a, b); }
  STACKRUN_INLINED static mask outside_of(vec a, value low, value span) {
    return _mm512_cmpgt_epu32_mask(_mm512_add_epi32(a, set(low)), set(span));
  }
  STACKRUN_INLINED static mask beyond(vec a, value bound) { return outside_of(a, bound, 2 * bound); }
  STACKRUN_INLINED static mask outside(vec r) { return beyond(r, limit); }
  STACKRUN_INLINED static vec low_product(vec a, vec b) { return _mm512_mullo_epi32(a, b); }
  STACKRUN_INLINED static mask product_outside(vec a, vec b, vec low) {
    const __m512 e = _mm512_mul_ps(_mm512_cvtepi32_ps(a), _mm512_cvtepi32_ps(b));
    const mask big = _mm512_cmp_ps_mask(_mm512_abs_ps(e), _mm512_set1_ps(2e9F), _CMP_GE_OQ);
    return static_cast<mask>(big | outside(low));
  }
  STACKRUN_INLINED static mask zero(vec b) { return _mm512_cmpeq_epi32_mask(b, _mm512_setzero_si512()); }
  STACKRUN_INLINED static vec one_if(mask m, vec b) { return _mm512_mask_mov_epi32(b, m, set(1)); }
  STACKRUN_INLINED static bool small(vec a) { return beyond(a, small_dividend) == 0; }
  STACKRUN_INLINED static vec float_quotient(vec a, vec b) {
    return _mm512_cvttps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(a), _mm512_cvtepi32_ps(b)));
  }
  using half = __m256i;
  using factor = __m512d;
  STACKRUN_INLINED static half low(vec a) { return _mm512_castsi512_si256(a); }
  STACKRUN_INLINED static half high(vec a) { return _mm512_extracti64x4_epi64(a, 1); }
  STACKRUN_INLINED static vec join(half l, half h) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(l), h, 1);
  }
  STACKRUN_INLINED static factor widen(half a) { return _mm512_cvtepi32_pd(a); }
  STACKRUN_INLINED static half truncate(factor d) { return _mm512_cvttpd_epi32(d); }
  STACKRUN_INLINED static factor set_factor(double f) { return _mm512_set1_pd(f); }
  // A blend with 0, not a zeroing move under the mask's complement: the
  // complement is a trip through a general register (about a tenth of a
  // search's time at 100 to 1,000 cases).
  STACKRUN_INLINED static vec clear(mask m, vec v) {
    return _mm512_mask_mov_epi32(v, m, _mm512_setzero_si512());
  }
  STACKRUN_INLINED static vec negate(vec v) { return _mm512_sub_epi32(_mm512_setzero_si512(), v); }
  STACKRUN_INLINED static void put(value* values, kind* kinds, vec v, mask failed, kind end_kind,
                                   std::size_t n) {
    const __m128i k = _mm_mask_blend_epi8(failed, _mm_set1_epi8(static_cast<char>(end_kind)),
                                          _mm_set1_epi8(static_cast<char>(kind::value_error)));
    if (n == width) {
      store(values, clear(failed, v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(kinds), k);
      return;
    }
    const mask t = first(n);
    _mm512_mask_storeu_epi32(values, t, clear(failed, v));
    _mm_mask_storeu_epi8(kinds, t, k);
  }
  STACKRUN_INLINED static mask flagged(const std::uint8_t* f, std::size_t n) {
    const __m128i x = _mm_maskz_loadu_epi8(first(n), f);
    return _mm_test_epi8_mask(x, x);
  }

  // The forms of add_terms (loss.hpp), as on AVX2, each half of a vector
  // in eight 64-bit lanes.
  using wide = __m512i;
  STACKRUN_INLINED static wide wide_zero() { return _mm512_setzero_si512(); }
  STACKRUN_INLINED static mask results(mask failed, std::size_t k) {
    return static_cast<mask>(first(k) & ~failed);
  }
  STACKRUN_INLINED static std::uint64_t count(mask m) {
    return static_cast<std::uint64_t>(__builtin_popcount(m));
  }
  STACKRUN_INLINED static std::uint64_t hits(vec x, mask ok, const value* keys) {
    return count(_mm512_mask_cmpeq_epi32_mask(ok, x, _mm512_maskz_loadu_epi32(ok, keys)));
  }
  template <std::size_t H>
  STACKRUN_INLINED static wide distance(vec x, __mmask8 kept, const std::int64_t* t) {
    const wide x64 = _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(x, H));
    return _mm512_maskz_abs_epi64(kept, _mm512_sub_epi64(x64, _mm512_maskz_loadu_epi64(kept, t + 8 * H)));
  }
  STACKRUN_INLINED static void absolute(wide& sum, vec x, mask ok, const std::int64_t* t) {
    sum = _mm512_add_epi64(sum, distance<0>(x, static_cast<__mmask8>(ok), t));
    sum = _mm512_add_epi64(sum, distance<1>(x, static_cast<__mmask8>(ok >> 8), t));
  }
  template <std::size_t H>
  STACKRUN_INLINED static void square(wide& low, wide& high, vec x, __mmask8 kept, const std::int64_t* t) {
    const wide d = distance<H>(x, kept, t);
    const wide q = _mm512_mul_epu32(d, d);
    low = _mm512_add_epi64(low, _mm512_and_si512(q, _mm512_set1_epi64(0xFFFFFFFF)));
    high = _mm512_add_epi64(high, _mm512_srli_epi64(q, 32));
  }
  STACKRUN_INLINED static void squared(wide& low, wide& high, vec x, mask ok, const std::int64_t* t) {
    square<0>(low, high, x, static_cast<__mmask8>(ok), t);
    square<1>(low, high, x, static_cast<__mmask8>(ok >> 8), t);
  }
  STACKRUN_INLINED static vec narrow_distance(vec x, mask ok, const value* keys) {
    return _mm512_maskz_abs_epi32(ok, _mm512_sub_epi32(x, _mm512_maskz_loadu_epi32(ok, keys)));
  }
  STACKRUN_INLINED static void narrow_absolute(vec& low, vec& high, vec x, mask ok, const value* keys) {
    const vec d = narrow_distance(x, ok, keys);
    low = _mm512_add_epi32(low, _mm512_and_si512(d, set(0xFFFF)));
    high = _mm512_add_epi32(high, _mm512_srli_epi32(d, 16));
  }
  STACKRUN_INLINED static void widen_into(wide& w, vec v) {
    w = _mm512_add_epi64(w, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(v)));
    w = _mm512_add_epi64(w, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(v, 1)));
  }
  STACKRUN_INLINED static std::uint64_t total(wide w) {
    return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(w));
  }
};

#include "kernel.hpp"  // NOLINT(bugprone-suspicious-include,readability-duplicate-include): built for this road

void run(const plan& p, const value* in, std::size_t n, value* values, kind* kinds, lane_space& space) {
  run_plan<lanes>(p, in, n, values, kinds, space);
}

void score(const plan& p, const value* in, std::size_t n, const score_chunk& s, tally& sum,
           lane_space& space) {
  score_plan<lanes>(p, in, n, s, sum, space);
}

}  // namespace avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#endif  // STACKRUN_X86_ROADS

bool processor_has(lane_road r) noexcept {
  switch (r) {
    case lane_road::portable:
      return true;
    case lane_road::avx2:
#if STACKRUN_X86_ROADS
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case lane_road::avx512:
#if STACKRUN_X86_ROADS
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#else
      return false;
#endif
  }
  return false;
}

lane_road first_road() noexcept {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, on the first run
  const char* asked = std::getenv("STACKRUN_ROAD");
  if (asked != nullptr)
    for (lane_road r : {lane_road::avx512, lane_road::avx2, lane_road::portable})
      if (road_name(r) == asked && processor_has(r)) return r;
  for (lane_road r : {lane_road::avx512, lane_road::avx2})
    if (processor_has(r)) return r;
  return lane_road::portable;
}

std::atomic<lane_road> chosen{first_road()};

}  // namespace

std::atomic<lane_runner> detail::current_runner{runner_of(first_road())};
std::atomic<lane_scorer> detail::current_scorer{scorer_of(first_road())};

std::string_view road_name(lane_road r) noexcept {
  switch (r) {
    case lane_road::portable:
      return "portable";
    case lane_road::avx2:
      return "avx2";
    case lane_road::avx512:
      return "avx512";
  }
  return "";
}

bool road_supported(lane_road r) noexcept { return processor_has(r); }

lane_road current_road() noexcept { return chosen.load(std::memory_order_relaxed); }

bool force_road(lane_road r) noexcept {
  if (!processor_has(r)) return false;
  chosen.store(r, std::memory_order_relaxed);
  detail::current_runner.store(runner_of(r), std::memory_order_relaxed);
  detail::current_scorer.store(scorer_of(r), std::memory_order_relaxed);
  return true;
}

lane_runner runner_of(lane_road r) noexcept {
  switch (r) {
    case lane_road::avx512:
#if STACKRUN_X86_ROADS
      return avx512::run;
#else
      [[fallthrough]];
#endif
    case lane_road::avx2:
#if STACKRUN_X86_ROADS
      return avx2::run;
#else
      [[fallthrough]];
#endif
    case lane_road::portable:
      return portable::run;
  }
  return portable::run;
}

lane_scorer scorer_of(lane_road r) noexcept {
  switch (r) {
    case lane_road::avx512:
#if STACKRUN_X86_ROADS
      return avx512::score;
#else
      [[fallthrough]];
#endif
    case lane_road::avx2:
#if STACKRUN_X86_ROADS
      return avx2::score;
#else
      [[fallthrough]];
#endif
    case lane_road::portable:
      return portable::score;
  }
  return portable::score;
}

value* lane_space::grow(std::size_t n) {
  constexpr std::size_t align = 64 / sizeof(value);
  raw_ = std::make_unique<value[]>(n + align);  // only when it grows
  void* at = raw_.get();
  std::size_t room = (n + align) * sizeof(value);
  at_ = static_cast<value*>(std::align(64, n * sizeof(value), at, room));
  size_ = n;
  return at_;
}

void detail::answer_at_once(const plan& p, std::span<const value> in, std::span<value> values,
                            std::span<kind> kinds) noexcept {
  const kind end_kind = p.end_kind;
  std::fill(kinds.begin(), kinds.end(), end_kind);
  if (end_kind != kind::result) {
    std::fill(values.begin(), values.end(), 0);
  } else if (is_constant(p.answer)) {
    std::fill(values.begin(), values.end(), constant_of(p.answer));
  } else {
    // No step, so no register but the input.
    const value sign = is_negated(p.answer) ? -1 : 1;
    std::transform(in.begin(), in.end(), values.begin(), [sign](value v) { return v * sign; });
  }
}

}  // namespace stackrun
