// Number text to double, bounded by its length and independent of the process locale.
#pragma once

#include <cstddef>

namespace zjson {

// Converts exactly `n` bytes as the C library's strtod would read them in the C locale
// (leading blanks, a sign, decimal, hexadecimal, inf and nan forms); false when they are
// not all one number or the value overflows. Underflow gives the rounded tiny value or 0.
bool ConvertNumber(const char *text, size_t n, double *value);

}  // namespace zjson
