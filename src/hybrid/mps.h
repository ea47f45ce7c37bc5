#pragma once
/// Matrix-product states: site tensors, structural checks, environments and the transfer step.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvex::hybrid {

using Complex = std::complex<double>;

/// A 2×2 single-qubit operator, indexed [row s][column s'] = ⟨s|op|s'⟩ (row-major).
using Op2 = std::array<Complex, 4>;

/// A square environment matrix, row-major; its first index meets the ket, its second the bra.
using EnvMatrix = std::vector<Complex>;

/// One site: element (a, s, b) at data[(a·d + s)·chi_r + b].
struct MpsTensor {
  std::vector<Complex> data;
  std::size_t chi_l = 0;
  std::size_t d = 0;
  std::size_t chi_r = 0;

  /// Copies a three-dimensional complex128 array given by the address of its element
  /// (0, 0, 0), its extents and its byte strides (any sign; the address need not be aligned).
  /// The copy follows the logical indices, so every memory layout gives the same tensor.
  static MpsTensor from_strided(const std::byte* origin, std::array<std::size_t, 3> shape,
                                std::array<std::ptrdiff_t, 3> byte_strides);

  const Complex& at(std::size_t a, std::size_t s, std::size_t b) const noexcept { return data[(a * d + s) * chi_r + b]; }
  /// Throws the internal error when `data` does not hold chi_l·d·chi_r elements.
  void check_length() const;
};

/// A checked open-boundary state: site 0 has chi_l = 1, the last chi_r = 1, every d = 2 and
/// neighbouring bonds agree. Need not be normalised.
struct Mps {
  std::vector<MpsTensor> sites;

  /// Runs the structural checks in their fixed order; the first failure throws ValueError.
  static Mps make(std::vector<MpsTensor> tensors);
  std::size_t n() const noexcept { return sites.size(); }
};

/// left[k]: sites 0…k−1 contracted with their conjugates (dimension chi_l of site k, 1 at n);
/// right[k]: sites k…n−1 likewise. left[n] and right[0] both hold ⟨Ψ|Ψ⟩.
struct Environments {
  std::vector<EnvMatrix> left;
  std::vector<EnvMatrix> right;

  static Environments make(const Mps& mps);
  /// ⟨Ψ|Ψ⟩, the single element of left[n].
  Complex norm() const noexcept { return left.back()[0]; }
};

/// One transfer step to the right: R[b][b'] = Σ E[a][a'] · op[s][s'] · A(a, s', b) · conj(A(a', s, b'))
/// with op the identity when absent. E has dimension chi = A.chi_l; the result has A.chi_r.
EnvMatrix apply_transfer(std::span<const Complex> env, std::size_t chi, const MpsTensor& a, const Op2* op);

}  // namespace tarvex::hybrid
