// The loops of a vector road (lanes.hpp), over a vector type V. Included by
// roads.cpp once for each of them, inside that road's namespace and the
// region where its instruction set is on, so that every function here is
// built for that road alone: no include guard, on purpose.
//
// V gives, on its vectors of `width` int32 lanes and its masks of lanes:
// load, store, load_part (the first n lanes, the rest 0), set (every lane
// one value), none and either (masks), add and sub, outside (a sum or
// difference of two values of the range, outside it), outside_of (the
// lanes where within() of lane_step fails), low_product (the low 32 bits of a product), product_outside (a
// product of two values of the range, outside it, given its low bits),
// zero (the lanes that the divisor rule rejects), one_if (those divisors
// replaced by 1), small and float_quotient (every lane's dividend within
// small_dividend, and single_quotient), low, high and join (a vector's
// halves and back), widen and truncate (a half's lanes as doubles and
// back), set_factor (a double in every lane), clear (lanes of a mask set
// to 0), negate, put (the first n lanes' values and kinds written out)
// and flagged (the lanes a byte a case flags). For score, on 64-bit sums
// of type `wide`: wide_zero, results (the first k lanes that did not
// fail), count (the lanes of a mask), hits, absolute and squared (a
// vector's terms of add_terms in loss.hpp added to the sums),
// narrow_distance and narrow_absolute (the terms for targets in the
// range, in 32-bit lanes; the latter adds their halves to two vectors),
// widen_into (a vector's 32-bit lanes added to a wide) and total (a
// wide's lanes added up).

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

// f(v) for each vector v of a pass. Vectors, where not 0, is their count
// known when built: the pass is then straight code, each vector's mask
// in a register of its own, without a loop's tests and counts (at 100
// cases these cost as much as the steps); else a loop over `vectors`.
// Unoptimised builds and the sanitizers' keep the loop, which runs the
// same steps: straight code of every count, each function inlined and
// instrumented, takes minutes and gigabytes to build.
#if defined(__OPTIMIZE__) && !STACKRUN_SANITIZED
inline constexpr bool straight_passes = true;
#else
inline constexpr bool straight_passes = false;
#endif
template <std::size_t Vectors, class F>
STACKRUN_INLINED void each_vector(std::size_t vectors, F f) {
  if constexpr (Vectors != 0 && straight_passes) {
    [&]<std::size_t... v>(std::index_sequence<v...>) STACKRUN_INLINED_LAMBDA { (f(v), ...); }
    (std::make_index_sequence<Vectors>{});
  } else {
    STACKRUN_ONE_AT_A_TIME
    for (std::size_t v = 0; v < (Vectors != 0 ? Vectors : vectors); ++v) f(v);
  }
}

// The steps on one vector: the result, and its lanes that fail added to
// `failed` (a failed lane's result is 0). The passes below store them to
// rows or keep them in registers.

// a + b, or a - b; a result outside the range fails its lane.
template <class V, bool Minus>
STACKRUN_INLINED typename V::vec sum_of(typename V::vec a, typename V::vec b, typename V::mask& failed) {
  const auto r = Minus ? V::sub(a, b) : V::add(a, b);
  const auto bad = V::outside(r);
  failed = V::either(failed, bad);
  return V::clear(bad, r);
}

// a + k (a sum by a constant), or a * k + c (a product by one), or a * a
// (k and c a itself and 0), where a's lane fails outside the step's
// operands (within(a, low, span), lane_step): a run's, whose result then
// stays in the range, so that the low 32 bits are all of it.
template <class V, bool Product>
STACKRUN_INLINED typename V::vec run_of(typename V::vec a, typename V::vec k, typename V::vec c, value low,
                                        value span, typename V::mask& failed) {
  const auto bad = V::outside_of(a, low, span);
  failed = V::either(failed, bad);
  return V::clear(bad, Product ? V::add(V::low_product(a, k), c) : V::add(a, k));
}
template <class V>
STACKRUN_INLINED typename V::vec square_of(typename V::vec a, value low, value span,
                                           typename V::mask& failed) {
  const auto bad = V::outside_of(a, low, span);
  failed = V::either(failed, bad);
  return V::clear(bad, V::low_product(a, a));
}

