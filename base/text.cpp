// Copyright korvane authors.
#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace korvane::text {
namespace {

// A value too large for its type has its own code, so callers tell it from bad
// syntax without reading the text. The value is often a peer's, as long as it
// liked: the text quotes it cut, so that every line that tells the error stays short.
Status numError(std::string_view kind, std::string_view s, std::string_view what,
                StatusCode code = StatusCode::kInvalidArgument) {
  // code defaults to kInvalidArgument; only the range failures of the parsers pass kOutOfRange.
  // The whole s is quoted, sign included, so "-300" for 8 bits reads invalid number "-300": value
  // out of range.
  return Status(code, fmt::format("invalid {} {}: {}", kind, Quote(CutValue(s)), what));
}

// Maps a byte to its digit value whatever the case of a letter, so 'f' and 'F' are both 15 and 'z'
// is 35.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 lies above the values of all digits and letters, so the caller's d >= base test refuses any
  // other byte, such as a sign, a blank or a '_' where none is allowed.
  return 99;
}

// Parses an unsigned magnitude. Sets *overflow when it does not fit in 64 bits.
bool parseMagnitude(std::string_view s, int base, uint64_t* out, bool* overflow) {
  bool allowUnderscore = false;
  // Base 0 reads the base from a prefix: "0x1F" becomes base 16 over "1F", "0o17" and "017" base 8
  // over "17", "0b101" base 2; a lone "0" keeps base 10 since the prefix test needs two bytes.
  if (base == 0) {
    base = 10;
    if (s.size() > 1 && s[0] == '0') {
      // OR with 0x20 lowercases an ASCII letter, so "0X", "0O" and "0B" are accepted as well.
      char p = static_cast<char>(s[1] | 0x20);
      if (p == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else if (p == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (p == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else {
        // Any other leading 0 means octal and only the 0 is dropped, so "0755" reads as 493 and
        // "09" fails later because 9 >= 8.
        base = 8;
        s.remove_prefix(1);
      }
    }
    // Separators are allowed only in this auto-detecting mode; with an explicit base a '_' fails
    // as a digit.
    allowUnderscore = true;
  }
  // An empty body, such as "" or a bare "0x", is bad syntax.
  if (s.empty()) return false;
  uint64_t v = 0;
  *overflow = false;
  // last holds the previous byte, so a doubled "__" is refused inside the loop and a trailing '_'
  // after it.
  char last = 0;
  for (char c : s) {
    if (c == '_' && allowUnderscore) {
      if (last == '_') return false;
      last = c;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return false;
    // v * base + d fits in 64 bits only when v <= (max - d) / base. Once overflow is set v stops
    // growing but the loop keeps reading, so a bad digit later in the text still reports syntax,
    // not range.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      *overflow = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    last = c;
  }
  // A '_' may only sit between digits: "1_000" passes, "1_" and "_1" fail, and "0x_1F" fails
  // because its body after the prefix starts with '_'.
  if (last == '_' || (allowUnderscore && !s.empty() && s[0] == '_')) return false;
  *out = v;
  // On success *out is written even when *overflow is set, so both callers test overflow before
  // using the value.
  return true;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  uint64_t v = 0;
  bool overflow = false;
  // No sign is stripped here, so "+1" or "-1" reaches digitValue and fails as syntax.
  if (!parseMagnitude(s, base, &v, &overflow)) return numError("number", s, "invalid syntax");
  // The shift is guarded because shifting a 64-bit value by 64 is undefined; bits 8 gives a max of
  // 255, so "256" is out of range.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (overflow || v > max)
    return numError("number", s, "value out of range", StatusCode::kOutOfRange);
  return v;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t v = 0;
  bool overflow = false;
  if (!parseMagnitude(body, base, &v, &overflow)) return numError("number", s, "invalid syntax");
  // limit is 2^(bits-1): for bits 8 it is 128, so positives reach 127 and negatives -128, the one
  // magnitude allowed to equal limit.
  uint64_t limit = uint64_t{1} << (std::min(bits, 64) - 1);
  if (overflow || (!neg && v >= limit) || (neg && v > limit)) {
    return numError("number", s, "value out of range", StatusCode::kOutOfRange);
  }
  // ~v + 1 negates in unsigned arithmetic, so a magnitude of 2^63 becomes INT64_MIN with no signed
  // overflow.
  if (neg) return static_cast<int64_t>(~v + 1);
  return static_cast<int64_t>(v);
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The lowercased copy lets the named values and the hex checks ignore case; strtod later reads
  // the original s.
  std::string lower = ToLower(body);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Requiring s.size() == 3 refuses a signed NaN: "-nan" misses this test and then fails the
  // character check on 'n'.
  if (lower == "nan" && s.size() == 3) return std::numeric_limits<double>::quiet_NaN();
  // Catches "" and a lone sign.
  if (body.empty()) return numError("number", s, "invalid syntax");
  // Only digits, one point, exponent and hex digits may appear: strtod would
  // otherwise accept blanks and other forms.
  bool hex = lower.size() > 2 && lower[0] == '0' && lower[1] == 'x';
  bool sawDigit = false;
  for (size_t i = hex ? 2 : 0; i < lower.size(); ++i) {
    char c = lower[i];
    // Each byte must be a digit, a point, the exponent letter ('e', or 'p' in hex where 'e' is a
    // digit) or a sign right after that letter, so "1e+5" passes and "1+5" fails; how many points
    // or exponents appear is not checked here.
    bool ok = (c >= '0' && c <= '9') || c == '.' ||
              (hex ? (c >= 'a' && c <= 'f') || c == 'p' : c == 'e') ||
              ((c == '+' || c == '-') && i > 0 && (lower[i - 1] == (hex ? 'p' : 'e')));
    if (!ok) return numError("number", s, "invalid syntax");
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) sawDigit = true;
  }
  // Refuses texts with no digit at all, such as "." or "e".
  if (!sawDigit) return numError("number", s, "invalid syntax");
  // strtod needs a NUL-terminated string, which a string_view does not promise; the copy keeps the
  // sign for strtod to read.
  std::string copy(s);
  // errno is cleared so that the ERANGE test below can only see this call.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // strtod must consume every byte; this refuses texts the character check let through, such as
  // "1.2.3" or "1e".
  if (end != copy.c_str() + copy.size()) return numError("number", s, "invalid syntax");
  // Only an overflow to infinity is out of range; an underflow such as "1e-400" may also set
  // ERANGE, but its small or zero value is returned.
  if (errno == ERANGE && std::isinf(v))
    return numError("number", s, "value out of range", StatusCode::kOutOfRange);
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count, so mixed forms like "tRUE" or words like "yes" are invalid
  // syntax.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return numError("boolean", s, "invalid syntax");
}

bool IsPrint(char32_t r) {
  // The ASCII space is the only separator counted as printable; the other ASCII control bytes and
  // DEL are not.
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  // Values past the last code point are refused before utf8proc is asked for a category.
  if (r > 0x10FFFF) return false;
  // Letters, marks, numbers, punctuation and symbols are printable; every other category, such as
  // the no-break space (a separator), format characters, controls and unassigned code points,
  // falls to false.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // i must be below s.size(); the first byte is read without a bound check.
  unsigned char c0 = b(i);
  *len = 1;
  if (c0 < 0x80) return c0;
  size_t n;
  char32_t r;
  char32_t min;
  // Lead bytes C2 to DF start two-byte sequences, E0 to EF three and F0 to F4 four; C0, C1 and F5
  // and above could only encode overlong forms or values past 0x10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
    min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    min = 0x10000;
  } else
    return 0xFFFD;
  // A sequence cut off by the end of s is invalid, and *len stays 1 so the caller moves one byte
  // on.
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    unsigned char c = b(i + k);
    // A byte that is not a continuation makes the whole sequence invalid with *len 1, so scanning
    // resumes at the next byte, which may start a valid sequence.
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (c & 0x3F);
  }
  // Refuses overlong encodings (E0 80 80 decodes to 0, below 0x800), values past 0x10FFFF and the
  // surrogate range (ED A0 80 decodes to 0xD800).
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *len = n;
  // A well-formed U+FFFD also returns 0xFFFD, but with *len 3; that is why callers test len == 1
  // to find an invalid byte.
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past 0x10FFFF are written as U+FFFD instead.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // For example 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    // Each invalid byte advances one byte and counts as one, so "a\xff" has a count of 2.
    DecodeRune(s, i, &len);
    i += len;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    // len == 1 tells a bad byte from an encoded U+FFFD, which is valid UTF-8.
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

namespace {

const char kHex[] = "0123456789abcdef";

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // The quote and the backslash are escaped before the IsPrint test, which would otherwise keep
  // them as they are.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  // Printable code points, non-ASCII included, are kept as UTF-8.
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Control bytes without a short escape take two hex digits: ESC (0x1b) is written \x1b.
  if (r < ' ') {
    out += "\\x";
    out += kHex[(r >> 4) & 0xF];
    out += kHex[r & 0xF];
  } else if (r <= 0xFFFF) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  }
}

}  // namespace

