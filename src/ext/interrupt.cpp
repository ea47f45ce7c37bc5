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
  AcquireGil lock;
  // An exiting interpreter: the call stops, and its thread parks when it would go back.
  if (!lock.held()) return true;
  bool stop = false;
  // Only between API calls: an exception already pending belongs to the code that set it.
  if (!PyErr_Occurred() && PyErr_CheckSignals() < 0) {
    // A poll made while a handler of an earlier one ran may have kept an exception already: the
    // latest is the one the call raises, and the other is let go.
    Py_XDECREF(std::exchange(raised_, PyErr_GetRaisedException()));
    stop = true;
  }
  return stop;
}

}  // namespace tarvex::ext
