/*
 * Supplies the noise-model traits that NativePluginClass turns into the Python class
 * NativeNoiseModel, whose instances hold the shared loaded model.
 */
#include "core/policy/native_noise_py.h"

#include "core/policy/native_plugin_class.h"
#include "ext/registry.h"

namespace tarvex::policy {

namespace {

/// A noise model's instance holds its loaded plug-in, shared with the runs that use it.
struct NoiseClassTraits {
  using Held = std::shared_ptr<const NativeNoiseModel>;
  // takes_magnitude is false, so factor_term binds no coeff_magnitude parameter and ask ignores
  // its third argument.
  static constexpr PluginClassText text{
      "NativeNoiseModel(path, config=None)\n--\n\n",
      "A noise plug-in: a shared library that gives the damping factor of a term.",
      "factor_term($self, basis_kind, words, n_units, weight, layer_index=0, n_layers=0)\n--\n\n",
      "Ask the plug-in for the damping factor of one term.", false};
  static Held load(const PluginArgs& a) { return NativeNoiseModel::load(a.path, a.config); }
  static std::uint32_t depends(const Held& model) noexcept { return model->handle.depends(); }
  static ext::Ref ask(const Held& model, const TermView& view, double) {
    return ext::from_f64(model->handle.factor(view));
  }
};

}  // namespace

// The class is built once, on the first call; native_noise_model_of reads the held model out of an
// instance.
PyTypeObject* native_noise_model_type() { return NativePluginClass<NoiseClassTraits>::type(); }

const std::shared_ptr<const NativeNoiseModel>& native_noise_model_of(PyObject* obj) noexcept {
  return NativePluginClass<NoiseClassTraits>::held(obj);
}

}  // namespace tarvex::policy
