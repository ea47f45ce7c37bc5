#include "ext/interrupt.h"

#include <utility>

namespace tarvex::ext {

Interruption::~Interruption() { Py_XDECREF(raised_); }

void Interruption::raise_if_interrupted() {
  if (raised_ == nullptr) return;
  PyErr_SetRaisedException(std::exchange(raised_, nullptr));
  throw ErrorAlreadySet{};
}

bool Interruption::poll() noexcept {
  const PyGILState_STATE st = PyGILState_Ensure();
  bool stop = false;
  // Only between API calls: an exception already pending belongs to the code that set it.
  if (!PyErr_Occurred() && PyErr_CheckSignals() < 0) {
    raised_ = PyErr_GetRaisedException();
    stop = true;
  }
  PyGILState_Release(st);
  return stop;
}

}  // namespace tarvex::ext
