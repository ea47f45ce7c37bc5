#include "core/policy/native_truncator_py.h"

#include "core/policy/native_library_py.h"
#include "ext/registry.h"
#include "ext/types.h"

namespace tarvex::policy {

using ext::Box;
using ext::Ref;
using ext::arg;
using ext::as_cfunction;
using ext::bind;
using ext::box_dealloc;
using ext::entry;
using ext::from_bool;
using ext::from_u64;
using ext::make_box;
using ext::make_type;
using ext::str;
using ext::to_f64;
using ext::to_u32;
using ext::to_u64;
using ext::unbox;

namespace {

PyObject* native_truncator_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    PluginArgs a = plugin_args("NativeTruncator.__new__", args, kwargs);
    NativeTruncator t = load_plugin([&] { return NativeTruncator::load(a.path, a.config); });
    return make_box(tp, std::move(t));
  });
}

Ref keep_term(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"basis_kind", "words",           "n_units",  "weight",
                                      "coeff_magnitude", "layer_index", "n_layers"};
  auto a = bind("keep_term", names, 5, args, nargsf, kwnames);
  const std::uint32_t basis_kind = arg("basis_kind", [&] { return to_u32(a[0]); });
  const std::vector<std::uint64_t> words = arg("words", [&] { return to_u64_words(a[1]); });
  const std::uint64_t n_units = arg("n_units", [&] { return to_u64(a[2]); });
  const std::uint32_t weight = arg("weight", [&] { return to_u32(a[3]); });
  const double magnitude = arg("coeff_magnitude", [&] { return to_f64(a[4]); });
  const std::uint32_t layer_index = a[5] ? arg("layer_index", [&] { return to_u32(a[5]); }) : 0;
  const std::uint32_t n_layers = a[6] ? arg("n_layers", [&] { return to_u32(a[6]); }) : 0;
  check_basis_kind(basis_kind);
  TermView view;
  view.words = words.data();
  view.n_words = words.size();
  view.n_units = static_cast<std::size_t>(n_units);
  view.layer_index = layer_index;
  view.n_layers = n_layers;
  view.weight = weight;
  view.basis_kind = basis_kind;
  return from_bool(unbox<NativeTruncator>(self).keep(view, magnitude));
}

PyMethodDef methods[] = {
    {"keep_term", as_cfunction(TARVEX_FASTCALL(keep_term)), METH_FASTCALL | METH_KEYWORDS,
     "keep_term($self, basis_kind, words, n_units, weight, coeff_magnitude, layer_index=0, n_layers=0)\n--\n\n"
     "Ask the plug-in whether it keeps one term (True keeps)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"abi_version", TARVEX_GETTER([](PyObject*) { return from_u64(TARVEX_PLUGIN_ABI_VERSION); }), nullptr, nullptr,
     nullptr},
    {"depends", TARVEX_GETTER([](PyObject* self) { return from_u64(unbox<NativeTruncator>(self).depends()); }),
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* repr(PyObject* self) noexcept {
  return entry([&] {
    return str("NativeTruncator(<native plugin, depends=" + std::to_string(unbox<NativeTruncator>(self).depends()) +
               ">)");
  });
}

}  // namespace

PyTypeObject* native_truncator_type() {
  static PyTypeObject* tp = [] {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&native_truncator_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<NativeTruncator>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_repr, reinterpret_cast<void*>(&repr)},
        {Py_tp_doc, const_cast<char*>("NativeTruncator(path, config=None)\n--\n\n"
                                      "A truncation plug-in: a shared library that decides per term whether it is "
                                      "kept.\n\n"
                                      "Arguments:\n"
                                      "    path: File path of the shared library.\n"
                                      "    config: Optional configuration string (JSON) passed once to the "
                                      "plug-in's create.")},
        {0, nullptr},
    };
    return make_type("tarvex._native_core.NativeTruncator", sizeof(Box<NativeTruncator>), 0, true, slots);
  }();
  return tp;
}

const NativeTruncator& native_truncator_of(PyObject* obj) noexcept { return unbox<NativeTruncator>(obj); }

}  // namespace tarvex::policy
