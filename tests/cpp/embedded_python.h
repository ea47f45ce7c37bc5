#pragma once
/// An interpreter embedded in the C++ test binary, for tests of binding code's native
/// interfaces. Started once, on first use, and kept for the life of the process.

#include <string>

#include "ext/py.h"

namespace tarvex::test {

/// Starts the interpreter on first use; the calling (main) thread then holds its lock.
void ensure_python();

/// A fresh namespace holding the module's classes under their Python names.
ext::Ref class_namespace();

/// Runs statements in ns.
void exec(const ext::Ref& ns, const std::string& code);

/// Evaluates an expression in ns.
ext::Ref eval(const ext::Ref& ns, const std::string& expr);

/// The pending Python error as "TypeName: message", cleared; empty when none is pending.
std::string take_error();

}  // namespace tarvex::test