// a * b of two registers.
template <class V>
STACKRUN_INLINED typename V::vec product_of(typename V::vec a, typename V::vec b, typename V::mask& failed) {
  const auto low = V::low_product(a, b);
  const auto bad = V::product_outside(a, b, low);
  failed = V::either(failed, bad);
  return V::clear(bad, low);
}

// The truncated quotient of a's lanes by b's, no divisor 0: of floats
// where every dividend is small enough (single_quotient, roads.cpp), else
// of doubles (quotient()), half a vector at a time.
template <class V>
STACKRUN_INLINED typename V::vec divided(typename V::vec a, typename V::vec b) {
  if (V::small(a)) return V::float_quotient(a, b);
  return V::join(V::truncate(V::widen(V::low(a)) / V::widen(V::low(b))),
                 V::truncate(V::widen(V::high(a)) / V::widen(V::high(b))));
}

// a's lanes times a double, truncated (scaled_quotient, roads.cpp), half a
// vector at a time.
template <class V>
STACKRUN_INLINED typename V::vec scaled(typename V::vec a, typename V::factor f) {
  return V::join(V::truncate(V::widen(V::low(a)) * f), V::truncate(V::widen(V::high(a)) * f));
}

// a / b, or the remainder a - (a / b) * b (its product is within the
// range, |q * b| <= |a|, so its low bits are all of it), b a register. A
// divisor the divisor rule rejects fails its lane and is replaced by 1.
template <class V, bool Remainder>
STACKRUN_INLINED typename V::vec quotient_of(typename V::vec a, typename V::vec b, typename V::mask& failed) {
  const auto bad = V::zero(b);
  failed = V::either(failed, bad);
  b = V::one_if(bad, b);
  const auto q = divided<V>(a, b);
  return Remainder ? V::sub(a, V::low_product(q, b)) : q;
}

// 0 / b and 0 % b (zero_over, runner.hpp): 0, a divisor the divisor rule
// rejects failing its lane.
template <class V>
STACKRUN_INLINED typename V::vec zero_over(typename V::vec b, typename V::mask& failed) {
  failed = V::either(failed, V::zero(b));
  return V::set(0);
}

// a / k, or the remainder a - (a / k) * k, for a constant k > 1, given
// reciprocal(k): a product, truncated (roads.cpp), which never fails.
template <class V, bool Remainder>
STACKRUN_INLINED typename V::vec scaled_quotient_of(typename V::vec a, typename V::vec k,
                                                    typename V::factor f) {
  const auto q = scaled<V>(a, f);
  return Remainder ? V::sub(a, V::low_product(q, k)) : q;
}

// The same over rows: d = the step of a and b, vector by vector.
template <class V, std::size_t Vectors, bool Minus, class A, class B>
STACKRUN_INLINED void sums(value* d, A a, B b, std::size_t vectors, typename V::mask* failed) {
  each_vector<Vectors>(vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
    const std::size_t o = v * V::width;
    V::store(d + o, sum_of<V, Minus>(a.at(o), b.at(o), failed[v]));
  });
}

template <class V, std::size_t Vectors, bool Product>
STACKRUN_INLINED void runs(value* d, row_of<V> a, const lane_step& s, std::size_t vectors,
                           typename V::mask* failed) {
  // Out of the step, whose memory the stores below might alias as the
  // compiler sees it: else each vector loads them again.
  const auto k = V::set(static_cast<value>(s.b));
  const auto c = V::set(s.plus);
  const value low = s.low;
  const value span = s.span;
  each_vector<Vectors>(vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
    const std::size_t o = v * V::width;
    V::store(d + o, run_of<V, Product>(a.at(o), k, c, low, span, failed[v]));
  });
}

