#pragma once
/// Python objects that box a C++ value, their borrow flags and their type objects.

#include <pthread.h>

#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "ext/args.h"
#include "ext/py.h"

namespace tarvex::ext {

/// Per-object borrow state: > 0 shared readers, -1 one exclusive user, 0 free.
/// Changed only with the interpreter lock held.
struct BorrowFlag {
  int state = 0;
};

/// Takes a shared hold on f; refused while it is held exclusively.
inline void take_shared(BorrowFlag& f) {
  if (f.state < 0) throw RuntimeError("Already mutably borrowed");
  ++f.state;
}
/// Takes the exclusive hold on f; refused while any other hold is taken.
inline void take_exclusive(BorrowFlag& f) {
  if (f.state != 0) throw RuntimeError("Already borrowed");
  f.state = -1;
}

/// Holds an object shared for one call; refused while it is held exclusively.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f) : f_(&f) { take_shared(f); }
  ~SharedBorrow() { --f_->state; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag* f_;
};

/// Holds an object exclusively for one call; refused while any other borrow is held.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f) : f_(&f) { take_exclusive(f); }
  ~ExclusiveBorrow() { f_->state = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag* f_;
};

/// A link of the list of listed borrows in force.
struct BorrowLink {
  BorrowLink* prev;
  BorrowLink* next;
};

namespace borrow_detail {
/// Every listed borrow in force, in every thread; changed with the interpreter lock held, as the
/// flags are, so a fork (made with the lock held) finds it whole.
inline BorrowLink listed{&listed, &listed};

/// The calling thread, as a value that a forked child's only thread still has.
inline const void* this_thread() noexcept {
#if defined(__has_builtin) && __has_builtin(__builtin_thread_pointer)
  return __builtin_thread_pointer();
#else
  return reinterpret_cast<const void*>(pthread_self());
#endif
}
}  // namespace borrow_detail

/// A borrow that its call holds while other threads may run: across a stretch without the
/// interpreter lock (a run, a build, a batch evaluation) or a call into Python code a user wrote
/// (a noise model, a truncation policy, a progress bar). A thread may fork meanwhile, and a
/// forked child has only the thread that forked: the call never ends there. So such borrows are
/// listed with their thread, and the child gives back those of other threads as it starts
/// (`release_borrows_of_other_threads`), which leaves the object free, and whole: the calls
/// only read what they hold while they let other threads run. A short call, which does
/// neither, takes a plain SharedBorrow or ExclusiveBorrow, at no extra cost.
class ListedBorrow : BorrowLink {
 protected:
  explicit ListedBorrow(BorrowFlag& f) noexcept
      : BorrowLink{&borrow_detail::listed, borrow_detail::listed.next}, thread_(borrow_detail::this_thread()), flag_(&f) {
    next->prev = this;
    borrow_detail::listed.next = this;
  }
  ~ListedBorrow() {
    prev->next = next;
    next->prev = prev;
  }
  ListedBorrow(const ListedBorrow&) = delete;
  ListedBorrow& operator=(const ListedBorrow&) = delete;

  BorrowFlag& flag() const noexcept { return *flag_; }

 private:
  friend void release_borrows_of_other_threads() noexcept;

  const void* thread_;
  BorrowFlag* flag_;
};

/// SharedBorrow, listed (see ListedBorrow).
class ListedSharedBorrow : ListedBorrow {
 public:
  explicit ListedSharedBorrow(BorrowFlag& f) : ListedBorrow((take_shared(f), f)) {}
  ~ListedSharedBorrow() { --flag().state; }
};

/// ExclusiveBorrow, listed (see ListedBorrow).
class ListedExclusiveBorrow : ListedBorrow {
 public:
  explicit ListedExclusiveBorrow(BorrowFlag& f) : ListedBorrow((take_exclusive(f), f)) {}
  ~ListedExclusiveBorrow() { flag().state = 0; }
};

/// In a forked child, gives back every listed borrow that a thread other than the calling one
/// took, and drops it from the list.
void release_borrows_of_other_threads() noexcept;

/// Registers `release_borrows_of_other_threads` to run in every forked child (module init).
void install_borrow_fork_handler();

/// A Python object boxing one C++ value. The value is constructed after allocation, so
/// `ready` tells dealloc whether there is anything to destroy.
template <class T>
struct Box {
  PyObject_HEAD
  BorrowFlag flag;
  bool ready;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
  const T& value() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage)); }
};