void AppendQuotedBody(std::string& out, std::string_view s, char quote) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    // A byte that starts no valid sequence is written as \x with its own value, so 0xFF becomes
    // \xff, while a well-formed U+FFFD (len 3) goes through the rune escaping.
    if (r == 0xFFFD && len == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      appendEscapedRune(out, r, quote);
    }
    i += len;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  // The reserve is only a lower bound; escapes make the text longer.
  out.reserve(s.size() + 2);
  out += '"';
  AppendQuotedBody(out, s, '"');
  out += '"';
  return out;
}

std::string QuoteRune(int32_t r) {
  // Negative values, values past 0x10FFFF and surrogates are quoted as U+FFFD.
  char32_t c =
      (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) ? 0xFFFD : static_cast<char32_t>(r);
  std::string out = "'";
  // With ' as the quote, a single quote is escaped and a double quote is not.
  appendEscapedRune(out, c, '\'');
  out += '\'';
  return out;
}

namespace {

// Shortest digits and decimal exponent of v (v finite, non-zero): v = 0.d1d2... * 10^dp.
// F is the precision whose value must read back (float or double).
template <typename F>
void shortestDigits(F v, std::string* digits, int* dp) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back to the same F, here in
  // scientific form such as "1.5e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  // atoi reads the signed exponent after 'e', so "+03" gives 3.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Only the digits are kept: "1.5e+03" gives "15" and dp = 4, meaning 0.15 × 10^4 = 1500.
  digits->clear();
  for (char c : mant) {
    if (c >= '0' && c <= '9') *digits += c;
  }
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *dp = exp + 1;
}

