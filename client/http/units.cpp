// Copyright korvane authors.
#include "client/http/units.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace korvane::http {
namespace {

// Exact powers of ten, so that rounding matches a table-driven pow.
double pow10(int n) {
  // Powers of ten up to 1e22 are exact doubles. Negative exponents divide 1 by the exact entry.
  // Anything beyond ±22 uses std::pow.
  static const double kPos[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (n >= 0 && n <= 22) return kPos[n];
  if (n < 0 && n >= -22) return 1.0 / kPos[-n];
  return std::pow(10.0, n);
}

std::string fixed(double v, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::string shortDecimal(double v) {
  std::string s = fixed(v, 6);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // -0.0000004 prints as "-0.000000", which trims to "-0" and is turned into "0" here.
  if (s == "-0") s = "0";
  return s;
}

std::string formatNumber(double a, double decimals) {
  // The shift puts three significant digits before the point: 0.012345 gives digits -1 and shift
  // 4, so a rounds to 0.0123. For a = 0 the shift is infinite and is reset to 0.
  const double digits = std::ceil(std::log10(std::fabs(a)));
  double shift = 3 - digits;
  if (!std::isfinite(shift)) shift = 0;
  const double p = pow10(static_cast<int>(shift));
  const double e = std::floor(a * p + 0.5) / p;
  // Three or more characters, sign included, are printed whole: -9.96 stays -9.96, but "-10" is
  // three long, so the result is "-10".
  if (fixed(e, 0).size() > 2) return fixed(std::floor(e + 0.5), 0);
  const double d = pow10(static_cast<int>(decimals));
  const double g = std::floor(e * d + 0.5) / d;
  return shortDecimal(g);
}

std::string ByteSize::String() const {
  const double x = value;
  if (std::fabs(x) < 1) return shortDecimal(std::floor(x + 0.5)) + "B";
  const double k = std::log(std::fabs(x)) / std::log(1024.0);
  double step, decimals;
  // A fractional part of 0.95 or more takes the next unit with no decimals. 725 gives k ≈ 0.9502,
  // and 725/1024 ≈ 0.708 prints "1KB". 723 gives k ≈ 0.9498 and stays "723B".
  if (k - std::floor(k) < 0.95) {
    step = std::floor(k);
    decimals = 3;
  } else {
    step = std::ceil(k);
    decimals = 0;
  }
  if (step > 3) step = 3;
  static const char* kUnits[] = {"", "K", "M", "G"};
  return formatNumber(x / std::pow(1024.0, step), decimals) + kUnits[static_cast<int>(step)] + "B";
}

namespace {

std::string longForm(double x) {
  // Rounds to whole seconds first, so 59.5e6 µs becomes 60 s and prints "1min". Hours are not
  // wrapped, and zero parts are left out.
  const double t = std::floor(x / 1e6 + 0.5);
  const double h = std::floor(t / 3600);
  const double m = std::fmod(std::floor(t / 60), 60);
  const double s = std::floor(std::fmod(t, 60) + 0.5);
  std::string out;
  if (h > 0) out += shortDecimal(h) + "h ";
  if (m > 0) out += shortDecimal(m) + "min ";
  if (s > 0) out += shortDecimal(s) + "s";
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string MicrosecondDuration::String() const {
  const double x = value, ax = std::fabs(x);
  if (ax < 1e3) return formatNumber(x, 0) + "\u00b5s";
  if (ax < 1e6) return formatNumber(x / 1e3, 2) + "ms";
  if (ax < 59e6) return formatNumber(x / 1e6, 2) + "s";
  // Negative long spans print as a minus and the long form of their size.
  if (x < 0) return "-" + longForm(-x);
  return longForm(x);
}

}  // namespace korvane::http
