/*
 * Loads noise plug-ins and adapts their C entry points to the engines' NoiseKernel calls. load
 * checks the library and wraps it in a shared NativeNoiseModel whose handle starts with a null
 * state, and only then runs create. factor and factor_batch forward terms and pass key words only
 * when the plug-in declared bit 1.
 */
#include "core/policy/native_noise.h"

#include "core/invariant.h"

namespace tarvex::policy {

namespace {
const PluginNames kNames{"noise",
                         "tarvex_noise_abi_version",
                         "tarvex_noise_depends",
                         "tarvex_noise_factor",
                         "tarvex_noise_factor_batch",
                         "tarvex_noise_create",
                         "tarvex_noise_destroy"};
}  // namespace

std::shared_ptr<const NativeNoiseModel> NativeNoiseModel::load(const std::string& path,
                                                               const std::optional<std::string>& config) {
  CheckedPlugin p = check_plugin(path, config, kNames);
  // The shared value exists before create runs, so a created state is always destroyed.
  auto model = std::make_shared<NativeNoiseModel>(
      NativeNoiseHandle(reinterpret_cast<tarvex_noise_factor_fn>(p.entry), nullptr,
                        reinterpret_cast<tarvex_noise_factor_batch_fn>(p.batch), p.depends),
      std::move(p.library));
  if (p.create) {
    // Without a user config create receives a null pointer; destroy_fn is set only here, so a
    // plug-in without create keeps a null state and never sees destroy.
    model->handle.state = reinterpret_cast<tarvex_noise_create_fn>(p.create)(p.config ? p.config->c_str() : nullptr);
    model->destroy_fn = reinterpret_cast<tarvex_noise_destroy_fn>(p.destroy);
  }
  return model;
}

double NativeNoiseHandle::factor(const TermView& view) const {
  // With depends 2 the plug-in gets a null words pointer and a count of 0 instead of the term's
  // keys.
  const bool keys = (depends_bits & kDependsKeyWords) != 0;
  return factor_fn(state, view.basis_kind, keys ? view.words : nullptr, keys ? view.n_words : 0,
                   static_cast<std::uint32_t>(view.n_units), view.weight, view.layer_index, view.n_layers);
}

void NativeNoiseHandle::factor_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                                     std::size_t stride, std::span<const std::uint32_t> weights,
                                     std::uint64_t n_units, std::uint32_t layer_index, std::uint32_t n_layers,
                                     std::span<double> out) const {
  const std::size_t n = weights.size();
  // Words are packed stride per term: 3 weights with stride 2 need 6 words and 3 outputs.
  TARVEX_CHECK(out.size() == n && words.size() == n * stride, "plug-in batch buffers disagree in length");
  const bool keys = (depends_bits & kDependsKeyWords) != 0;
  // A batch answer counts only when the export exists and returns 0; otherwise each term is asked
  // one by one below, reading its own stride-long slice of words.
  if (factor_batch_fn &&
      factor_batch_fn(state, basis_kind, keys ? words.data() : nullptr, keys ? stride : 0,
                      static_cast<std::size_t>(n_units), weights.data(), layer_index, n_layers, out.data(), n) == 0)
    return;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = factor_fn(state, basis_kind, keys ? words.data() + i * stride : nullptr, keys ? stride : 0,
                       static_cast<std::uint32_t>(n_units), weights[i], layer_index, n_layers);
}

}  // namespace tarvex::policy
