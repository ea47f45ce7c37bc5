#pragma once
/// The Python classes of the two plug-in kinds, written once: construction from (path,
/// config=None), the test entry that asks the plug-in about one term, `abi_version`, `depends`
/// and the repr. A kind supplies traits:
///
///     struct PluginClassTraits {
///       using Held = ...;                  // what an instance holds
///       static constexpr PluginClassText text;
///       static Held load(const PluginArgs&);
///       static std::uint32_t depends(const Held&);
///       static ext::Ref ask(const Held&, const TermView&, double coeff_magnitude);
///     };

#include <cstdint>
#include <string>
#include <vector>

#include "core/policy/native_library_py.h"
#include "core/policy/term_kernel.h"
#include "ext/types.h"
#include "tarvex/plugin.h"

namespace tarvex::policy {

/// What differs in the Python text of a plug-in class. The signature lines name the class and its
/// test entry, and the bindings take their parameters from them.
struct PluginClassText {
  const char* signature;      // "NativeNoiseModel(path, config=None)\n--\n\n"
  const char* summary;        // the class docstring's first line
  const char* ask_signature;  // the test entry: "factor_term($self, basis_kind, ...)\n--\n\n"
  const char* ask_summary;
  bool takes_magnitude;       // the test entry reads coeff_magnitude
};

template <class Traits>
struct NativePluginClass {
  using Held = typename Traits::Held;
  static constexpr const PluginClassText& text = Traits::text;
  static constexpr ext::Signature kNew = ext::signature(text.signature);
  static constexpr ext::Signature kAsk = ext::signature(text.ask_signature);
  static constexpr const char* name = kNew.method_fn;

  static const Held& held(PyObject* obj) noexcept { return ext::unbox<Held>(obj); }

  /// The class, created on first use.
  static PyTypeObject* type() {
    static PyTypeObject* tp = create_type();
    return tp;
  }

 private:
  static PyTypeObject* create_type() {
    static const std::string ask_doc = std::string(text.ask_signature) + text.ask_summary;
    static PyMethodDef methods[] = {
        {kAsk.method_fn, ext::as_cfunction(TARVEX_FASTCALL(ask)), METH_FASTCALL | METH_KEYWORDS, ask_doc.c_str()},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"abi_version", TARVEX_GETTER([](PyObject*) { return ext::from_u64(TARVEX_PLUGIN_ABI_VERSION); }), nullptr,
         nullptr, nullptr},
        {"depends", TARVEX_GETTER([](PyObject* self) { return ext::from_u64(Traits::depends(held(self))); }), nullptr,
         nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static const std::string doc = std::string(text.signature) + text.summary +
                                   "\n\n"
                                   "Arguments:\n"
                                   "    path: File path of the shared library.\n"
                                   "    config: Optional configuration string (JSON) passed once to the plug-in's "
                                   "create.";
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&plugin_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&ext::box_dealloc<Held>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_repr, reinterpret_cast<void*>(&repr)},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    static const std::string qualified = std::string("tarvex._native_core.") + name;
    return ext::make_type(qualified.c_str(), sizeof(ext::Box<Held>), 0, true, slots);
  }

  static PyObject* plugin_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return ext::entry([&] {
      const auto [path, config] = ext::bind<kNew>(args, kwargs);
      const PluginArgs a{path.as(ext::to_str), config.as_opt(ext::to_str)};
      Held h = load_plugin([&] { return Traits::load(a); });
      return ext::make_box(tp, std::move(h));
    });
  }

  /// The test entry's arguments; a kind without coeff_magnitude leaves it unbound.
  struct AskArgs {
    ext::Param basis_kind, words, n_units, weight;
    ext::Param coeff_magnitude{"coeff_magnitude", nullptr};
    ext::Param layer_index, n_layers;
  };

  /// (basis_kind, words, n_units, weight[, coeff_magnitude], layer_index=0, n_layers=0).
  static ext::Ref ask(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    AskArgs a;
    if constexpr (text.takes_magnitude) {
      const auto [basis_kind, words, n_units, weight, coeff_magnitude, layer_index, n_layers] =
          ext::bind<kAsk>(args, nargsf, kwnames);
      a = {basis_kind, words, n_units, weight, coeff_magnitude, layer_index, n_layers};
    } else {
      const auto [basis_kind, words, n_units, weight, layer_index, n_layers] = ext::bind<kAsk>(args, nargsf, kwnames);
      a = {basis_kind, words, n_units, weight, {"coeff_magnitude", nullptr}, layer_index, n_layers};
    }
    TermView view;
    view.basis_kind = a.basis_kind.as(ext::to_u32);
    const std::vector<std::uint64_t> words = a.words.as(to_u64_words);
    view.words = words.data();
    view.n_words = words.size();
    view.n_units = static_cast<std::size_t>(a.n_units.as(ext::to_u64));
    view.weight = a.weight.as(ext::to_u32);
    const double magnitude = text.takes_magnitude ? a.coeff_magnitude.as(ext::to_f64) : 0.0;
    view.layer_index = a.layer_index.as_or(ext::to_u32, 0);
    view.n_layers = a.n_layers.as_or(ext::to_u32, 0);
    check_basis_kind(view.basis_kind);
    return Traits::ask(held(self), view, magnitude);
  }

  static PyObject* repr(PyObject* self) noexcept {
    return ext::entry([&] {
      return ext::str(std::string(name) + "(<native plugin, depends=" +
                      std::to_string(Traits::depends(held(self))) + ">)");
    });
  }
};

}  // namespace tarvex::policy