template <class V, std::size_t Vectors>
STACKRUN_INLINED void squares(value* d, row_of<V> a, value low, value span, std::size_t vectors,
                              typename V::mask* failed) {
  each_vector<Vectors>(vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
    const std::size_t o = v * V::width;
    V::store(d + o, square_of<V>(a.at(o), low, span, failed[v]));
  });
}

template <class V, std::size_t Vectors>
STACKRUN_INLINED void products(value* d, row_of<V> a, row_of<V> b, std::size_t vectors,
                               typename V::mask* failed) {
  each_vector<Vectors>(vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
    const std::size_t o = v * V::width;
    V::store(d + o, product_of<V>(a.at(o), b.at(o), failed[v]));
  });
}

template <class V, std::size_t Vectors, bool Remainder, class A>
STACKRUN_INLINED void quotients(value* d, A a, row_of<V> b, std::size_t vectors, typename V::mask* failed) {
  each_vector<Vectors>(vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
    const std::size_t o = v * V::width;
    V::store(d + o, quotient_of<V, Remainder>(a.at(o), b.at(o), failed[v]));
  });
}

template <class V, std::size_t Vectors>
STACKRUN_INLINED void zeros_over(value* d, row_of<V> b, std::size_t vectors, typename V::mask* failed) {
  each_vector<Vectors>(vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
    const std::size_t o = v * V::width;
    V::store(d + o, zero_over<V>(b.at(o), failed[v]));
  });
}

template <class V, std::size_t Vectors, bool Remainder>
STACKRUN_INLINED void scaled_quotients(value* d, row_of<V> a, value k, std::size_t vectors) {
  const auto f = V::set_factor(reciprocal(k));
  const auto kk = V::set(k);
  each_vector<Vectors>(vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
    const std::size_t o = v * V::width;
    V::store(d + o, scaled_quotient_of<V, Remainder>(a.at(o), kk, f));
  });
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
// the pass's vectors (Vectors as for each_vector; then every vector but
// the last is whole).
template <class V, std::size_t Vectors = 0>
STACKRUN_INLINED std::size_t run_steps(const plan& p, const value* in, std::size_t m, value* regs,
                                       std::size_t lanes, typename V::mask* failed,
                                       const std::uint8_t* excluded) {
  constexpr std::size_t w = V::width;
  constexpr std::size_t N = Vectors;
  const std::size_t vectors = Vectors != 0 ? Vectors : (m + w - 1) / w;
  each_vector<N>(vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
    const std::size_t o = v * w;
    const bool whole = Vectors != 0 ? v + 1 < Vectors : m - o >= w;
    V::store(regs + o, whole ? V::load(in + o) : V::load_part(in + o, m - o));
    failed[v] = excluded == nullptr ? V::none() : V::flagged(excluded + o, std::min(w, m - o));
  });
  for (const lane_step& s : p.steps()) {
    value* d = regs + std::size_t{s.d} * lanes;
    switch (s.s) {
      case step::add_rr:
        sums<V, N, false>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::sub_rr:
        sums<V, N, true>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::add_ri:
        runs<V, N, false>(d, row<V>(regs, lanes, s.a), s, vectors, failed);
        break;
      case step::mul_rr:
        products<V, N>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::mul_ri:
        runs<V, N, true>(d, row<V>(regs, lanes, s.a), s, vectors, failed);
        break;
      case step::square:
        squares<V, N>(d, row<V>(regs, lanes, s.a), s.low, s.span, vectors, failed);
        break;
      case step::div_rr:
        quotients<V, N, false>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::div_ri:
        scaled_quotients<V, N, false>(d, row<V>(regs, lanes, s.a), static_cast<value>(s.b), vectors);
        break;
      case step::div_ir:
        if (s.a == 0)
          zeros_over<V, N>(d, row<V>(regs, lanes, s.b), vectors, failed);
        else
          quotients<V, N, false>(d, everywhere<V>(s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::mod_rr:
        quotients<V, N, true>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::mod_ri:
        scaled_quotients<V, N, true>(d, row<V>(regs, lanes, s.a), static_cast<value>(s.b), vectors);
        break;
      case step::mod_ir:
        if (s.a == 0)
          zeros_over<V, N>(d, row<V>(regs, lanes, s.b), vectors, failed);
        else
          quotients<V, N, true>(d, everywhere<V>(s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
    }
  }
  return vectors;
}

// each(v, o, k, x) for every vector v of a pass whose plan's end kind is
// a result: o its first case, k its cases (at most the width), x the
// answer in its lanes (what failed lanes hold is not read).
template <class V, std::size_t Vectors, class Each>
STACKRUN_INLINED void each_answer(const plan& p, const value* regs, std::size_t lanes, std::size_t m,
                                  std::size_t vectors, Each each) {
  constexpr std::size_t w = V::width;
  if (is_constant(p.answer)) {
    const auto k = V::set(constant_of(p.answer));
    each_vector<Vectors>(
        vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA { each(v, v * w, std::min(w, m - v * w), k); });
    return;
  }
  const value* answer = regs + std::size_t{register_of(p.answer)} * lanes;
  if (is_negated(p.answer)) {
    each_vector<Vectors>(vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
      each(v, v * w, std::min(w, m - v * w), V::negate(V::load(answer + v * w)));
    });
    return;
  }
  each_vector<Vectors>(vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
    each(v, v * w, std::min(w, m - v * w), V::load(answer + v * w));
  });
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
    const kind end_kind = p.end_kind;  // read once, as in pair_pass
    each_vector<Vectors>(vectors, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
      const std::size_t o = v * w;
      V::put(values + o, kinds + o, zero, failed[v], end_kind, std::min(w, m - o));
    });
    return;
  }
  each_answer<V, Vectors>(
      p, regs, lanes, m, vectors,
      [&](std::size_t v, std::size_t o, std::size_t k, typename V::vec x)
          STACKRUN_INLINED_LAMBDA { V::put(values + o, kinds + o, x, failed[v], kind::result, k); });
}

