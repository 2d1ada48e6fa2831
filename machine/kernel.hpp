// The loops of a vector road (lanes.hpp), over a vector type V. Included by
// roads.cpp once for each of them, inside that road's namespace and the
// region where its instruction set is on, so that every function here is
// built for that road alone: no include guard, on purpose.
//
// V gives, on its vectors of `width` int32 lanes and its masks of lanes:
// load, store, load_part (the first n lanes, the rest 0), set (every lane
// one value), none and either (masks), add and sub, outside (a sum or
// difference of two values of the range, outside it), beyond (|a| above a
// bound), low_product (the low 32 bits of a product), product_outside (a
// product of two values of the range, outside it, given its low bits),
// zero (the lanes that the divisor rule rejects), one_if (those divisors
// replaced by 1), quotient (the truncated quotient, divisor not zero),
// clear (lanes of a mask set to 0), negate, put (the first n lanes'
// values and kinds written out) and flagged (the lanes a byte a case
// flags). For score, on 64-bit sums of type `wide`: wide_zero, results
// (the first k lanes that did not fail), count (the lanes of a mask), hits,
// absolute and squared (a vector's terms of add_terms in loss.hpp added to
// the sums), narrow_absolute (the same for targets in the range, in 32-bit
// lanes), widen_into (a vector's 32-bit lanes added to a wide) and total
// (a wide's lanes added up).

// An operand that is a row of registers, or a constant in every lane.
template <class V>
struct row_of {
  const value* p;
  STACKRUN_INLINED typename V::vec at(std::size_t o) const { return V::load(p + o); }
};
template <class V>
struct constant_of_lanes {
  typename V::vec k;
  STACKRUN_INLINED typename V::vec at(std::size_t /*o*/) const { return k; }
};

// d = a + b, or a - b; a result outside the range fails its lane.
template <class V, bool Minus, class A, class B>
STACKRUN_INLINED void sums(value* d, A a, B b, std::size_t vectors, typename V::mask* failed) {
  STACKRUN_ONE_AT_A_TIME
  for (std::size_t v = 0; v < vectors; ++v) {
    const std::size_t o = v * V::width;
    const auto r = Minus ? V::sub(a.at(o), b.at(o)) : V::add(a.at(o), b.at(o));
    const auto bad = V::outside(r);
    failed[v] = V::either(failed[v], bad);
    V::store(d + o, V::clear(bad, r));
  }
}

// d = a * k (or a * a, k the row itself) where |a| <= bound is exactly the
// product staying in the range (product_bound, square_bound).
template <class V, class B>
STACKRUN_INLINED void bounded_products(value* d, row_of<V> a, B k, value bound, std::size_t vectors,
                                       typename V::mask* failed) {
  STACKRUN_ONE_AT_A_TIME
  for (std::size_t v = 0; v < vectors; ++v) {
    const std::size_t o = v * V::width;
    const auto x = a.at(o);
    const auto bad = V::beyond(x, bound);
    failed[v] = V::either(failed[v], bad);
    V::store(d + o, V::clear(bad, V::low_product(x, k.at(o))));
  }
}

// d = a * b on two rows.
template <class V>
STACKRUN_INLINED void products(value* d, row_of<V> a, row_of<V> b, std::size_t vectors,
                               typename V::mask* failed) {
  STACKRUN_ONE_AT_A_TIME
  for (std::size_t v = 0; v < vectors; ++v) {
    const std::size_t o = v * V::width;
    const auto x = a.at(o);
    const auto y = b.at(o);
    const auto low = V::low_product(x, y);
    const auto bad = V::product_outside(x, y, low);
    failed[v] = V::either(failed[v], bad);
    V::store(d + o, V::clear(bad, low));
  }
}

// d = a / b, or the remainder a - (a / b) * b (its product is within the
// range, |q * b| <= |a|, so its low bits are all of it), b a register or
// a constant over a register. A divisor the divisor rule rejects fails
// its lane and is replaced by 1.
template <class V, bool Remainder, class A>
STACKRUN_INLINED void quotients(value* d, A a, row_of<V> b, std::size_t vectors, typename V::mask* failed) {
  STACKRUN_ONE_AT_A_TIME
  for (std::size_t v = 0; v < vectors; ++v) {
    const std::size_t o = v * V::width;
    const auto x = a.at(o);
    auto y = b.at(o);
    const auto bad = V::zero(y);
    failed[v] = V::either(failed[v], bad);
    y = V::one_if(bad, y);
    const auto q = V::quotient(x, y);
    V::store(d + o, Remainder ? V::sub(x, V::low_product(q, y)) : q);
  }
}

