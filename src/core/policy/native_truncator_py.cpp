/*
 * Supplies the truncator traits that NativePluginClass turns into the Python class
 * NativeTruncator; each instance holds a NativeTruncator value, and copies of it share one loaded
 * plug-in.
 */
#include "core/policy/native_truncator_py.h"

#include "core/policy/native_plugin_class.h"
#include "ext/registry.h"

namespace tarvex::policy {

namespace {

/// A truncator's instance holds a shared handle to its plug-in.
struct TruncatorClassTraits {
  using Held = NativeTruncator;
  // takes_magnitude is true, so keep_term binds coeff_magnitude as its fifth parameter and passes
  // it on to keep.
  static constexpr PluginClassText text{
      "NativeTruncator(path, config=None)\n--\n\n",
      "A truncation plug-in: a shared library that decides per term whether it is kept.",
      "keep_term($self, basis_kind, words, n_units, weight, coeff_magnitude, layer_index=0, n_layers=0)\n--\n\n",
      "Ask the plug-in whether it keeps one term (True keeps).", true};
  static Held load(const PluginArgs& a) { return NativeTruncator::load(a.path, a.config); }
  static std::uint32_t depends(const Held& t) noexcept { return t.depends(); }
  // Returns True when the plug-in keeps the term.
  static ext::Ref ask(const Held& t, const TermView& view, double magnitude) {
    return ext::from_bool(t.keep(view, magnitude));
  }
};

}  // namespace

PyTypeObject* native_truncator_type() { return NativePluginClass<TruncatorClassTraits>::type(); }

const NativeTruncator& native_truncator_of(PyObject* obj) noexcept {
  return NativePluginClass<TruncatorClassTraits>::held(obj);
}

}  // namespace tarvex::policy