// Passes of a few cases, their vectors known when built: the cases of
// at most Most vectors go to f(std::integral_constant<Vectors>) with
// their count of vectors, and true is returned; false for more. Plans
// other than pairs take it up to two vectors (a search's 10 cases): each
// count is a build of every step, and the pairs' counts up to eight
// already took building roads.cpp from 10 to 45 seconds.
inline constexpr std::size_t small_vectors = 2;
template <class V, std::size_t Most = small_vectors, std::size_t Vectors = 1, class F>
STACKRUN_INLINED bool few_vectors(std::size_t n, F f) {
  if constexpr (Vectors > Most) {
    return false;
  } else {
    if (n <= Vectors * V::width) {
      f(std::integral_constant<std::size_t, Vectors>{});
      return true;
    }
    return few_vectors<V, Most, Vectors + 1>(n, f);
  }
}

// A plan of two registers (plan::pair) on the G vectors of m cases (all
// but the last whole): both registers of every vector stay in the
// processor's registers from the input to the outcomes, with no row
// stored or loaded on the way. A step writes one and reads the other.
template <class V, std::size_t G>
STACKRUN_INLINED void pair_step(const lane_step& s, typename V::vec (&d)[G], const typename V::vec (&x)[G],
                                typename V::mask (&failed)[G]) {
  // One loop a step (and not a lambda of the step's arithmetic: GCC builds
  // such a lambda's vector arguments outside the road's instruction set).
#define STACKRUN_PAIR(...) \
  each_vector<G>(G, [&](std::size_t v) STACKRUN_INLINED_LAMBDA { d[v] = __VA_ARGS__; })
  switch (s.s) {
    case step::add_rr:
      STACKRUN_PAIR(sum_of<V, false>(x[v], x[v], failed[v]));
      return;
    case step::sub_rr:
      STACKRUN_PAIR(sum_of<V, true>(x[v], x[v], failed[v]));
      return;
    case step::add_ri: {
      const auto k = V::set(static_cast<value>(s.b));
      STACKRUN_PAIR(run_of<V, false>(x[v], k, k, s.low, s.span, failed[v]));
      return;
    }
    case step::mul_rr:
      STACKRUN_PAIR(product_of<V>(x[v], x[v], failed[v]));
      return;
    case step::mul_ri: {
      const auto k = V::set(static_cast<value>(s.b));
      const auto c = V::set(s.plus);
      STACKRUN_PAIR(run_of<V, true>(x[v], k, c, s.low, s.span, failed[v]));
      return;
    }
    case step::square:
      STACKRUN_PAIR(square_of<V>(x[v], s.low, s.span, failed[v]));
      return;
    case step::div_rr:
      STACKRUN_PAIR(quotient_of<V, false>(x[v], x[v], failed[v]));
      return;
    case step::mod_rr:
      STACKRUN_PAIR(quotient_of<V, true>(x[v], x[v], failed[v]));
      return;
    case step::div_ir: {
      if (s.a == 0) {
        STACKRUN_PAIR(zero_over<V>(x[v], failed[v]));
        return;
      }
      const auto k = V::set(static_cast<value>(s.a));
      STACKRUN_PAIR(quotient_of<V, false>(k, x[v], failed[v]));
      return;
    }
    case step::mod_ir: {
      if (s.a == 0) {
        STACKRUN_PAIR(zero_over<V>(x[v], failed[v]));
        return;
      }
      const auto k = V::set(static_cast<value>(s.a));
      STACKRUN_PAIR(quotient_of<V, true>(k, x[v], failed[v]));
      return;
    }
    case step::div_ri: {
      const auto k = V::set(static_cast<value>(s.b));
      const auto r = V::set_factor(reciprocal(static_cast<value>(s.b)));
      STACKRUN_PAIR(scaled_quotient_of<V, false>(x[v], k, r));
      return;
    }
    case step::mod_ri: {
      const auto k = V::set(static_cast<value>(s.b));
      const auto r = V::set_factor(reciprocal(static_cast<value>(s.b)));
      STACKRUN_PAIR(scaled_quotient_of<V, true>(x[v], k, r));
      return;
    }
  }
#undef STACKRUN_PAIR
}

