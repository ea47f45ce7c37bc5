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

/// What differs in the Python text of a plug-in class.
struct PluginClassText {
  const char* name;      // "NativeNoiseModel"
  const char* summary;   // the class docstring's first line
  const char* ask;       // the test entry: "factor_term"
  const char* ask_summary;
  bool takes_magnitude;  // the test entry reads coeff_magnitude
};

template <class Traits>
struct NativePluginClass {
  using Held = typename Traits::Held;
  static constexpr const PluginClassText& text = Traits::text;

  static const Held& held(PyObject* obj) noexcept { return ext::unbox<Held>(obj); }

  /// The class, created on first use.
  static PyTypeObject* type() {
    static PyTypeObject* tp = create_type();
    return tp;
  }

 private:
  static PyTypeObject* create_type() {
    static const std::string ask_doc = std::string(text.ask) + "($self, basis_kind, words, n_units, weight, " +
                                       (text.takes_magnitude ? "coeff_magnitude, " : "") +
                                       "layer_index=0, n_layers=0)\n--\n\n" + text.ask_summary;
    static PyMethodDef methods[] = {
        {text.ask, ext::as_cfunction(TARVEX_FASTCALL(ask)), METH_FASTCALL | METH_KEYWORDS, ask_doc.c_str()},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"abi_version", TARVEX_GETTER([](PyObject*) { return ext::from_u64(TARVEX_PLUGIN_ABI_VERSION); }), nullptr,
         nullptr, nullptr},
        {"depends", TARVEX_GETTER([](PyObject* self) { return ext::from_u64(Traits::depends(held(self))); }), nullptr,
         nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static const std::string doc = std::string(text.name) + "(path, config=None)\n--\n\n" + text.summary +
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
    static const std::string name = std::string("tarvex._native_core.") + text.name;
    return ext::make_type(name.c_str(), sizeof(ext::Box<Held>), 0, true, slots);
  }

 static PyObject* plugin_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return ext::entry([&] {
      static const std::string fn = std::string(text.name) + ".__new__";
      PluginArgs a = plugin_args(fn.c_str(), args, kwargs);
      Held h = load_plugin([&] { return Traits::load(a); });
      return ext::make_box(tp, std::move(h));
    });
  }

  /// (basis_kind, words, n_units, weight[, coeff_magnitude], layer_index=0, n_layers=0).
  static ext::Ref ask(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    using ext::arg;
    constexpr std::size_t m = text.takes_magnitude ? 1 : 0;
    auto a = [&] {
      if constexpr (text.takes_magnitude) {
        static const char* const names[] = {"basis_kind",      "words",       "n_units", "weight",
                                            "coeff_magnitude", "layer_index", "n_layers"};
        return ext::bind(text.ask, names, 5, args, nargsf, kwnames);
      } else {
        static const char* const names[] = {"basis_kind", "words", "n_units", "weight", "layer_index", "n_layers"};
        return ext::bind(text.ask, names, 4, args, nargsf, kwnames);
      }
    }();
    const std::uint32_t basis_kind = arg("basis_kind", [&] { return ext::to_u32(a[0]); });
    const std::vector<std::uint64_t> words = arg("words", [&] { return to_u64_words(a[1]); });
    const std::uint64_t n_units = arg("n_units", [&] { return ext::to_u64(a[2]); });
    const std::uint32_t weight = arg("weight", [&] { return ext::to_u32(a[3]); });
    double magnitude = 0.0;
    if constexpr (text.takes_magnitude) magnitude = arg("coeff_magnitude", [&] { return ext::to_f64(a[4]); });
    const std::uint32_t layer_index = a[4 + m] ? arg("layer_index", [&] { return ext::to_u32(a[4 + m]); }) : 0;
    const std::uint32_t n_layers = a[5 + m] ? arg("n_layers", [&] { return ext::to_u32(a[5 + m]); }) : 0;
    check_basis_kind(basis_kind);
    TermView view;
    view.words = words.data();
    view.n_words = words.size();
    view.n_units = static_cast<std::size_t>(n_units);
    view.layer_index = layer_index;
    view.n_layers = n_layers;
    view.weight = weight;
    view.basis_kind = basis_kind;
    return Traits::ask(held(self), view, magnitude);
  }

  static PyObject* repr(PyObject* self) noexcept {
    return ext::entry([&] {
      return ext::str(std::string(text.name) + "(<native plugin, depends=" +
                      std::to_string(Traits::depends(held(self))) + ">)");
    });
  }
};

}  // namespace tarvex::policy
