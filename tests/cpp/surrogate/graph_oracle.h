#pragma once
/// Independent views of expression graphs for the tests: direct numerical evaluation, the formal
/// expansion as a plain list of monomials, and random graphs with shared subgraphs. Written
/// recursively and without the library's walks, for the small graphs the tests build.

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "surrogate/symcoeff.h"

namespace tarvex::surrogate::test {

/// Parameter p -> (cos exponent, sin exponent).
using Run = std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>;

struct Mono {
  double coeff;
  Run run;
  std::uint32_t freq() const {
    std::uint32_t f = 0;
    for (const auto& [p, e] : run) f += e.first + e.second;
    return f;
  }
};

inline double eval(const Node* n, const std::vector<double>& theta, std::unordered_map<const Node*, double>& memo) {
  if (n == nullptr) return 0.0;
  if (auto it = memo.find(n); it != memo.end()) return it->second;
  double v = 0.0;
  switch (n->kind()) {
    case NodeKind::Const: v = n->value(); break;
    case NodeKind::Add: v = eval(n->first(), theta, memo) + eval(n->second(), theta, memo); break;
    case NodeKind::Scale: v = n->value() * eval(n->first(), theta, memo); break;
    case NodeKind::Cos: v = std::cos(theta.at(n->param())) * eval(n->first(), theta, memo); break;
    case NodeKind::Sin: v = std::sin(theta.at(n->param())) * eval(n->first(), theta, memo); break;
  }
  memo.emplace(n, v);
  return v;
}

inline double eval(const SymbolicCoeff& c, const std::vector<double>& theta) {
  std::unordered_map<const Node*, double> memo;
  return eval(c.node(), theta, memo);
}

/// The formal expansion: every monomial, like terms not merged, in Add order.
inline std::vector<Mono> expand(const Node* n) {
  if (n == nullptr) return {};
  switch (n->kind()) {
    case NodeKind::Const: return {Mono{n->value(), {}}};
    case NodeKind::Add: {
      std::vector<Mono> a = expand(n->first());
      std::vector<Mono> b = expand(n->second());
      a.insert(a.end(), b.begin(), b.end());
      return a;
    }
    case NodeKind::Scale: {
      std::vector<Mono> a = expand(n->first());
      for (Mono& m : a) m.coeff = n->value() * m.coeff;
      return a;
    }
    case NodeKind::Cos:
    case NodeKind::Sin: {
      std::vector<Mono> a = expand(n->first());
      for (Mono& m : a) (n->kind() == NodeKind::Cos ? m.run[n->param()].first : m.run[n->param()].second) += 1;
      return a;
    }
  }
  return {};
}
inline std::vector<Mono> expand(const SymbolicCoeff& c) { return expand(c.node()); }

/// Like monomials summed, zero sums dropped (exact for the dyadic values of random_graph).
inline std::map<Run, double> merged(const std::vector<Mono>& ms) {
  std::map<Run, double> out;
  for (const Mono& m : ms) out[m.run] += m.coeff;
  std::erase_if(out, [](const auto& kv) { return kv.second == 0.0; });
  return out;
}

/// Random graphs of about `steps` operations over a pool of earlier results, so subgraphs are
/// shared; about a third of the pool is returned, so that other nodes are held by their parents
/// alone (a single parent, or several). Constants and factors are small dyadic numbers: sums and
/// products are exact.
inline std::vector<SymbolicCoeff> random_graphs(std::mt19937_64& rng, int steps, std::uint32_t n_params) {
  std::vector<SymbolicCoeff> pool;
  const double consts[] = {1.0, -1.0, 2.0, 0.5, -0.25, 3.0};
  const double factors[] = {2.0, -1.0, 0.5, -0.5, 4.0, 0.125};
  for (int i = 0; i < 4; ++i) pool.push_back(SymbolicCoeff::constant(consts[rng() % 6]));
  for (int i = 0; i < steps; ++i) {
    const SymbolicCoeff& x = pool[rng() % pool.size()];
    switch (rng() % 6) {
      case 0: pool.push_back(SymbolicCoeff::constant(consts[rng() % 6])); break;
      case 1:
      case 2: pool.push_back(SymbolicCoeff::add(x, pool[rng() % pool.size()])); break;
      case 3: pool.push_back(SymbolicCoeff::scale(factors[rng() % 6], x)); break;
      case 4: pool.push_back(SymbolicCoeff::cos(static_cast<std::uint32_t>(rng() % n_params), x)); break;
      default: pool.push_back(SymbolicCoeff::sin(static_cast<std::uint32_t>(rng() % n_params), x)); break;
    }
  }
  std::vector<SymbolicCoeff> kept;
  for (std::size_t i = 0; i < pool.size(); ++i)
    if (rng() % 3 == 0 || i + 1 == pool.size()) kept.push_back(pool[i]);
  return kept;
}

inline std::vector<double> random_angles(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<double> d(-3.2, 3.2);
  std::vector<double> t(n);
  for (double& x : t) x = d(rng);
  return t;
}

}  // namespace tarvex::surrogate::test