// The input of m cases, the steps, and the answer (the outcomes' value of
// a run that does not fail) left in r0; failed starts with the lanes that
// `excluded` flags, as in run_steps.
template <class V, std::size_t G>
STACKRUN_INLINED void pair_run(const plan& p, const value* in, std::size_t m, const std::uint8_t* excluded,
                               typename V::vec (&r0)[G], typename V::mask (&failed)[G]) {
  constexpr std::size_t w = V::width;
  typename V::vec r1[G];
  each_vector<G>(G, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
    const std::size_t o = v * w;
    r0[v] = v + 1 < G ? V::load(in + o) : V::load_part(in + o, m - o);
    r1[v] = V::set(0);
    failed[v] = excluded == nullptr ? V::none() : V::flagged(excluded + o, v + 1 < G ? w : m - o);
  });
  for (const lane_step& s : p.steps()) {
    if (s.d == 0)
      pair_step<V, G>(s, r0, r1, failed);
    else
      pair_step<V, G>(s, r1, r0, failed);
  }
  if (p.end_kind != kind::result || is_constant(p.answer)) {
    const auto k = V::set(p.end_kind == kind::result ? constant_of(p.answer) : 0);
    each_vector<G>(G, [&](std::size_t v) STACKRUN_INLINED_LAMBDA { r0[v] = k; });
    return;
  }
  if (register_of(p.answer) != 0)
    each_vector<G>(G, [&](std::size_t v) STACKRUN_INLINED_LAMBDA { r0[v] = r1[v]; });
  if (is_negated(p.answer))
    each_vector<G>(G, [&](std::size_t v) STACKRUN_INLINED_LAMBDA { r0[v] = V::negate(r0[v]); });
}

