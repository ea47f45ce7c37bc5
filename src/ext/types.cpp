#include "ext/types.h"

namespace tarvex::ext {

void release_borrows_of_other_threads() noexcept {
  const void* me = borrow_detail::this_thread();
  BorrowLink* const head = &borrow_detail::listed;
  for (BorrowLink* link = head->next; link != head;) {
    auto* b = static_cast<ListedBorrow*>(link);
    link = link->next;
    if (b->thread_ == me) continue;
    // An exclusive borrow is the object's only one.
    BorrowFlag& f = *b->flag_;
    if (f.state < 0) f.state = 0;
    else --f.state;
    // Its thread's stack may be handed to a new thread of the child: the record leaves the list.
    b->prev->next = b->next;
    b->next->prev = b->prev;
  }
}

void install_borrow_fork_handler() {
  static const bool installed = [] {
    return pthread_atfork(nullptr, nullptr, [] { release_borrows_of_other_threads(); }) == 0;
  }();
  if (!installed) throw_error(PyExc_RuntimeError, "tarvex: cannot register the fork handler");
}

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