template <typename F>
std::string formatShortest(F v, int eprec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches -0.0, so it prints as "-0".
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0";
  std::string d;
  int dp;
  shortestDigits(v, &d, &dp);
  int exp = dp - 1;
  // exp is the power of ten of the first digit; with eprec 6, 1e6 has exp 6 and is written
  // "1e+06", while 100000 has exp 5 and stays plain.
  if (exp < -4 || exp >= eprec) {
    out += d[0];
    if (d.size() > 1) {
      out += '.';
      out.append(d, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 1.5e-7 becomes "1.5e-07".
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // A value below 1: 0.0001 has d = "1" and dp = -3, giving "0." then three zeros then "1".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d;
  } else if (dp >= static_cast<int>(d.size())) {
    out += d;
    out.append(static_cast<size_t>(dp) - d.size(), '0');
  } else {
    out.append(d, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(d, static_cast<size_t>(dp), std::string::npos);
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v) { return formatShortest(v, 6); }
// Shortest for float, so 0.1f prints "0.1" rather than the digits of its exact double value.
std::string FormatFloat32(float v) { return formatShortest(v, 6); }
// eprec 21 keeps every value below 1e21 in plain form.
std::string FormatFloatJS(double v) { return formatShortest(v, 21); }

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  // n == 0 yields an empty vector, not one empty element.
  if (n == 0) return out;
  // An empty sep splits after each UTF-8 sequence, each invalid byte being a part of its own; with
  // n > 0 the last part takes the rest, so SplitN("abc", "", 2) gives "a" and "bc".
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      size_t len;
      DecodeRune(s, i, &len);
      out.emplace_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  size_t start = 0;
  // The loop stops after n - 1 parts so the remainder forms the last: SplitN("a,b,c", ",", 2)
  // gives "a" and "b,c".
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The remainder is always added, so "a," gives "a" and "", and an empty s gives one empty part.
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

namespace {
bool isSpaceRune(char32_t r) {
  // Matches the ASCII blanks, 0x85, the no-break space, the listed Unicode spaces and the range
  // 0x2000 to 0x200A; an invalid byte decodes to 0xFFFD and never matches.
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s, start, &len);
    if (!isSpaceRune(r) || (r == 0xFFFD && len == 1)) break;
    start += len;
  }
  size_t end = s.size();
  // The end is found by decoding backwards one sequence at a time: for a trailing no-break space
  // (C2 A0) b steps back from A0 to C2, and the decoded length 2 lands exactly on end.
  while (end > start) {
    // Step back to the start of the previous sequence.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t len;
    char32_t r = DecodeRune(s, b, &len);
    if (b + len != end) {  // not a whole sequence: treat the last byte alone
      b = end - 1;
      r = DecodeRune(s, b, &len);
    }
    // A stray byte decodes as U+FFFD with len 1, which is never space, so the trim stops there.
    if (!isSpaceRune(r) || (r == 0xFFFD && len == 1)) break;
    end = b;
  }
  // The result views s, so the caller's buffer must outlive it.
  return s.substr(start, end - start);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // start is npos while outside a field; "  a b " gives "a" and "b", and an all-space s gives an
  // empty vector.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    // The len test keeps an invalid byte, decoded as U+FFFD, inside a field.
    bool space = isSpaceRune(r) && !(r == 0xFFFD && len == 1);
    if (space) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

namespace {

// Appends v / 10^prec with the fraction's trailing zeros (and point) dropped.
void appendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t div = 1;
  // div is 10^prec; the callers pass at most 9, so it fits.
  for (int i = 0; i < prec; ++i) div *= 10;
  out += std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // The fraction is left-padded to prec digits before its zeros are dropped: v = 1005 with prec 3
  // gives frac 5, "005" and "1.005"; v = 1500 gives "500", "5" and "1.5".
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string out;
  // The magnitude is taken in unsigned arithmetic, so INT64_MIN, which has no positive int64,
  // still formats.
  uint64_t u = static_cast<uint64_t>(nanos);
  if (nanos < 0) {
    out += '-';
    u = ~u + 1;
  }
  // Below one second a single unit is used: 1500000 ns is "1.5ms" and 999 ns stays "999ns".
  if (u < 1000000000) {
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      appendFrac(out, u, 3);
      out += "\xc2\xb5s";
    } else {
      appendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1000000000;
  std::string tail;
  // The seconds keep their nanoseconds as a fraction: 90.5 s gives secs 90, a tail of "30.5s",
  // then mins 1 and "1m30.5s".
  appendFrac(tail, (secs % 60) * 1000000000 + u % 1000000000, 9);
  tail += 's';
  uint64_t mins = secs / 60;
  if (mins > 0) {
    uint64_t hours = mins / 60;
    // Once there is a minute, zero parts still print: 3600 s gives "1h0m0s".
    tail = std::to_string(mins % 60) + "m" + tail;
    if (hours > 0) tail = std::to_string(hours) + "h" + tail;
  }
  return out + tail;
}

Result<int64_t> ParseDuration(std::string_view orig, DurationDialect dialect) {
  const bool agent = dialect == DurationDialect::kAgent;
  const auto invalid = [&] { return Error("invalid duration " + Quote(CutValue(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, needs no unit.
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  // Multipliers to nanoseconds in long double; a unit must match an entry exactly, so "m" is never
  // taken for the start of "ms".
  static const std::pair<std::string_view, long double> kUnits[] = {
      {"ns", 1.0L}, {"us", 1e3L}, {"\xC2\xB5s", 1e3L}, {"\xCE\xBCs", 1e3L},
      {"ms", 1e6L}, {"s", 1e9L},  {"m", 60e9L},        {"h", 3600e9L}};
  // total sums every number-unit term: "1h2m3.5s" is 3600e9 + 120e9 + 3.5e9.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    // The console sums the fraction's digits straight into the whole part; the
    // rounding of the sum differs in the last bit, which can move a half nanosecond.
    long double& fracSum = agent ? frac : whole;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    // A point with no digits after it is allowed if digits came before, so "1.s" is accepted.
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        fracSum += (s[i] - '0') * scale;
        ++i;
        digits = true;
      }
    }
    // Catches ".s" or a unit with no number before it, such as "h".
    if (!digits) return invalid();
    s.remove_prefix(i);
    // The unit runs to the next digit or point, so "1h30m" takes "h" and then reads "30m".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    // Refuses a number with no unit, such as "12".
    if (u == 0) return Error("missing unit in duration " + Quote(CutValue(orig)));
    const std::string_view unit = s.substr(0, u);
    long double mult = 0;
    for (const auto& [name, m] : kUnits) {
      // The last micro spelling of the table counts only for kAgent.
      if (unit == name && (agent || name != "\xCE\xBCs")) mult = m;
    }
    if (mult == 0) {
      return Error("unknown unit " + Quote(CutValue(unit)) + " in duration " +
                   Quote(CutValue(orig)));
    }
    total += (whole + frac) * mult;
    // Checked after each term, so a huge input stops early instead of growing total further.
    if (total > 9223372036854775807.0L) return invalid();
    s.remove_prefix(u);
  }
  if (!agent) {
    // kConsole rounds the long double sum once, halves away from zero.
    const auto n = static_cast<int64_t>(std::llround(total));
    return neg ? -n : n;
  }
  // Spans within 512 ns of 2^63 round up to 2^63 as a double, which no int64
  // holds.
  const double rounded = static_cast<double>(total);
  // 2^63 itself does not fit an int64, so equality is refused too.
  if (rounded >= 9223372036854775808.0) return invalid();
  const auto n = static_cast<int64_t>(std::llround(rounded));
  return neg ? -n : n;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, so UTF-8 bytes, all 0x80 or above, pass through untouched.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Strings of different byte lengths never match, since only ASCII letters are folded.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// substr clamps to s, so a prefix longer than s simply fails to compare equal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at every position, so s is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string_view::npos;
       start = pos + from.size()) {
    out.append(s, start, pos - start);
    out += to;
  }
  out.append(s, start);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // sep goes only between parts; no parts give "".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

size_t CutPoint(std::string_view s, size_t max) {
  // The walk back starts at s[max], which exists since s is longer than max, and covers at most
  // three continuation bytes, the most a four-byte sequence has.
  if (s.size() <= max) return s.size();
  // Back to the start of the sequence that holds the cut, if it runs past it.
  size_t lead = max;
  while (lead > 0 && max - lead < 3 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
  size_t len = 1;
  DecodeRune(s, lead, &len);
  // The sequence holding the cut is dropped when it runs past max: for "ab" + C3 A9 + "c" and max
  // 3, s[3] is a continuation, lead is 2, the sequence is 2 bytes and 2 + 2 > 3, so 2 bytes are
  // kept.
  return lead + len > max ? lead : max;
}

std::string CutValue(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // The length given is that of the whole s in bytes, not of what was kept.
  return fmt::format("{}…({} bytes)", s.substr(0, CutPoint(s, max)), s.size());
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    // \r is escaped although line ends and tabs stay, so a carriage return cannot send the cursor
    // back over the line.
    if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      // ESC becomes \x1b and DEL \x7f.
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += fmt::format("\\u00{:02x}", next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace korvane::text