template <class V, std::size_t G>
STACKRUN_INLINED void pair_pass(const plan& p, const value* in, std::size_t m, value* values, kind* kinds) {
  constexpr std::size_t w = V::width;
  typename V::vec answer[G];
  typename V::mask failed[G];
  pair_run<V, G>(p, in, m, nullptr, answer, failed);
  // Read once: as the compiler sees it, each store of outcomes may change
  // the plan, and it would load and spread the end kind again for each.
  const kind end_kind = p.end_kind;
  each_vector<G>(G, [&](std::size_t v) STACKRUN_INLINED_LAMBDA {
    const std::size_t o = v * w;
    V::put(values + o, kinds + o, answer[v], failed[v], end_kind, v + 1 < G ? w : m - o);
  });
}

// A pair plan over n > 0 cases: groups of V::pair_vectors vectors, then
// the rest.
template <class V>
STACKRUN_INLINED void run_pair(const plan& p, const value* in, std::size_t n, value* values, kind* kinds) {
  constexpr std::size_t G = V::pair_vectors;
  constexpr std::size_t group = G * V::width;
  std::size_t at = 0;
  for (; n - at > group; at += group) pair_pass<V, G>(p, in + at, group, values + at, kinds + at);
  few_vectors<V, G>(n - at, [&](auto vectors) STACKRUN_INLINED_LAMBDA {
    pair_pass<V, decltype(vectors)::value>(p, in + at, n - at, values + at, kinds + at);
  });
}

// The plan over the n cases of `in`, a pass at a time, or one pass of a
// few vectors a register.
template <class V>
STACKRUN_INLINED void run_plan(const plan& p, const value* in, std::size_t n, value* values, kind* kinds,
                               lane_space& space) {
  constexpr std::size_t w = V::width;
  if (n == 0) return;  // no pass: the empty spans' pointers may be null
  if (p.pair) return run_pair<V>(p, in, n, values, kinds);
  const bool few = few_vectors<V>(n, [&](auto vectors) STACKRUN_INLINED_LAMBDA {
    constexpr std::size_t lanes = decltype(vectors)::value * w;
    run_pass<V, decltype(vectors)::value>(p, in, n, values, kinds, space.rows(lanes * p.registers), lanes);
  });
  if (few) return;
  const std::size_t lanes = lanes_of(p);
  value* regs = space.rows(stride_of(lanes) * p.registers);
  for (std::size_t at = 0; at < n; at += lanes)
    run_pass<V>(p, in + at, std::min(lanes, n - at), values + at, kinds + at, regs, stride_of(lanes));
}

// What the passes of a score add up in the lanes, into the tally at the
// end of a call: failures, hits, and the sums of terms in 64-bit lanes.
template <class V>
struct lane_sums {
  std::uint64_t failures;
  std::uint64_t hits;
  typename V::wide low;
  typename V::wide high;  // squared, and absolute in 16-bit halves: the high halves
};

