/// The Python class `PauliString`: an immutable value; every method reads it without a borrow.

#include "pauli/string_py.h"

#include "core/algebra/basis.h"
#include "ext/args.h"
#include "ext/helpers.h"
#include "ext/operator_class.h"
#include "ext/types.h"

namespace tarvex::pauli {

using ext::Box;
using ext::OperatorClass;
using ext::Ref;
using ext::bind;
using ext::bitset_to_pyint;
using ext::box_dealloc;
using ext::cast_arg;
using ext::entry;
using ext::from_bool;
using ext::from_u64;
using ext::make_box;
using ext::make_type;
using ext::pyint_to_bitset;
using ext::signature;
using ext::str;
using ext::to_u64;
using ext::unbox;

using ext::ErrorAlreadySet;


namespace {

using StringBox = Box<PauliString>;
using Ops = OperatorClass<PauliString, pauli_string_type>;

// Used only by the slots and methods registered on this type below.
const PauliString& self_of(PyObject* self) noexcept { return unbox<PauliString>(self); }

// signature() takes this text for argument binding in string_new, so its parameter list must match
// the three names bound there.
constexpr char kDoc[] =
    "PauliString(x, z, n_qubits)\n--\n\n"
    "An n-qubit Pauli operator without a phase, given by two integer bit masks.\n\n"
    "Qubit q carries the factor given by (bit q of z, bit q of x):\n"
    "00 -> I, 01 -> X, 10 -> Z, 11 -> Y.\n\n"
    "Strings are immutable. Two strings are equal (and hash alike) when their masks are\n"
    "equal, whatever their n_qubits. ``a @ b`` returns (phase, product) with\n"
    "a·b = phase·product and Y = iXZ on every qubit.";

// n_qubits is converted before either mask, and it is never checked against the masks. The masks
// move into make, which counts the weight once. For example, x = 0b101, z = 0b100, n_qubits = 3
// gives X on qubit 0 and Y on qubit 2, with weight 2.
PyObject* string_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    const auto [x, z, n_qubits] = bind<signature(kDoc)>(args, kwargs);
    const std::uint64_t n = n_qubits.as(to_u64);
    algebra::Bitset x_bits = pyint_to_bitset(x);
    algebra::Bitset z_bits = pyint_to_bitset(z);
    return make_box(tp, PauliString::make(std::move(x_bits), std::move(z_bits), n));
  });
}

// Each access builds a fresh Python object from the stored value, and nothing is cached on the
// instance.
Ref get_x(PyObject* self) { return bitset_to_pyint(self_of(self).x); }
Ref get_z(PyObject* self) { return bitset_to_pyint(self_of(self).z); }
Ref get_n_qubits(PyObject* self) { return from_u64(self_of(self).n_qubits); }
Ref get_weight(PyObject* self) { return from_u64(self_of(self).weight); }

constexpr char kCommutesWithDoc[] =
    "commutes_with($self, other)\n--\n\n"
    "Return True if this Pauli string commutes with *other*.\n\n"
    "*other* must be a PauliString. The strings commute when the number of qubits on which\n"
    "their factors anticommute is even.";

// other is read by reference without a copy. An argument of another type raises the TypeError of
// pauli_string_ref, named for other. For example, X and Z anticommute on one qubit, so the answer
// is False; XX and ZZ anticommute on two qubits, so it is True.
Ref commutes_with(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const auto [other] = bind<signature(kCommutesWithDoc)>(args, nargsf, kwnames);
  return from_bool(self_of(self).commutes_with(other.as(pauli_string_ref)));
}

// For example, with P = Z0·Z1 (x = 0, z = 0b11), the state 0b01 sets one Z qubit and gives −1.0,
// while 0b11 gives 1.0.
constexpr char kTraceWithDiagStateDoc[] =
    "trace_with_diag_state($self, diag_state)\n--\n\n"
    "Return <b|P|b> for the computational basis state b given by the bit mask *diag_state*\n"
    "(bit q is the value of qubit q).\n\n"
    "Returns 0.0 if P has any X or Y components (off-diagonal). Otherwise returns -1.0 when\n"
    "an odd number of the qubits that carry Z are set in *diag_state*, else 1.0.";

PyObject* string_repr(PyObject* self) noexcept {
  return entry([&] { return str(self_of(self).repr()); });
}

// Every setter is null, which keeps instances read-only. The all-null entry ends the table.
PyGetSetDef g_getset[] = {
    {"x", TARVEX_GETTER(get_x), nullptr, "X-component bitmask as a Python int.", nullptr},
    {"z", TARVEX_GETTER(get_z), nullptr, "Z-component bitmask as a Python int.", nullptr},
    {"n_qubits", TARVEX_GETTER(get_n_qubits), nullptr, "Number of qubits the string was made for.", nullptr},
    {"weight", TARVEX_GETTER(get_weight), nullptr, "Number of non-identity single-qubit Pauli operators (popcount of x | z).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fastcall functions do not have the PyCFunction signature. The pointer is cast through a generic
// function pointer, and the flags tell CPython how to call it.
PyMethodDef g_methods[] = {
    {"commutes_with", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(TARVEX_FASTCALL(commutes_with))),
     METH_FASTCALL | METH_KEYWORDS, kCommutesWithDoc},
    {"trace_with_diag_state",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(TARVEX_FASTCALL(Ops::trace_with_diag_state<kTraceWithDiagStateDoc>))),
     METH_FASTCALL | METH_KEYWORDS, kTraceWithDiagStateDoc},
    {"to_bytes", TARVEX_NOARGS(Ops::to_bytes), METH_NOARGS,
     "to_bytes($self)\n--\n\nSerialize the monomial as little-endian X bytes concatenated with Z bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// Hash and rich comparison both come from Ops, so equal strings also hash alike, as kDoc states.
PyTypeObject* create_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&string_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<PauliString>)},
      {Py_tp_repr, reinterpret_cast<void*>(&string_repr)},
      {Py_tp_hash, reinterpret_cast<void*>(&Ops::hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&Ops::richcompare)},
      {Py_nb_matrix_multiply, reinterpret_cast<void*>(&Ops::matmul)},
      {Py_tp_methods, g_methods},
      {Py_tp_getset, g_getset},
      {0, nullptr},
  };
  return make_type("tarvex._native_core.PauliString", sizeof(StringBox), 0, false, slots);
}

}  // namespace

// A function-local static is initialised once, on the first call, and every later call returns the
// same type object.
PyTypeObject* pauli_string_type() {
  static PyTypeObject* tp = create_type();
  return tp;
}

// The reference points into obj's box and is valid only while obj is alive.
const PauliString& pauli_string_ref(PyObject* obj) { return cast_arg<PauliString>(obj, pauli_string_type(), "PauliString"); }

// Returning by value copies the string out of the box.
PauliString pauli_string_from_python(PyObject* obj) { return pauli_string_ref(obj); }

// s is moved into a new box of this type.
Ref pauli_string_into_python(PauliString s) { return make_box(pauli_string_type(), std::move(s)); }

}  // namespace tarvex::pauli
