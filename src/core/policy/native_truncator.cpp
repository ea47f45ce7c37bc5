/*
 * Loads truncation plug-ins and adapts their C entry points to the engines' TruncationKernel. load
 * checks the library, moves it into a shared NativeTruncatorInner, runs create afterwards and
 * wraps the inner in a NativeTruncator. keep and keep_batch read that inner and pass key words
 * only when the plug-in declared bit 1.
 */
#include "core/policy/native_truncator.h"

#include "core/invariant.h"

namespace tarvex::policy {

namespace {
const PluginNames kNames{"truncator",
                         "tarvex_truncator_abi_version",
                         "tarvex_truncator_depends",
                         "tarvex_truncator_keep",
                         "tarvex_truncator_keep_batch",
                         "tarvex_truncator_create",
                         "tarvex_truncator_destroy"};
}  // namespace

NativeTruncator NativeTruncator::load(const std::string& path, const std::optional<std::string>& config) {
  CheckedPlugin p = check_plugin(path, config, kNames);
  // The shared value exists before create runs, so a created state is always destroyed.
  auto inner = std::make_shared<NativeTruncatorInner>(reinterpret_cast<tarvex_truncator_keep_fn>(p.entry),
                                                      reinterpret_cast<tarvex_truncator_keep_batch_fn>(p.batch),
                                                      std::move(p.library), p.depends);
  if (p.create) {
    // Without a user config create receives a null pointer; destroy_fn is set only after create,
    // so a plug-in exporting neither keeps a null state and skips destroy.
    inner->state = reinterpret_cast<tarvex_truncator_create_fn>(p.create)(p.config ? p.config->c_str() : nullptr);
    inner->destroy_fn = reinterpret_cast<tarvex_truncator_destroy_fn>(p.destroy);
  }
  return NativeTruncator(std::move(inner));
}

bool NativeTruncator::keep(const TermView& view, double coeff_magnitude) const {
  const NativeTruncatorInner& p = *inner_;
  const bool keys = (p.depends & kDependsKeyWords) != 0;
  // Any nonzero answer keeps the term; n_units is narrowed to 32 bits here, while the batch call
  // passes it at size_t width.
  return p.keep_fn(p.state, view.basis_kind, keys ? view.words : nullptr, keys ? view.n_words : 0,
                   static_cast<std::uint32_t>(view.n_units), view.weight, coeff_magnitude, view.layer_index,
                   view.n_layers) != 0;
}

bool NativeTruncator::keep_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words, std::size_t stride,
                                 std::span<const std::uint32_t> weights, std::uint64_t n_units,
                                 std::span<const double> coeff_magnitudes, std::uint32_t layer_index,
                                 std::uint32_t n_layers, std::span<std::uint8_t> out) const {
  const NativeTruncatorInner& p = *inner_;
  // Without a batch export the result is false and out is left untouched; unlike the noise kernel,
  // no per-term loop runs here.
  if (!p.keep_batch_fn) return false;
  const std::size_t n = weights.size();
  TARVEX_CHECK(coeff_magnitudes.size() == n && out.size() == n && words.size() == n * stride,
               "plug-in batch buffers disagree in length");
  const bool keys = (p.depends & kDependsKeyWords) != 0;
  // True only when the plug-in's batch call returns 0.
  return p.keep_batch_fn(p.state, basis_kind, keys ? words.data() : nullptr, keys ? stride : 0,
                         static_cast<std::size_t>(n_units), weights.data(), coeff_magnitudes.data(), layer_index,
                         n_layers, out.data(), n) == 0;
}

}  // namespace tarvex::policy