// A pass's answers added to the sums: answers(each) calls each(v, o, k, x)
// for every vector v of the pass (as each_answer), whose cases lie `at`
// on in the call's; per vector, its failed lanes counted and the terms of
// the others added up (the vector forms of add_terms in loss.hpp: V's
// hits, absolute and squared). Whole: the pass is the call's only one, of
// a few vectors.
template <class V, bool Whole, class Answers>
STACKRUN_INLINED void add_losses(const score_chunk& s, std::size_t at, const typename V::mask* failed,
                                 lane_sums<V>& sums, Answers answers) {
  // Tests, not a switch: its table costs a program more than the two
  // branches, which the loss of a call keeps predicted.
  const std::int64_t* t = s.targets + at;
  if (s.l == loss::hits) {
    answers([&](std::size_t v, std::size_t o, std::size_t k, typename V::vec x) STACKRUN_INLINED_LAMBDA {
      const auto ok = V::results(failed[v], k);
      sums.failures += k - V::count(ok);
      sums.hits += V::hits(x, ok, s.keys + at + o);
    });
    return;
  }
  if (s.l == loss::squared) {
    answers([&](std::size_t v, std::size_t o, std::size_t k, typename V::vec x) STACKRUN_INLINED_LAMBDA {
      const auto ok = V::results(failed[v], k);
      sums.failures += k - V::count(ok);
      V::squared(sums.low, sums.high, x, ok, t + o);
    });
    return;
  }
  if (s.keys != nullptr && Whole) {
    // Targets in the range, a pass of a few vectors: each term below
    // 2^31 widened into the 64-bit sums, without the halves' widening
    // of a pass, which costs more at a few vectors.
    answers([&](std::size_t v, std::size_t o, std::size_t k, typename V::vec x) STACKRUN_INLINED_LAMBDA {
      const auto ok = V::results(failed[v], k);
      sums.failures += k - V::count(ok);
      V::widen_into(sums.low, V::narrow_distance(x, ok, s.keys + at + o));
    });
    return;
  }
  if (s.keys != nullptr) {
    // Targets in the range: each term below 2^31, its 16-bit halves
    // added up apart in 32-bit lanes for the pass, then widened.
    auto low = V::set(0);
    auto high = V::set(0);
    answers([&](std::size_t v, std::size_t o, std::size_t k, typename V::vec x) STACKRUN_INLINED_LAMBDA {
      const auto ok = V::results(failed[v], k);
      sums.failures += k - V::count(ok);
      V::narrow_absolute(low, high, x, ok, s.keys + at + o);
    });
    V::widen_into(sums.low, low);
    V::widen_into(sums.high, high);
    return;
  }
  answers([&](std::size_t v, std::size_t o, std::size_t k, typename V::vec x) STACKRUN_INLINED_LAMBDA {
    const auto ok = V::results(failed[v], k);
    sums.failures += k - V::count(ok);
    V::absolute(sums.low, x, ok, t + o);
  });
}

// One pass of a plan whose end kind is a result, its cases `at` on in the
// call's, into the sums (hits, or the terms of near targets).
template <class V, std::size_t Vectors = 0>
STACKRUN_INLINED void score_pass(const plan& p, const value* in, std::size_t at, std::size_t m,
                                 const score_chunk& s, value* regs, std::size_t lanes, lane_sums<V>& sums) {
  constexpr std::size_t w = V::width;
  typename V::mask failed[Vectors != 0 ? Vectors : pass_lanes / w];
  const std::size_t vectors = run_steps<V, Vectors>(p, in + at, m, regs, lanes, failed,
                                                    s.excluded == nullptr ? nullptr : s.excluded + at);
  add_losses<V, Vectors != 0>(s, at, failed, sums, [&](auto each) STACKRUN_INLINED_LAMBDA {
    each_answer<V, Vectors>(p, regs, lanes, m, vectors, each);
  });
}

// The same for a pair plan, G vectors of m cases at `at` (pair_pass).
template <class V, std::size_t G, bool Whole>
STACKRUN_INLINED void pair_score(const plan& p, const value* in, std::size_t at, std::size_t m,
                                 const score_chunk& s, lane_sums<V>& sums) {
  constexpr std::size_t w = V::width;
  typename V::vec answer[G];
  typename V::mask failed[G];
  pair_run<V, G>(p, in + at, m, s.excluded == nullptr ? nullptr : s.excluded + at, answer, failed);
  add_losses<V, Whole>(s, at, failed, sums, [&](auto each) STACKRUN_INLINED_LAMBDA {
    each_vector<G>(G, [&](std::size_t v)
                          STACKRUN_INLINED_LAMBDA { each(v, v * w, v + 1 < G ? w : m - v * w, answer[v]); });
  });
}