/// tp_dealloc of a boxed type (heap type: drops the type reference too).
template <class T>
void box_dealloc(PyObject* self) noexcept {
  PyTypeObject* tp = Py_TYPE(self);
  auto* b = reinterpret_cast<Box<T>*>(self);
  if (tp->tp_flags & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
  if (b->ready) {
    b->ready = false;
    b->value().~T();
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

/// Allocates an instance of tp (or a Python subclass of it) holding value.
template <class T>
Ref make_box(PyTypeObject* tp, T&& value) {
  using V = std::remove_cvref_t<T>;
  Ref obj = Ref::checked(tp->tp_alloc(tp, 0));
  auto* b = reinterpret_cast<Box<V>*>(obj.get());
  b->flag = BorrowFlag{};
  new (b->storage) V(std::forward<T>(value));
  b->ready = true;
  return obj;
}

/// The boxed value of an object known to be of the type (or a subclass).
template <class T>
T& unbox(PyObject* o) noexcept {
  return reinterpret_cast<Box<T>*>(o)->value();
}
template <class T>
BorrowFlag& flag_of(PyObject* o) noexcept {
  return reinterpret_cast<Box<T>*>(o)->flag;
}

/// Creates a heap type "tarvex._native_core.<name>" from slots. `subclassable` sets the
/// base-type flag (Python subclasses accepted). The doc slot carries "Sig\n--\n\nText".
PyTypeObject* make_type(const char* qualified_name, int basicsize, unsigned int extra_flags, bool subclassable,
                        PyType_Slot* slots);

/// True when o is an instance of tp or of a Python subclass of it.
inline bool is_instance(PyObject* o, PyTypeObject* tp) noexcept { return PyObject_TypeCheck(o, tp); }

/// The boxed value of an argument that must be an instance of tp, else
/// TypeError "'{type}' object cannot be cast as '{class}'".
template <class T>
T& cast_arg(PyObject* o, PyTypeObject* tp, const char* class_name) {
  if (!is_instance(o, tp)) cannot_cast(o, class_name);
  return unbox<T>(o);
}

/// Wrappers that turn a C++ callable into a C entry point with exception translation.
#define TARVEX_FASTCALL(body)                                                                       \
  +[](PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept -> PyObject* { \
    return ::tarvex::ext::entry([&] { return body(self, args, nargsf, kwnames); });                 \
  }

#define TARVEX_NOARGS(body)                                                            \
  +[](PyObject* self, PyObject*) noexcept -> PyObject* {                              \
    return ::tarvex::ext::entry([&] { return body(self); });                           \
  }

#define TARVEX_GETTER(body)                                                            \
  +[](PyObject* self, void*) noexcept -> PyObject* {                                  \
    return ::tarvex::ext::entry([&] { return body(self); });                           \
  }

/// A settable attribute: converts and stores through body(self, value); deleting the
/// attribute raises AttributeError "can't delete attribute".
#define TARVEX_SETTER(body)                                                            \
  +[](PyObject* self, PyObject* value, void*) noexcept -> int {                       \
    if (value == nullptr) {                                                           \
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");                \
      return -1;                                                                      \
    }                                                                                 \
    return ::tarvex::ext::guard(-1, [&] {                                              \
      body(self, value);                                                              \
      return 0;                                                                       \
    });                                                                               \
  }

/// A C function pointer of any method signature, as the method table stores it.
template <class F>
PyCFunction as_cfunction(F f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace tarvex::ext
