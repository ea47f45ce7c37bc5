/*
 * Builds and checks matrix-product states and contracts them with their conjugates using dense
 * complex products written out by hand. from_strided copies each site into the row-major (a, s, b)
 * layout, and Mps::make checks boundary bonds, physical dimensions and bond agreement.
 * Environments::make sweeps apply_transfer from left to right, and a product_nn/product_nh pair
 * from right to left, running the cancellation checkpoint before each site. Every product sizes
 * its output through checked_mul, so a size that would overflow surfaces as std::bad_alloc instead
 * of as a short buffer.
 */
#include "hybrid/mps.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/invariant.h"
#include "core/runtime/cancel.h"

namespace tarvex::hybrid {
namespace {

/// a·b, overflow refused as an allocation failure (such sizes can never be allocated).
std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  // The second test keeps r·sizeof(Complex) within size_t as well, so the byte count of the vector
  // that is later allocated cannot wrap either.
  if (__builtin_mul_overflow(a, b, &r) || r > std::numeric_limits<std::size_t>::max() / sizeof(Complex)) throw std::bad_alloc();
  return r;
}

// The dense products below spell out the complex multiply: std::complex's operator* takes a
// slow library path for its inf/NaN recovery, which these sums do not need.

/// C (m×n) = Xᵀ · Y with X k×m and Y k×n, conjugating Y when asked.
template <bool ConjY>
std::vector<Complex> product_tn(const Complex* x, const Complex* y, std::size_t k, std::size_t m, std::size_t n) {
  // The vector starts zeroed, which the += below relies on. C[i][j] = Σ_p X[p][i]·Y[p][j], with X
  // element (p, i) at x[p·m + i]. Keeping p outermost reads each row of Y and each row of C
  // contiguously.
  std::vector<Complex> c(checked_mul(m, n));
  double* cd = reinterpret_cast<double*>(c.data());
  for (std::size_t p = 0; p < k; ++p) {
    const double* yrow = reinterpret_cast<const double*>(y + p * n);
    for (std::size_t i = 0; i < m; ++i) {
      const double xr = x[p * m + i].real();
      const double xi = x[p * m + i].imag();
      double* crow = cd + 2 * i * n;
      for (std::size_t j = 0; j < n; ++j) {
        const double yr = yrow[2 * j];
        // Conjugation only negates Y's imaginary part; X is never conjugated.
        const double yi = ConjY ? -yrow[2 * j + 1] : yrow[2 * j + 1];
        crow[2 * j] += xr * yr - xi * yi;
        crow[2 * j + 1] += xr * yi + xi * yr;
      }
    }
  }
  return c;
}

/// C (m×n) = X · Y with X m×k and Y k×n.
std::vector<Complex> product_nn(const Complex* x, const Complex* y, std::size_t m, std::size_t k, std::size_t n) {
  // C[i][j] = Σ_p X[i][p]·Y[p][j]. The i-p-j order reuses one row of C while streaming over the
  // rows of Y.
  std::vector<Complex> c(checked_mul(m, n));
  double* cd = reinterpret_cast<double*>(c.data());
  for (std::size_t i = 0; i < m; ++i) {
    double* crow = cd + 2 * i * n;
    for (std::size_t p = 0; p < k; ++p) {
      const double xr = x[i * k + p].real();
      const double xi = x[i * k + p].imag();
      const double* yrow = reinterpret_cast<const double*>(y + p * n);
      for (std::size_t j = 0; j < n; ++j) {
        crow[2 * j] += xr * yrow[2 * j] - xi * yrow[2 * j + 1];
        crow[2 * j + 1] += xr * yrow[2 * j + 1] + xi * yrow[2 * j];
      }
    }
  }
  return c;
}

/// C (m×m) = X · conj(Y)ᵀ with X and Y both m×k.
std::vector<Complex> product_nh(const Complex* x, const Complex* y, std::size_t m, std::size_t k) {
  std::vector<Complex> c(checked_mul(m, m));
  for (std::size_t i = 0; i < m; ++i) {
    const double* xrow = reinterpret_cast<const double*>(x + i * k);
    for (std::size_t j = 0; j < m; ++j) {
      const double* yrow = reinterpret_cast<const double*>(y + j * k);
      // Each entry is summed in locals and stored once. Negating yi on the next line is what
      // conjugates Y.
      double re = 0.0, im = 0.0;
      for (std::size_t p = 0; p < k; ++p) {
        const double xr = xrow[2 * p], xi = xrow[2 * p + 1];
        const double yr = yrow[2 * p], yi = -yrow[2 * p + 1];
        re += xr * yr - xi * yi;
        im += xr * yi + xi * yr;
      }
      c[i * m + j] = Complex(re, im);
    }
  }
  return c;
}

// A plain four-multiply product with no inf/NaN recovery, matching the dense loops above.
Complex mul(Complex a, Complex b) noexcept {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

MpsTensor MpsTensor::from_strided(const std::byte* origin, std::array<std::size_t, 3> shape,
                                  std::array<std::ptrdiff_t, 3> byte_strides) {
  MpsTensor t;
  t.chi_l = shape[0];
  t.d = shape[1];
  t.chi_r = shape[2];
  // When any extent is zero the data is empty and the early return never touches origin.
  t.data.resize(checked_mul(checked_mul(shape[0], shape[1]), shape[2]));
  if (t.data.empty()) return t;
  Complex* out = t.data.data();
  for (std::size_t a = 0; a < shape[0]; ++a) {
    for (std::size_t s = 0; s < shape[1]; ++s) {
      // The indices are cast to ptrdiff_t before they are scaled, so negative strides step
      // backwards from origin.
      const std::byte* row = origin + static_cast<std::ptrdiff_t>(a) * byte_strides[0] + static_cast<std::ptrdiff_t>(s) * byte_strides[1];
      for (std::size_t b = 0; b < shape[2]; ++b) {
        // memcpy: the elements of a NumPy view need not be aligned.
        std::memcpy(static_cast<void*>(out++), row + static_cast<std::ptrdiff_t>(b) * byte_strides[2], sizeof(Complex));
      }
    }
  }
  return t;
}

void MpsTensor::check_length() const {
  std::size_t n;
  // The overflow checks stop a wrapped chi_l·d·chi_r from matching data.size() by accident.
  TARVEX_CHECK(!__builtin_mul_overflow(chi_l, d, &n) && !__builtin_mul_overflow(n, chi_r, &n) && n == data.size(),
               "MpsTensor data length mismatch");
}

Mps Mps::make(std::vector<MpsTensor> tensors) {
  // Length checks run before the emptiness and structure checks, so a malformed tensor raises the
  // internal error first. A single site must have both bonds equal to 1.
  for (const MpsTensor& t : tensors) t.check_length();
  if (tensors.empty()) throw ValueError("Mps must have at least one site");
  if (tensors.front().chi_l != 1)
    throw ValueError("left boundary bond must be 1, got " + std::to_string(tensors.front().chi_l));
  if (tensors.back().chi_r != 1)
    throw ValueError("right boundary bond must be 1, got " + std::to_string(tensors.back().chi_r));
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const MpsTensor& t = tensors[i];
    if (t.d != 2)
      throw ValueError("site " + std::to_string(i) + " has physical dimension " + std::to_string(t.d) + ", expected 2");
    if (i + 1 < tensors.size() && t.chi_r != tensors[i + 1].chi_l)
      throw ValueError("bond mismatch between site " + std::to_string(i) + " (chi_r=" + std::to_string(t.chi_r) +
                       ") and site " + std::to_string(i + 1) + " (chi_l=" + std::to_string(tensors[i + 1].chi_l) + ")");
  }
  return Mps{std::move(tensors)};
}

EnvMatrix apply_transfer(std::span<const Complex> env, std::size_t chi, const MpsTensor& a, const Op2* op) {
  a.check_length();
  TARVEX_CHECK(chi == a.chi_l, "environment dimension differs from the site's left bond");
  std::size_t len;
  TARVEX_CHECK(!__builtin_mul_overflow(chi, chi, &len) && env.size() == len, "environment length is not the square of its dimension");
  const std::size_t d = a.d;
  const std::size_t chi_r = a.chi_r;
  const Complex* ket = a.data.data();
  std::vector<Complex> applied;
  if (op) {
    TARVEX_CHECK(d == 2, "an operator needs physical dimension 2");
    // B(a, s, b) = Σ_s' op[s][s'] · A(a, s', b): mixes the two physical slices of each row a.
    applied.resize(a.data.size());
    const Op2& o = *op;
    for (std::size_t row = 0; row < chi; ++row) {
      const Complex* in0 = ket + row * 2 * chi_r;
      const Complex* in1 = in0 + chi_r;
      Complex* out0 = applied.data() + row * 2 * chi_r;
      Complex* out1 = out0 + chi_r;
      for (std::size_t b = 0; b < chi_r; ++b) {
        // out_s = Σ_s' op[s][s']·in_s', with op stored row-major as o[0..3].
        out0[b] = mul(o[0], in0[b]) + mul(o[1], in1[b]);
        out1[b] = mul(o[2], in0[b]) + mul(o[3], in1[b]);
      }
    }
    // Only the ket side sees the operator. The conjugate factor on the last line still reads the
    // original a.data.
    ket = applied.data();
  }
  // T = Eᵀ · B viewed as chi × (d·chi_r); then R = T viewed as (chi·d) × chi_r, transposed, times conj(A).
  const std::vector<Complex> t = product_tn<false>(env.data(), ket, chi, chi, d * chi_r);
  // Here p runs over (a', s) and i over b. This gives R[b][b'] = Σ_{a',s}
  // T[a'][s,b]·conj(A(a',s,b')), a chi_r × chi_r result. For example, chi = 1 with site data [1,
  // 0] gives R = [1].
  return product_tn<true>(t.data(), a.data.data(), chi * d, chi_r, chi_r);
}

Environments Environments::make(const Mps& mps) {
  const std::size_t n = mps.n();
  Environments env;
  // There are n + 1 entries on each side. left[0] and right[n] are the 1×1 matrix [1], which
  // matches the boundary bonds of 1.
  env.left.resize(n + 1);
  env.right.resize(n + 1);
  env.left[0] = {Complex(1.0, 0.0)};
  for (std::size_t k = 0; k < n; ++k) {
    runtime::checkpoint();
    env.left[k + 1] = apply_transfer(env.left[k], mps.sites[k].chi_l, mps.sites[k], nullptr);
  }
  env.right[n] = {Complex(1.0, 0.0)};
  // The k-- > 0 form visits k = n−1 down to 0 without an unsigned wrap.
  for (std::size_t k = n; k-- > 0;) {
    runtime::checkpoint();
    const MpsTensor& a = mps.sites[k];
    a.check_length();
    // The right sweep does not go through apply_transfer, so it repeats that function's length
    // checks itself.
    TARVEX_CHECK(env.right[k + 1].size() == a.chi_r * a.chi_r, "environment length is not the square of its dimension");
    // T = A viewed as (chi_l·d) × chi_r times right[k+1]; then T viewed as chi_l × (d·chi_r) times conj(A)ᵀ.
    const std::vector<Complex> t = product_nn(a.data.data(), env.right[k + 1].data(), a.chi_l * a.d, a.chi_r, a.chi_r);
    env.right[k] = product_nh(t.data(), a.data.data(), a.chi_l, a.d * a.chi_r);
  }
  return env;
}

}  // namespace tarvex::hybrid
