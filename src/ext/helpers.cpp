/*
 * Converts between Python ints and algebra::Bitset through little-endian byte strings, and reads a
 * gate's angle attribute as a double. Going in, it calls the object's bit_length and to_bytes
 * methods. Going out, it serialises the bitset's words byte by byte and calls int.from_bytes.
 */
#include "ext/helpers.h"

#include <vector>

#include "ext/args.h"

namespace tarvex::ext {

algebra::Bitset pyint_to_bitset(PyObject* obj) {
  Ref bl = Ref::checked(PyObject_CallMethod(obj, "bit_length", nullptr));
  const std::uint64_t bits = to_u64(bl.get());
  // Rounds up to whole bytes: bit_length 9 needs 2 bytes, and 0 needs 0 bytes.
  const std::uint64_t n_bytes = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  Ref n = from_u64(n_bytes);
  Ref little = str("little");
  Ref bytes = Ref::checked(PyObject_CallMethod(obj, "to_bytes", "OO", n.get(), little.get()));
  PyObject* b = bytes.get();
  // to_bytes is looked up on obj, so its result is accepted as bytes, as a bytearray, or as any
  // sequence of integers from 0 to 255.
  if (PyBytes_Check(b)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b));
    return algebra::Bitset::from_le_bytes({p, static_cast<std::size_t>(PyBytes_GET_SIZE(b))});
  }
  if (PyByteArray_Check(b)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(b));
    return algebra::Bitset::from_le_bytes({p, static_cast<std::size_t>(PyByteArray_GET_SIZE(b))});
  }
  // A str is refused because PySequence_Fast would accept it as a sequence of characters.
  if (PyUnicode_Check(b)) throw_error(PyExc_TypeError, "'str' object cannot be read as bytes");
  Ref seq = Ref::checked(PySequence_Fast(b, "'to_bytes' must return a byte sequence"));
  const Py_ssize_t len = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  for (Py_ssize_t i = 0; i < len; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(to_bounded(PySequence_Fast_GET_ITEM(seq.get(), i), 255));
  }
  return algebra::Bitset::from_le_bytes(out);
}

Ref bitset_to_pyint(const algebra::Bitset& bits) {
  std::vector<char> buf;
  buf.reserve(8 * bits.size());
  // Each word is emitted low byte first, in the order words() yields the words. Trailing zero
  // bytes are trimmed, so an all-zero bitset gives empty bytes, which from_bytes reads as 0.
  for (std::uint64_t w : bits.words())
    for (int k = 0; k < 8; ++k) buf.push_back(static_cast<char>((w >> (8 * k)) & 0xFF));
  while (!buf.empty() && buf.back() == 0) buf.pop_back();
  Ref builtins = Ref::checked(PyImport_ImportModule("builtins"));
  Ref int_type = Ref::checked(PyObject_GetAttrString(builtins.get(), "int"));
  Ref bytes = Ref::checked(PyBytes_FromStringAndSize(buf.data(), static_cast<Py_ssize_t>(buf.size())));
  Ref little = str("little");
  return Ref::checked(PyObject_CallMethod(int_type.get(), "from_bytes", "OO", bytes.get(), little.get()));
}

double extract_gate_angle(PyObject* gate) {
  Ref angle = Ref::checked(PyObject_GetAttrString(gate, "angle"));
  // This has the same fast path as to_f64; a failing attribute lookup raises through Ref::checked.
  if (PyFloat_CheckExact(angle.get())) return PyFloat_AS_DOUBLE(angle.get());
  const double v = PyFloat_AsDouble(angle.get());
  if (v == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
  return v;
}

}  // namespace tarvex::ext
