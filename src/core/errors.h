#pragma once
/// Failures raised by plain C++ code; the binding layer maps each to a built-in Python exception.

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvex {

struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct RuntimeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct OverflowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct NotImplementedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
/// A file or library failure; the message is the complete OSError text.
struct OSError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// "<system description> (os error N)".
inline std::string os_error_message(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

[[noreturn]] inline void throw_os_error(int errnum) { throw OSError(os_error_message(errnum)); }

/// Raised when one partition would exceed the row-id range.
struct TermIndexCeilingReached : RuntimeError {
  TermIndexCeilingReached() : RuntimeError("operator index reached the TermIndex ceiling (~2^32 terms in one partition)") {}
};

}  // namespace tarvex
