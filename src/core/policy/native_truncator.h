#pragma once
/// Truncation plug-ins: the loaded library, its state, and the kernel the engines call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/policy/term_kernel.h"
#include "core/policy/native_library.h"
#include "tarvex/plugin.h"

namespace tarvex::policy {

/// One loaded truncation plug-in, shared by every holder (the Python object, propagators'
/// truncator lists, a run's settings and admission test). When the last holder goes, destroy
/// runs on the plug-in's state and then the library is closed, on the releasing thread.
struct NativeTruncatorInner {
  tarvex_truncator_keep_fn keep_fn = nullptr;
  void* state = nullptr;
  tarvex_truncator_keep_batch_fn keep_batch_fn = nullptr;  // null when absent
  tarvex_truncator_destroy_fn destroy_fn = nullptr;        // null when absent
  NativeLibrary library;
  std::uint32_t depends = 0;

  NativeTruncatorInner(tarvex_truncator_keep_fn keep, tarvex_truncator_keep_batch_fn batch, NativeLibrary lib,
                       std::uint32_t bits) noexcept
      : keep_fn(keep), keep_batch_fn(batch), library(std::move(lib)), depends(bits) {}
  NativeTruncatorInner(const NativeTruncatorInner&) = delete;
  NativeTruncatorInner& operator=(const NativeTruncatorInner&) = delete;

  ~NativeTruncatorInner() {
    if (destroy_fn) destroy_fn(state);
  }
};

/// A shared handle to a loaded truncation plug-in; also the engines' truncation kernel.
class NativeTruncator final : public TruncationKernel {
 public:
  explicit NativeTruncator(std::shared_ptr<const NativeTruncatorInner> inner) noexcept : inner_(std::move(inner)) {}

  /// Loads the library at `path`, checks it and runs its create with `config`.
  /// Raises PluginOpenError (OSError) when the library does not open; ValueError when a required
  /// export is missing, the ABI version or dependency bits are unknown, or only one of create and
  /// destroy is exported.
  static NativeTruncator load(const std::string& path, const std::optional<std::string>& config);

  const std::shared_ptr<const NativeTruncatorInner>& inner() const noexcept { return inner_; }

  std::uint32_t depends() const noexcept override { return inner_->depends; }
  bool keep(const TermView& view, double coeff_magnitude) const override;
  bool keep_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words, std::size_t stride,
                  std::span<const std::uint32_t> weights, std::uint64_t n_units,
                  std::span<const double> coeff_magnitudes, std::uint32_t layer_index, std::uint32_t n_layers,
                  std::span<std::uint8_t> out) const override;

 private:
  std::shared_ptr<const NativeTruncatorInner> inner_;
};

}  // namespace tarvex::policy
