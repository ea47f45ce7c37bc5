#pragma once
/// The call interfaces through which the engines reach truncation and noise plug-ins.
/// These are the engines' only dynamically dispatched interfaces; every worker of a run
/// calls one shared kernel at once, so implementations must be safe for concurrent calls.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvex::policy {

/// One term as a plug-in sees it; lives on the caller's stack for one call and owns nothing.
struct TermView {
  /// The term's basis-string words, valid during the call; not read when n_words is 0.
  const std::uint64_t* words = nullptr;
  std::size_t n_words = 0;
  /// Register size in units (qubits, or sites for Majorana terms).
  std::size_t n_units = 0;
  std::uint32_t layer_index = 0;
  std::uint32_t n_layers = 0;
  std::uint32_t weight = 0;
  /// 0 Pauli, 1 Majorana.
  std::uint32_t basis_kind = 0;
};

/// The per-term verdict of a truncation plug-in.
class TruncationKernel {
 public:
  virtual ~TruncationKernel() = default;

  /// Declared dependency bits: 1 reads the key words, 2 reads the layer index.
  virtual std::uint32_t depends() const noexcept = 0;

  /// True keeps the term.
  virtual bool keep(const TermView& view, double coeff_magnitude) const = 0;

  /// Verdicts for n = weights.size() terms; term i's key is words[i*stride, (i+1)*stride).
  /// True when out holds the answers (nonzero keeps); false when the kernel declines the
  /// chunk, and the caller then asks `keep` for each of the n terms.
  virtual bool keep_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words, std::size_t stride,
                          std::span<const std::uint32_t> weights, std::uint64_t n_units,
                          std::span<const double> coeff_magnitudes, std::uint32_t layer_index,
                          std::uint32_t n_layers, std::span<std::uint8_t> out) const = 0;
};

/// The per-term factor of a noise plug-in.
class NoiseKernel {
 public:
  virtual ~NoiseKernel() = default;

  /// Declared dependency bits: 1 reads the key words, 2 reads the layer index.
  virtual std::uint32_t depends() const noexcept = 0;

  /// The factor for one term, unchecked.
  virtual double factor(const TermView& view) const = 0;

  /// Fills out[i] for every term i < n = weights.size(), in one batch call or term by term.
  virtual void factor_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words, std::size_t stride,
                            std::span<const std::uint32_t> weights, std::uint64_t n_units, std::uint32_t layer_index,
                            std::uint32_t n_layers, std::span<double> out) const = 0;
};

}  // namespace tarvex::policy
