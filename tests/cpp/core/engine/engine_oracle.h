#pragma once
/// Independent oracles for the engine tests: a single-threaded map-based propagator with the
/// same per-term arithmetic, and dense matrices of Pauli sums on a few qubits.

#include <cmath>
#include <cstring>
#include <optional>
#include <complex>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/strings.h"
#include "core/engine/partitioned_store_fwd.h"
#include "pauli/algebra.h"

namespace tarvex::test {

/// A partition's row list as a std::vector, for comparisons.
template <class V>
std::vector<std::uint32_t> row_list(const V& v) {
  return {v.begin(), v.end()};
}

/// Replaces a partition's row list with the given rows.
template <class V>
void set_row_list(V& v, const std::vector<std::uint32_t>& rows) {
  v.clear();
  for (const std::uint32_t r : rows) v.push_back(r);
}

using pauli::PauliAlgebra;

template <std::size_t W>
struct KeyLess {
  bool operator()(const algebra::BasisString<W>& a, const algebra::BasisString<W>& b) const { return a.words < b.words; }
};

template <class C, std::size_t W>
using KeyMap = std::map<algebra::BasisString<W>, C, KeyLess<W>>;

/// A random key on n_units qubits (every unit I, X, Z or Y with equal chance unless dense is
/// lower, which makes identity factors likelier).
template <std::size_t W>
algebra::BasisString<W> random_key(std::mt19937_64& rng, std::size_t n_units, double density = 0.5) {
  algebra::BasisString<W> k;
  std::bernoulli_distribution on(density);
  for (std::size_t u = 0; u < n_units; ++u) {
    if (on(rng)) k.set(2 * u);
    if (on(rng)) k.set(2 * u + 1);
  }
  return k;
}

/// Random (key, value) pairs; a few keys repeat so that loading merges them.
template <std::size_t W>
std::vector<std::pair<algebra::BasisString<W>, double>> random_terms(std::mt19937_64& rng, std::size_t count,
                                                            std::size_t n_units, double density = 0.5) {
  std::vector<std::pair<algebra::BasisString<W>, double>> out;
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (std::size_t i = 0; i < count; ++i) {
    if (!out.empty() && i % 7 == 3)
      out.emplace_back(out[i / 2].first, val(rng));
    else
      out.emplace_back(random_key<W>(rng, n_units, density), val(rng));
  }
  return out;
}

/// The store read out as a map (keys through the pending frame, sign applied in C).
template <class A, class C, std::size_t W>
KeyMap<C, W> readout(const engine::PartitionedStore<C, W>& s) {
  KeyMap<C, W> m;
  s.template iter<A>([&](const auto& t) { m[t.key] = static_cast<C>(t.sign) * t.coeff; });
  return m;
}

/// What the reference step reports beside the new terms.
struct ReferenceStats {
  double discarded_l1 = 0.0;
  double discarded_max = 0.0;
  std::uint64_t emitted = 0;
  std::uint64_t declined = 0;
  std::uint64_t visited = 0;
  std::uint64_t revived = 0;
};

/// Truncation settings of the reference step. With `plugin` set, coeff is the threshold of a
/// plug-in that alone decides on the branch (no early test, no weight cut).
struct ReferenceCutoff {
  std::optional<double> coeff;
  std::optional<std::uint32_t> weight;
  bool plugin = false;
};

/// The cosine-only rotation: anticommuting terms times cos θ (rounded to C first).
template <class A, class C, std::size_t W>
KeyMap<C, W> reference_cosine(KeyMap<C, W> in, const algebra::BasisString<W>& generator, double cos_theta) {
  const auto ctx = A::template make_signed_gen_context<W>(generator, 1.0);
  for (auto& [k, v] : in)
    if (A::anticommutes(ctx, k)) v = v * static_cast<C>(cos_theta);
  return in;
}

/// Same keys and bit-identical values (so -0.0 and 0.0 differ, and NaN equals NaN).
template <class C, std::size_t W>
bool same_terms(const KeyMap<C, W>& a, const KeyMap<C, W>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (!(i->first == j->first) || std::memcmp(&i->second, &j->second, sizeof(C)) != 0) return false;
  return true;
}

/// One rotation exp(-iθP/2) applied to a term map, term by term and in one thread, with the
/// engine's hold-back rule: a held-back branch is revived only when its own row received a
/// branch (its partner routed one), else it is discarded and its magnitude accounted.
template <class A, class C, std::size_t W>
KeyMap<C, W> reference_rotation(const KeyMap<C, W>& in, const algebra::BasisString<W>& generator, double sign, double theta,
                                 const ReferenceCutoff& cut, std::size_t n_units, ReferenceStats* stats = nullptr) {
  const auto ctx = A::template make_signed_gen_context<W>(generator, sign);
  const C s = static_cast<C>(std::sin(theta)), c = static_cast<C>(std::cos(theta));
  const bool early = cut.coeff.has_value() && !cut.plugin;
  const double m = cut.coeff.value_or(0.0);
  KeyMap<C, W> out = in;
  KeyMap<C, W> routed, held;
  for (const auto& [q, old] : in) {
    if (!A::anticommutes(ctx, q)) continue;
    if (stats) ++stats->visited;
    const C x = s * old;
    out[q] = c * old;
    if (early && std::fabs(static_cast<double>(x)) < m) {
      held[q] = x;
      continue;
    }
    const auto [r, ph] = A::product(ctx, q);
    const C d = -(static_cast<C>(ph.im) * x);
    if (!cut.plugin && cut.weight && A::weight(r, n_units) > *cut.weight) continue;
    if (cut.coeff && !(std::fabs(static_cast<double>(d)) >= m)) {
      held[q] = d;
      continue;
    }
    routed[r] = d;
  }
  for (const auto& [r, d] : routed) {
    if (stats) ++stats->emitted;
    auto it = out.find(r);
    if (it == out.end())
      out.emplace(r, d);
    else
      it->second = it->second + d;
  }
  for (const auto& [q, v] : held) {
    if (stats) ++stats->declined;
    if (routed.count(q) != 0) {
      const auto [r, ph] = A::product(ctx, q);
      // Under an early cutoff the held values lack the phase (or are NaN); it is applied now.
      const C b = early ? static_cast<C>(-(static_cast<C>(ph.im) * v)) : v;
      if (stats) {
        ++stats->emitted;
        ++stats->revived;
      }
      out.at(r) = out.at(r) + b;
    } else if (stats) {
      const double x = std::fabs(static_cast<double>(v));
      stats->discarded_l1 += x;
      if (x > stats->discarded_max) stats->discarded_max = x;
    }
  }
  return out;
}

// ---- dense matrices of Pauli sums on a few qubits ----

using Dense = std::vector<std::complex<double>>;

inline Dense dense_zero(std::size_t n) { return Dense((std::size_t{1} << n) << n, 0.0); }

/// B(s) for a Pauli basis string on n qubits: X^x Z^z per qubit with Y = i·X·Z; qubit q is
/// bit q of the basis-state index.
template <std::size_t W>
Dense pauli_matrix(const algebra::BasisString<W>& s, std::size_t n) {
  const std::size_t dim = std::size_t{1} << n;
  Dense m(dim * dim, 0.0);
  for (std::size_t col = 0; col < dim; ++col) {
    std::size_t row = col;
    std::complex<double> amp = 1.0;
    for (std::size_t q = 0; q < n; ++q) {
      const bool x = s.test(2 * q), z = s.test(2 * q + 1);
      const bool bit = (col >> q) & 1u;
      if (z && bit) amp = -amp;  // Z acts first on |col>, then X flips
      if (x) row ^= std::size_t{1} << q;
      if (x && z) amp *= std::complex<double>(0.0, 1.0);
    }
    m[row * dim + col] += amp;
  }
  return m;
}

inline Dense matmul(const Dense& a, const Dense& b, std::size_t dim) {
  Dense c(dim * dim, 0.0);
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t k = 0; k < dim; ++k) {
      const auto aik = a[i * dim + k];
      if (aik == 0.0) continue;
      for (std::size_t j = 0; j < dim; ++j) c[i * dim + j] += aik * b[k * dim + j];
    }
  return c;
}

inline Dense adjoint(const Dense& a, std::size_t dim) {
  Dense c(dim * dim);
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = 0; j < dim; ++j) c[j * dim + i] = std::conj(a[i * dim + j]);
  return c;
}

template <class C, std::size_t W>
Dense dense_of(const KeyMap<C, W>& terms, std::size_t n) {
  Dense m = dense_zero(n);
  for (const auto& [k, c] : terms) {
    const Dense p = pauli_matrix(k, n);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] += static_cast<double>(c) * p[i];
  }
  return m;
}

inline double max_abs_diff(const Dense& a, const Dense& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

/// <state|O|state> for a computational basis state of n qubits.
inline double dense_expectation(const Dense& m, std::size_t n, std::uint64_t state) {
  const std::size_t dim = std::size_t{1} << n;
  return m[static_cast<std::size_t>(state) * dim + static_cast<std::size_t>(state)].real();
}

}  // namespace tarvex::test
