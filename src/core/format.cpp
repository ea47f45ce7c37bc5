/*
 * Takes the shortest round-trip text that `std::to_chars` gives in scientific form, splits it into
 * sign, significant digits and exponent, and rebuilds it without an exponent. `format_u128` writes
 * decimal digits from the last one backwards into a fixed buffer.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarvex {

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // Split "-d.ddde[+-]xx" into sign, digits and exponent, then lay the digits out positionally.
  bool neg = false;
  std::size_t i = 0;
  if (sci[0] == '-') {
    neg = true;
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  // Trailing zeros are dropped so they cannot lengthen the output; at least one digit stays.
  const int exp = std::atoi(sci.c_str() + e + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  const int point = exp + 1;  // digits before the decimal point
  // Negative zero comes out of `to_chars` as "-0e+00", so it is returned as "-0".
  if (digits == "0") return out + "0";
  // For 1.25e-3: digits "125", exp -3, point -2, so the result is "0." + "00" + "125" = "0.00125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string format_u128(unsigned __int128 v) {
  // 2^128 - 1 has 39 decimal digits, so 40 bytes hold every value.
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

}  // namespace tarvex
