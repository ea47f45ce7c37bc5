#pragma once
/// Noise plug-ins: the loaded library, its state, and the kernel the engines call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/policy/term_kernel.h"
#include "core/policy/native_library.h"
#include "tarvex/plugin.h"

namespace tarvex::policy {

/// The call block of a noise plug-in: its entries, its state and its declared bits. Owns nothing.
struct NativeNoiseHandle final : NoiseKernel {
  tarvex_noise_factor_fn factor_fn = nullptr;
  void* state = nullptr;
  tarvex_noise_factor_batch_fn factor_batch_fn = nullptr;  // null when absent
  std::uint32_t depends_bits = 0;

  NativeNoiseHandle(tarvex_noise_factor_fn f, void* s, tarvex_noise_factor_batch_fn b, std::uint32_t d) noexcept
      : factor_fn(f), state(s), factor_batch_fn(b), depends_bits(d) {}

  std::uint32_t depends() const noexcept override { return depends_bits; }
  double factor(const TermView& view) const override;
  void factor_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words, std::size_t stride,
                    std::span<const std::uint32_t> weights, std::uint64_t n_units, std::uint32_t layer_index,
                    std::uint32_t n_layers, std::span<double> out) const override;
};

/// One loaded noise plug-in. Its Python object holds it; a run that uses it as a kernel holds
/// it too, so the library cannot be unloaded under a running run. When the last holder goes,
/// destroy runs on the state and then the library is closed.
struct NativeNoiseModel {
  NativeNoiseHandle handle;
  tarvex_noise_destroy_fn destroy_fn = nullptr;  // null when absent
  NativeLibrary library;

  NativeNoiseModel(NativeNoiseHandle h, NativeLibrary lib) noexcept : handle(h), library(std::move(lib)) {}
  NativeNoiseModel(const NativeNoiseModel&) = delete;
  NativeNoiseModel& operator=(const NativeNoiseModel&) = delete;

  ~NativeNoiseModel() {
    if (destroy_fn) destroy_fn(handle.state);
  }

  /// Loads the library at `path`, checks it and runs its create with `config`.
  /// Raises PluginOpenError (OSError) when the library does not open; ValueError when a required
  /// export is missing, the ABI version or dependency bits are unknown, or only one of create and
  /// destroy is exported.
  static std::shared_ptr<const NativeNoiseModel> load(const std::string& path,
                                                      const std::optional<std::string>& config);
};

/// The run's kernel for a loaded model: the model's call block, sharing ownership of the model.
inline std::shared_ptr<const NoiseKernel> noise_kernel_of(const std::shared_ptr<const NativeNoiseModel>& model) {
  return std::shared_ptr<const NoiseKernel>(model, &model->handle);
}

}  // namespace tarvex::policy
