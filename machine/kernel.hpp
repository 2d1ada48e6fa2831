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
// clear (lanes of a mask set to 0), negate, and put (the first n lanes'
// values and kinds written out).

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
// range, |q * b| <= |a|, so its low bits are all of it). A divisor the
// divisor rule rejects fails its lane and is replaced by 1; a constant
// divisor is never one.
template <class V, bool Remainder, bool Checked, class A, class B>
STACKRUN_INLINED void quotients(value* d, A a, B b, std::size_t vectors, typename V::mask* failed) {
  STACKRUN_ONE_AT_A_TIME
  for (std::size_t v = 0; v < vectors; ++v) {
    const std::size_t o = v * V::width;
    const auto x = a.at(o);
    auto y = b.at(o);
    if constexpr (Checked) {
      const auto bad = V::zero(y);
      failed[v] = V::either(failed[v], bad);
      y = V::one_if(bad, y);
    }
    const auto q = V::quotient(x, y);
    V::store(d + o, Remainder ? V::sub(x, V::low_product(q, y)) : q);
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

// One pass of m <= lanes cases: the inputs into register 0, every step
// over all of them, then their outcomes. Vectors, where not 0, is the
// pass's count of vectors known when built: a run of a few cases (a
// search's 10) is then one straight line of code a step, without the
// loops' tests and counts, which cost more than the step itself.
template <class V, std::size_t Vectors = 0>
STACKRUN_INLINED void run_pass(const plan& p, const value* in, std::size_t m, value* values, kind* kinds,
                               value* regs, std::size_t lanes) {
  constexpr std::size_t w = V::width;
  typename V::mask failed[Vectors != 0 ? Vectors : pass_lanes / w];
  const std::size_t vectors = Vectors != 0 ? Vectors : (m + w - 1) / w;
  STACKRUN_ONE_AT_A_TIME
  for (std::size_t v = 0; v < vectors; ++v) {
    const std::size_t o = v * w;
    V::store(regs + o, m - o >= w ? V::load(in + o) : V::load_part(in + o, m - o));
    failed[v] = V::none();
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
        quotients<V, false, true>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::div_ri:
        quotients<V, false, false>(d, row<V>(regs, lanes, s.a), everywhere<V>(s.b), vectors, failed);
        break;
      case step::div_ir:
        quotients<V, false, true>(d, everywhere<V>(s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::mod_rr:
        quotients<V, true, true>(d, row<V>(regs, lanes, s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
      case step::mod_ri:
        quotients<V, true, false>(d, row<V>(regs, lanes, s.a), everywhere<V>(s.b), vectors, failed);
        break;
      case step::mod_ir:
        quotients<V, true, true>(d, everywhere<V>(s.a), row<V>(regs, lanes, s.b), vectors, failed);
        break;
    }
  }
  if (p.end_kind != kind::result || is_constant(p.answer)) {
    const auto k = V::set(p.end_kind == kind::result ? constant_of(p.answer) : 0);
    STACKRUN_ONE_AT_A_TIME
    for (std::size_t v = 0; v < vectors; ++v) {
      const std::size_t o = v * w;
      V::put(values + o, kinds + o, k, failed[v], p.end_kind, std::min(w, m - o));
    }
    return;
  }
  const value* answer = regs + std::size_t{register_of(p.answer)} * lanes;
  const bool negated = is_negated(p.answer);
  STACKRUN_ONE_AT_A_TIME
  for (std::size_t v = 0; v < vectors; ++v) {
    const std::size_t o = v * w;
    const auto x = V::load(answer + o);
    V::put(values + o, kinds + o, negated ? V::negate(x) : x, failed[v], kind::result, std::min(w, m - o));
  }
}

// The plan over the n cases of `in`, a pass at a time.
template <class V>
STACKRUN_INLINED void run_plan(const plan& p, const value* in, std::size_t n, value* values, kind* kinds,
                               lane_space& space) {
  constexpr std::size_t w = V::width;
  if (n <= w) return run_pass<V, 1>(p, in, n, values, kinds, space.rows(w * p.registers), w);
  if (n <= 2 * w) return run_pass<V, 2>(p, in, n, values, kinds, space.rows(2 * w * p.registers), 2 * w);
  const std::size_t lanes = lanes_of(p);
  value* regs = space.rows(lanes * p.registers);
  for (std::size_t at = 0; at < n; at += lanes)
    run_pass<V>(p, in + at, std::min(lanes, n - at), values + at, kinds + at, regs, lanes);
}
