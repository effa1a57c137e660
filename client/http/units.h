// Copyright korvane authors.
//
// ByteSize and MicrosecondDuration: numbers that print themselves for people
// with three significant digits ("1.5KB", "12.3ms", "1h 1min 1s"). Plain
// values; all functions are pure and thread-safe.
#pragma once

#include <string>

namespace korvane::http {

struct ByteSize {
  double value = 0;
  std::string String() const;
};

struct MicrosecondDuration {
  double value = 0;
  std::string String() const;
};

// a rounded half up to three significant digits, then to `decimals` decimals.
std::string formatNumber(double a, double decimals);
// Fixed notation with six decimals, trailing zeros and a bare point removed.
std::string shortDecimal(double v);

}  // namespace korvane::http
