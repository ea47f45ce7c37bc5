#include "hybrid/contract.h"

#include <algorithm>
#include <cmath>

#include "core/runtime/pool.h"
#include "core/invariant.h"

namespace tarvex::hybrid {
namespace {

constexpr Op2 kPauliX = {Complex(0, 0), Complex(1, 0), Complex(1, 0), Complex(0, 0)};
constexpr Op2 kPauliY = {Complex(0, 0), Complex(0, -1), Complex(0, 1), Complex(0, 0)};
constexpr Op2 kPauliZ = {Complex(1, 0), Complex(0, 0), Complex(0, 0), Complex(-1, 0)};

/// Rows per undivided piece of the parallel sum.
constexpr std::size_t kLeafRows = 32;

Complex scaled(Complex v, double c) noexcept { return {v.real() * c, v.imag() * c}; }

/// Sums rows [begin, end) in ascending order into an accumulator that starts at zero.
Complex sum_rows(const TermRows& terms, std::size_t begin, std::size_t end, const Mps& mps, const Environments& env) {
  double re = 0.0, im = 0.0;
  for (std::size_t m = begin; m < end; ++m) {
    runtime::checkpoint();
    const Complex v = contract_term(terms, m, mps, env);
    re += v.real();
    im += v.imag();
  }
  return {re, im};
}

}  // namespace

Complex contract_term(const TermRows& terms, std::size_t m, const Mps& mps, const Environments& env) {
  TARVEX_CHECK(m < terms.rows() && m < terms.coeffs.size(), "term row out of range");
  const std::size_t begin = terms.offsets[m];
  const std::size_t end = terms.offsets[m + 1];
  TARVEX_CHECK(begin <= end && end <= terms.positions.size(), "term row positions out of range");
  const double c = terms.coeffs[m];
  const std::span<const std::uint32_t> row = terms.positions.subspan(begin, end - begin);
  const std::uint64_t plane = terms.plane_width;
  const std::size_t n = mps.n();

  // Both planes are ascending: x qubits are the positions below the plane width, z qubits the
  // rest shifted down. Qubits beyond the last site sit at the tail of each list and are dropped.
  const auto split = std::lower_bound(row.begin(), row.end(), plane);
  const std::span<const std::uint32_t> xs(row.begin(), split);
  const std::span<const std::uint32_t> zs(split, row.end());
  const std::size_t nx = static_cast<std::size_t>(
      std::lower_bound(xs.begin(), xs.end(), n, [](std::uint32_t p, std::size_t q) { return p < q; }) - xs.begin());
  const std::size_t nz = static_cast<std::size_t>(
      std::lower_bound(zs.begin(), zs.end(), n, [plane](std::uint32_t p, std::size_t q) { return p - plane < q; }) - zs.begin());

  if (nx == 0 && nz == 0) return scaled(env.norm(), c);

  std::size_t first = SIZE_MAX, last = 0;
  if (nx > 0) {
    first = xs[0];
    last = xs[nx - 1];
  }
  if (nz > 0) {
    first = std::min<std::size_t>(first, zs[0] - plane);
    last = std::max<std::size_t>(last, zs[nz - 1] - plane);
  }

  EnvMatrix e;
  std::span<const Complex> current = env.left[first];
  std::size_t ix = 0, iz = 0;
  for (std::size_t s = first; s <= last; ++s) {
    const bool has_x = ix < nx && xs[ix] == s;
    const bool has_z = iz < nz && zs[iz] - plane == s;
    ix += has_x;
    iz += has_z;
    const Op2* op = has_x ? (has_z ? &kPauliY : &kPauliX) : (has_z ? &kPauliZ : nullptr);
    const MpsTensor& a = mps.sites[s];
    e = apply_transfer(current, a.chi_l, a, op);
    current = e;
  }

  const EnvMatrix& closing = env.right[last + 1];
  TARVEX_CHECK(closing.size() == e.size(), "environment length is not the square of its dimension");
  double re = 0.0, im = 0.0;
  for (std::size_t j = 0; j < e.size(); ++j) {
    const Complex x = e[j], y = closing[j];
    re += x.real() * y.real() - x.imag() * y.imag();
    im += x.real() * y.imag() + x.imag() * y.real();
  }
  return scaled(Complex(re, im), c);
}

Complex hybrid_expectation_sum(const TermRows& terms, const Mps& mps, const Environments& env) {
  const std::size_t rows = terms.rows();
  if (rows < kParallelRows) return sum_rows(terms, 0, rows, mps, env);
  // A fixed halving tree over contiguous pieces: the value does not depend on the worker count
  // or on which worker ran which piece.
  return runtime::ThreadPool::current().reduce<Complex>(
      rows, Complex(0.0, 0.0), [&](std::size_t b, std::size_t e) { return sum_rows(terms, b, e, mps, env); },
      [](Complex l, Complex r) { return Complex(l.real() + r.real(), l.imag() + r.imag()); }, kLeafRows);
}

double normalised_real(Complex s, Complex norm) noexcept {
  // Scaled by the norm's larger part first so that norms beyond about 1e154 (or below 1e-154)
  // do not overflow (or underflow) when squared; the value is Re(s / norm) either way.
  const double big = std::max(std::fabs(norm.real()), std::fabs(norm.imag()));
  if (std::isfinite(big) && big > 0.0) {
    s = {s.real() / big, s.imag() / big};
    norm = {norm.real() / big, norm.imag() / big};
  }
  return (s.real() * norm.real() + s.imag() * norm.imag()) / (norm.real() * norm.real() + norm.imag() * norm.imag());
}

}  // namespace tarvex::hybrid
