#pragma once
/// Slots and methods shared by the immutable operator classes (`PauliString`,
/// `MajoranaMonomial`). T provides hash(), ==, trace_with_diag_state(Bitset), to_bytes_vec(),
/// and multiply(a, b) → {k, product} with a·b = i^k·product. The objects are never changed, so
/// these read them without a borrow.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/algebra/basis.h"
#include "ext/args.h"
#include "ext/helpers.h"
#include "ext/py.h"
#include "ext/types.h"

namespace tarvex::ext {

template <class T, PyTypeObject* (*Type)()>
struct OperatorClass {
  static const T& self_of(PyObject* o) noexcept { return unbox<T>(o); }

  /// `trace_with_diag_state($self, diag_state)`; `Doc` is the class's docstring of it.
  template <const char* Doc>
  static Ref trace_with_diag_state(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [diag_state] = bind<signature(Doc)>(args, nargsf, kwnames);
    const algebra::Bitset state = pyint_to_bitset(diag_state);
    return from_f64(self_of(self).trace_with_diag_state(state));
  }

  static Ref to_bytes(PyObject* self) {
    const std::vector<std::uint8_t> b = self_of(self).to_bytes_vec();
    return Ref::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
  }

  /// `a @ b` → (phase, product) with a·b = phase·product; NotImplemented for other operands.
  static PyObject* matmul(PyObject* a, PyObject* b) noexcept {
    if (!is_instance(a, Type()) || !is_instance(b, Type())) Py_RETURN_NOTIMPLEMENTED;
    return entry([&] {
      auto p = multiply(self_of(a), self_of(b));
      Ref phase = Ref::checked(PyComplex_FromDoubles(algebra::kPhaseRe[p.k], algebra::kPhaseIm[p.k]));
      Ref product = make_box(Type(), std::move(p.product));
      return Ref::checked(PyTuple_Pack(2, phase.get(), product.get()));
    });
  }

  /// Equality only: `==` between two instances compares the values, any other operand or an
  /// ordering gives NotImplemented, and `!=` negates the interpreter's full `==` (reflected
  /// operand and identity fallback included).
  static PyObject* richcompare(PyObject* self, PyObject* other, int op) noexcept {
    switch (op) {
      case Py_EQ:
        if (!is_instance(other, Type())) Py_RETURN_NOTIMPLEMENTED;
        return from_bool(self_of(self) == self_of(other)).release();
      case Py_NE: {
        Ref r = Ref::steal(PyObject_RichCompare(self, other, Py_EQ));
        if (!r) return nullptr;
        const int t = PyObject_IsTrue(r.get());
        if (t < 0) return nullptr;
        return from_bool(t == 0).release();
      }
      default:
        Py_RETURN_NOTIMPLEMENTED;
    }
  }

  static Py_hash_t hash(PyObject* self) noexcept {
    const auto h = static_cast<Py_hash_t>(self_of(self).hash());
    return h == -1 ? -2 : h;
  }
};

}  // namespace tarvex::ext
