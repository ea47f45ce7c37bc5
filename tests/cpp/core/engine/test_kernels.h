/*
 * Test doubles that stand in for the engine's truncation and noise plug-ins while counting their
 * calls. ThresholdKernel keeps terms with magnitude at or above a threshold, and its batch mode
 * can force the engine onto the per-term fallback. KeyNoiseKernel derives each factor from a key's
 * first word. Counters are atomics, and the recorded vectors are guarded by a mutex, since batches
 * may arrive from several threads.
 */
#pragma once
/// In-test truncation and noise kernels that record how the engine calls them.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/policy/term_kernel.h"

namespace tarvex::test {

/// Keeps a term when |c| >= threshold. Its batch entry accepts, declines, or alternates
/// (declining every other call), and writes flags of 255 for kept terms.
class ThresholdKernel final : public policy::TruncationKernel {
 public:
  // The order matters: the sweep test indexes its expected per-term call counts by this enum.
  enum class Batch { accept, decline, alternate };

  ThresholdKernel(double threshold, Batch mode) : threshold_(threshold), mode_(mode) {}

  std::uint32_t depends() const noexcept override { return 1; }

  bool keep(const policy::TermView& view, double magnitude) const override {
    keep_calls.fetch_add(1, std::memory_order_relaxed);
    // Counts views that arrive without key words.
    if (view.n_words == 0 || view.words == nullptr) bad_views.fetch_add(1, std::memory_order_relaxed);
    return magnitude >= threshold_;
  }

  bool keep_batch(std::uint32_t, std::span<const std::uint64_t> words, std::size_t stride,
                  std::span<const std::uint32_t> weights, std::uint64_t, std::span<const double> magnitudes,
                  std::uint32_t, std::uint32_t, std::span<std::uint8_t> out) const override {
    // fetch_add gives each batch call a distinct number, so alternate declines calls 0, 2, 4 and
    // so on.
    const std::uint64_t call = batch_calls.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(m_);
      chunk_sizes.push_back(weights.size());
    }
    // Words must hold rows times stride entries, and the other spans one entry per row.
    if (words.size() != weights.size() * stride || magnitudes.size() != weights.size() || out.size() != weights.size())
      bad_views.fetch_add(1, std::memory_order_relaxed);
    // A decline returns before writing any flags, leaving the decision to per-term keep calls.
    if (mode_ == Batch::decline || (mode_ == Batch::alternate && call % 2 == 0)) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = magnitudes[i] >= threshold_ ? 255 : 0;
    return true;
  }

  mutable std::atomic<std::uint64_t> keep_calls{0};
  mutable std::atomic<std::uint64_t> batch_calls{0};
  mutable std::atomic<std::uint64_t> bad_views{0};
  mutable std::vector<std::size_t> chunk_sizes;

 private:
  double threshold_;
  Batch mode_;
  mutable std::mutex m_;
};

/// A factor that depends on the key: 1 / (1 + (first word mod 7)), answered in batches.
class KeyNoiseKernel final : public policy::NoiseKernel {
 public:
  // A first word of 10 gives 10 % 7 = 3, so the factor is 0.25; a first word of 0 gives 1.0.
  static double factor_of(const std::uint64_t* words) { return 1.0 / (1.0 + static_cast<double>(words[0] % 7)); }

  std::uint32_t depends() const noexcept override { return 1; }

  double factor(const policy::TermView& view) const override { return factor_of(view.words); }

  void factor_batch(std::uint32_t, std::span<const std::uint64_t> words, std::size_t stride,
                    std::span<const std::uint32_t> weights, std::uint64_t, std::uint32_t layer_index, std::uint32_t,
                    std::span<double> out) const override {
    batch_calls.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(m_);
      chunk_sizes.push_back(weights.size());
      layers.push_back(layer_index);
    }
    // Row i's key starts at i * stride words into the flat array.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = factor_of(words.data() + i * stride);
  }

  mutable std::atomic<std::uint64_t> batch_calls{0};
  mutable std::vector<std::size_t> chunk_sizes;
  mutable std::vector<std::uint32_t> layers;

 private:
  mutable std::mutex m_;
};

}  // namespace tarvex::test