// The sums of a call added to its tally: only those its loss and its
// passes took (Whole: the call was one pass of a few vectors), each a
// horizontal sum that a call of a few cases pays once a program.
template <class V, bool Whole>
STACKRUN_INLINED void add_sums(const score_chunk& s, const lane_sums<V>& sums, tally& sum) {
  sum.failed += sums.failures;
  if (s.l == loss::hits) {
    sum.hits += sums.hits;
    return;
  }
  // Squared: each square's 32-bit halves. Absolute: below 2^41 a term and
  // 2^63 a call; in the range, in 16-bit halves but for a whole pass.
  if (s.l == loss::squared)
    sum.add(u128{V::total(sums.high)} << 32);
  else if (s.keys != nullptr && !Whole)
    sum.add(u128{V::total(sums.high)} << 16);
  sum.add(u128{V::total(sums.low)});
}

// The runs of a plan whose end kind is a result, over n <= most_chunk
// cases, added to a tally without their outcomes leaving the registers
// (score_pass), a pass at a time, or a few vectors a register for a few
// cases, or in groups for a pair plan, as in run_plan. Targets beyond the
// near bounds take add_chunk itself, on each pass's outcomes.
template <class V>
STACKRUN_INLINED void score_plan(const plan& p, const value* in, std::size_t n, const score_chunk& s,
                                 tally& sum, lane_space& space) {
  constexpr std::size_t w = V::width;
  if (n == 0) return;  // as in run_plan
  if (s.l != loss::hits && !s.near) {
    const std::size_t lanes = lanes_of(p);
    value* regs = space.rows(stride_of(lanes) * p.registers);
    alignas(64) value values[pass_lanes];
    kind kinds[pass_lanes];
    for (std::size_t at = 0; at < n; at += lanes) {
      const std::size_t m = std::min(lanes, n - at);
      run_pass<V>(p, in + at, m, values, kinds, regs, stride_of(lanes),
                  s.excluded == nullptr ? nullptr : s.excluded + at);
      add_chunk(sum, s.l, std::span<const value>(values, m), std::span<const kind>(kinds, m),
                std::span<const std::int64_t>(s.targets + at, m), false);
    }
    return;
  }
  // Set here, in the road's own build, as its vectors need.
  lane_sums<V> sums{0, 0, V::wide_zero(), V::wide_zero()};
  if (p.pair) {
    constexpr std::size_t group = V::pair_vectors * w;
    if (n > group) {
      std::size_t at = 0;
      for (; n - at > group; at += group) pair_score<V, V::pair_vectors, false>(p, in, at, group, s, sums);
      few_vectors<V, V::pair_vectors>(n - at, [&](auto vectors) STACKRUN_INLINED_LAMBDA {
        pair_score<V, decltype(vectors)::value, false>(p, in, at, n - at, s, sums);
      });
      return add_sums<V, false>(s, sums, sum);
    }
    few_vectors<V, V::pair_vectors>(n, [&](auto vectors) STACKRUN_INLINED_LAMBDA {
      pair_score<V, decltype(vectors)::value, true>(p, in, 0, n, s, sums);
    });
    return add_sums<V, true>(s, sums, sum);
  }
  const bool few = few_vectors<V>(n, [&](auto vectors) STACKRUN_INLINED_LAMBDA {
    constexpr std::size_t few_lanes = decltype(vectors)::value * w;
    score_pass<V, decltype(vectors)::value>(p, in, 0, n, s, space.rows(few_lanes * p.registers), few_lanes,
                                            sums);
  });
  if (few) return add_sums<V, true>(s, sums, sum);
  const std::size_t lanes = lanes_of(p);
  value* regs = space.rows(stride_of(lanes) * p.registers);
  for (std::size_t at = 0; at < n; at += lanes)
    score_pass<V>(p, in, at, std::min(lanes, n - at), s, regs, stride_of(lanes), sums);
  add_sums<V, false>(s, sums, sum);
}