// d = a / k, or the remainder a - (a / k) * k, for a constant k > 1: a
// product by reciprocal(k), truncated (roads.cpp), which never fails.
template <class V, bool Remainder>
STACKRUN_INLINED void scaled_quotients(value* d, row_of<V> a, value k, std::size_t vectors) {
  const auto f = V::set_factor(reciprocal(k));
  const auto kk = V::set(k);
  STACKRUN_ONE_AT_A_TIME
  for (std::size_t v = 0; v < vectors; ++v) {
    const std::size_t o = v * V::width;
    const auto x = a.at(o);
    const auto q = V::scaled(x, f);
    V::store(d + o, Remainder ? V::sub(x, V::low_product(q, kk)) : q);
  }
}

template <class V>
STACKRUN_INLINED row_of<V> row(value* regs, std::size_t lanes, std::uint32_t reg) {
  return {regs + std::size_t{reg} * lanes};
}
template <class V>
STACKRUN_INLINED constant_of_lanes<V> everywhere(std::uint32_t bits) {
  return {V::set(static_cast<value>(bits))};
}

// The inputs of one pass of m <= lanes cases into register 0, then every
// step over them; failed[v] starts with the lanes that `excluded` flags (a
// byte a case, non-zero for a case with no run; null for none). Returns
// the pass's vectors. Vectors, where not 0, is that count known when
// built: a run of a few cases (a search's 10) is then one straight line of
// code a step, without the loops' tests and counts, which cost more than
// the step itself.
template <class V, std::size_t Vectors = 0>
STACKRUN_INLINED std::size_t run_steps(const plan& p, const value* in, std::size_t m, value* regs,
                                       std::size_t lanes, typename V::mask* failed,
                                       const std::uint8_t* excluded) {
  constexpr std::size_t w = V::width;
  const std::size_t vectors = Vectors != 0 ? Vectors : (m + w - 1) / w;
  STACKRUN_ONE_AT_A_TIME
  for (std::size_t v = 0; v < vectors; ++v) {
    const std::size_t o = v * w;
    V::store(regs + o, m - o >= w ? V::load(in + o) : V::load_part(in + o, m - o));
    failed[v] = excluded == nullptr ? V::none() : V::flagged(excluded + o, std::min(w, m - o));
  }
  for (const lane_step& s : p.steps()) {
    value* d = regs + std::size_t{s.d} * lanes;
    switch (s.s) {
      case step::add_rr:
        sums<V, false>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::sub_rr:
        sums<V, true>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::add_ri:
        sums<V, false>(d, row<V>(regs, lanes, s.a), everywhere<V>(s.b), vectors, failed);
        break;
      case step::mul_rr:
        products<V>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::mul_ri:
        bounded_products<V>(d, row<V>(regs, lanes, s.a), everywhere<V>(s.b), s.bound, vectors, failed);
        break;
      case step::square:
        bounded_products<V>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.a), s.bound, vectors, failed);
        break;
      case step::div_rr:
        quotients<V, false>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::div_ri:
        scaled_quotients<V, false>(d, row<V>(regs, lanes, s.a), static_cast<value>(s.b), vectors);
        break;
      case step::div_ir:
        quotients<V, false>(d, everywhere<V>(s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::mod_rr:
        quotients<V, true>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::mod_ri:
        scaled_quotients<V, true>(d, row<V>(regs, lanes, s.a), static_cast<value>(s.b), vectors);
        break;
      case step::mod_ir:
        quotients<V, true>(d, everywhere<V>(s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
    }
  }
  return vectors;
}

// each(v, o, k, x) for every vector v of a pass whose plan's end kind is
// a result: o its first case, k its cases (at most the width), x the
// answer in its lanes (what failed lanes hold is not read).
template <class V, class Each>
STACKRUN_INLINED void each_answer(const plan& p, const value* regs, std::size_t lanes, std::size_t m,
                                  std::size_t vectors, Each each) {
  constexpr std::size_t w = V::width;
  if (is_constant(p.answer)) {
    const auto k = V::set(constant_of(p.answer));
    STACKRUN_ONE_AT_A_TIME
    for (std::size_t v = 0; v < vectors; ++v) each(v, v * w, std::min(w, m - v * w), k);
    return;
  }
  const value* answer = regs + std::size_t{register_of(p.answer)} * lanes;
  if (is_negated(p.answer)) {
    STACKRUN_ONE_AT_A_TIME
    for (std::size_t v = 0; v < vectors; ++v)
      each(v, v * w, std::min(w, m - v * w), V::negate(V::load(answer + v * w)));
    return;
  }
  STACKRUN_ONE_AT_A_TIME
  for (std::size_t v = 0; v < vectors; ++v) each(v, v * w, std::min(w, m - v * w), V::load(answer + v * w));
}

// One pass of m <= lanes cases: its steps, then its outcomes (Vectors as
// for run_steps).
template <class V, std::size_t Vectors = 0>
STACKRUN_INLINED void run_pass(const plan& p, const value* in, std::size_t m, value* values, kind* kinds,
                               value* regs, std::size_t lanes, const std::uint8_t* excluded = nullptr) {
  constexpr std::size_t w = V::width;
  typename V::mask failed[Vectors != 0 ? Vectors : pass_lanes / w];
  const std::size_t vectors = run_steps<V, Vectors>(p, in, m, regs, lanes, failed, excluded);
  if (p.end_kind != kind::result) {
    const auto zero = V::set(0);
    STACKRUN_ONE_AT_A_TIME
    for (std::size_t v = 0; v < vectors; ++v) {
      const std::size_t o = v * w;
      V::put(values + o, kinds + o, zero, failed[v], p.end_kind, std::min(w, m - o));
    }
    return;
  }
  each_answer<V>(p, regs, lanes, m, vectors,
                 [&](std::size_t v, std::size_t o, std::size_t k, typename V::vec x) STACKRUN_INLINED_LAMBDA {
                   V::put(values + o, kinds + o, x, failed[v], kind::result, k);
                 });
}

// The plan over the n cases of `in`, a pass at a time.
template <class V>
STACKRUN_INLINED void run_plan(const plan& p, const value* in, std::size_t n, value* values, kind* kinds,
                               lane_space& space) {
  constexpr std::size_t w = V::width;
  if (n == 0) return;  // no pass: the empty spans' pointers may be null
  if (n <= w) return run_pass<V, 1>(p, in, n, values, kinds, space.rows(w * p.registers), w);
  if (n <= 2 * w) return run_pass<V, 2>(p, in, n, values, kinds, space.rows(2 * w * p.registers), 2 * w);
  const std::size_t lanes = lanes_of(p);
  value* regs = space.rows(lanes * p.registers);
  for (std::size_t at = 0; at < n; at += lanes)
    run_pass<V>(p, in + at, std::min(lanes, n - at), values + at, kinds + at, regs, lanes);
}

// What the passes of a score add up in the lanes, into the tally at the
// end of a call: failures, hits, and the sums of terms in 64-bit lanes.
template <class V>
struct lane_sums {
  std::uint64_t failures;
  std::uint64_t hits;
  typename V::wide low;
  typename V::wide high;  // squared: the high halves of squares
};

// One pass of a plan whose end kind is a result, its cases `at` on in the
// call's, into the sums (hits, or the terms of near targets): per vector,
// its failed lanes counted and the terms of the others added up (the
// vector forms of add_terms in loss.hpp: V's hits, absolute and squared).
template <class V, std::size_t Vectors = 0>
STACKRUN_INLINED void score_pass(const plan& p, const value* in, std::size_t at, std::size_t m,
                                 const score_chunk& s, value* regs, std::size_t lanes, lane_sums<V>& sums) {
  constexpr std::size_t w = V::width;
  typename V::mask failed[Vectors != 0 ? Vectors : pass_lanes / w];
  const std::size_t vectors = run_steps<V, Vectors>(p, in + at, m, regs, lanes, failed,
                                                    s.excluded == nullptr ? nullptr : s.excluded + at);
  const std::int64_t* t = s.targets + at;
  switch (s.l) {
    case loss::hits:
      each_answer<V>(p, regs, lanes, m, vectors,
                     [&](std::size_t v, std::size_t o, std::size_t k, typename V::vec x)
                         STACKRUN_INLINED_LAMBDA {
                           const auto ok = V::results(failed[v], k);
                           sums.failures += k - V::count(ok);
                           sums.hits += V::hits(x, ok, s.keys + at + o);
                         });
      return;
    case loss::absolute:
      if (s.keys != nullptr) {
        // Targets in the range: each term below 2^31, its 16-bit halves
        // added up apart in 32-bit lanes for the pass, then widened.
        auto low = V::set(0);
        auto high = V::set(0);
        each_answer<V>(p, regs, lanes, m, vectors,
                       [&](std::size_t v, std::size_t o, std::size_t k, typename V::vec x)
                           STACKRUN_INLINED_LAMBDA {
                             const auto ok = V::results(failed[v], k);
                             sums.failures += k - V::count(ok);
                             V::narrow_absolute(low, high, x, ok, s.keys + at + o);
                           });
        V::widen_into(sums.low, low);
        V::widen_into(sums.high, high);
        return;
      }
      each_answer<V>(p, regs, lanes, m, vectors,
                     [&](std::size_t v, std::size_t o, std::size_t k, typename V::vec x)
                         STACKRUN_INLINED_LAMBDA {
                           const auto ok = V::results(failed[v], k);
                           sums.failures += k - V::count(ok);
                           V::absolute(sums.low, x, ok, t + o);
                         });
      return;
    case loss::squared:
      each_answer<V>(p, regs, lanes, m, vectors,
                     [&](std::size_t v, std::size_t o, std::size_t k, typename V::vec x)
                         STACKRUN_INLINED_LAMBDA {
                           const auto ok = V::results(failed[v], k);
                           sums.failures += k - V::count(ok);
                           V::squared(sums.low, sums.high, x, ok, t + o);
                         });
      return;
  }
}

// The runs of a plan whose end kind is a result, over n <= most_chunk
// cases, added to a tally without their outcomes leaving the registers
// (score_pass), a pass at a time, or one or two vectors a register for a
// few cases as in run_plan. Targets beyond the near bounds take add_chunk
// itself, on each pass's outcomes.
template <class V>
STACKRUN_INLINED void score_plan(const plan& p, const value* in, std::size_t n, const score_chunk& s,
                                 tally& sum, lane_space& space) {
  constexpr std::size_t w = V::width;
  if (n == 0) return;  // as in run_plan
  const std::size_t lanes = lanes_of(p);
  if (s.l != loss::hits && !s.near) {
    value* regs = space.rows(lanes * p.registers);
    alignas(64) value values[pass_lanes];
    kind kinds[pass_lanes];
    for (std::size_t at = 0; at < n; at += lanes) {
      const std::size_t m = std::min(lanes, n - at);
      run_pass<V>(p, in + at, m, values, kinds, regs, lanes,
                  s.excluded == nullptr ? nullptr : s.excluded + at);
      add_chunk(sum, s.l, std::span<const value>(values, m), std::span<const kind>(kinds, m),
                std::span<const std::int64_t>(s.targets + at, m), false);
    }
    return;
  }
  // Set here, in the road's own build, as its vectors need.
  lane_sums<V> sums{0, 0, V::wide_zero(), V::wide_zero()};
  if (n <= w) {
    score_pass<V, 1>(p, in, 0, n, s, space.rows(w * p.registers), w, sums);
  } else if (n <= 2 * w) {
    score_pass<V, 2>(p, in, 0, n, s, space.rows(2 * w * p.registers), 2 * w, sums);
  } else {
    value* regs = space.rows(lanes * p.registers);
    for (std::size_t at = 0; at < n; at += lanes)
      score_pass<V>(p, in, at, std::min(lanes, n - at), s, regs, lanes, sums);
  }
  sum.failed += sums.failures;
  sum.hits += sums.hits;
  // absolute: below 2^41 a term, 2^63 a call, or in the range each term's
  // 16-bit halves; squared: each square's 32-bit halves.
  const int half = s.l == loss::absolute ? 16 : 32;
  sum.add(u128{V::total(sums.high)} << half);
  sum.add(u128{V::total(sums.low)});
}
