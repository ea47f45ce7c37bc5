#include "ext/types.h"

namespace tarvex::ext {

PyTypeObject* make_type(const char* qualified_name, int basicsize, unsigned int extra_flags, bool subclassable,
                        PyType_Slot* slots) {
  PyType_Spec spec{};
  spec.name = qualified_name;
  spec.basicsize = basicsize;
  spec.itemsize = 0;
  spec.flags = Py_TPFLAGS_DEFAULT | extra_flags | (subclassable ? Py_TPFLAGS_BASETYPE : 0);
  spec.slots = slots;
  return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
}

}  // namespace tarvex::ext
