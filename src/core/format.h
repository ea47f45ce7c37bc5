#pragma once
/// Float and bool formatting shared by every repr text.

#include <string>

namespace tarvex {

/// Shortest decimal that reads back to the same double, in positional notation:
/// 1.0 -> "1", 1e-10 -> "0.0000000001", NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_float(double v);

/// Plain decimal digits of an unsigned 128-bit integer.
std::string format_u128(unsigned __int128 v);

inline const char* format_bool(bool b) { return b ? "true" : "false"; }

}  // namespace tarvex
