#include "ext/types.h"

namespace tarvex::ext {

PyTypeObject* make_type(const char* qualified_name, int basicsize, unsigned int extra_flags, bool subclassable,
                        PyType_Slot* slots) {
  PyType_Spec layout{};
  layout.name = qualified_name;
  layout.basicsize = basicsize;
  layout.itemsize = 0;
  layout.flags = Py_TPFLAGS_DEFAULT | extra_flags | (subclassable ? Py_TPFLAGS_BASETYPE : 0);
  layout.slots = slots;
  return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&layout)));
}

}  // namespace tarvex::ext
