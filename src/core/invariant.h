#pragma once
/// Broken internal invariants end the current call; the binding layer turns them into SystemError.

#include <stdexcept>
#include <string>

namespace tarvex {

/// Thrown when an internal invariant does not hold; carries a fixed message.
struct InvariantError : std::logic_error {
  using std::logic_error::logic_error;
};

[[noreturn]] inline void invariant_failed(const char* msg) { throw InvariantError(msg); }

}  // namespace tarvex

#define TARVEX_CHECK(cond, msg)                         \
  do {                                                  \
    if (!(cond)) [[unlikely]] ::tarvex::invariant_failed(msg); \
  } while (0)
