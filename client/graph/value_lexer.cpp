// Copyright korvane authors.
#include "client/graph/value_lexer.h"

#include <utf8proc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"

namespace korvane::graph {
namespace {

bool isWordRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

bool isDigitRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

bool isBlankByte(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool isHexDigit(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What each byte of the text being anonymised is: plain text, the opening
// quote or the rest of a string (replaced as one), or a name (kept as written).
enum Mark : uint8_t { kText, kStringOpen, kStringRest, kName };

// Text with a mark per byte.
struct Marked {
  std::string s;
  std::string marks;
  void append(std::string_view t, Mark m) {
    s += t;
    marks.append(t.size(), static_cast<char>(m));
  }
};

// The lexical units of a text: closed strings, closed backquoted names, block
// comments up to the first "*/" and line comments ("--" or "#") up to the line
// end. Bytes outside them are plain text.
struct Unit {
  enum Kind : uint8_t { kString, kName, kBlock, kLine, kHashLine } kind;
  size_t begin, end;
};

// Scans quoted units. A scan that reaches its limit unclosed marks every
// position it stepped on, so that a later scan reaching one of them stops
// there: a text full of unclosed quotes stays linear. It also keeps the count
// of steps taken over the text, by which tests check that growth.
class QuoteScanner {
 public:
  QuoteScanner(std::string_view s, size_t* work) : s_(s), dead_(s.size(), 0), work_(work) {}

  void count(size_t steps) { *work_ += steps; }

  // The end of the closed unit opened by the quote q at i, or npos. Strings take
  // backslash escapes; names do not. lineBound: the unit must close before
  // limit, a line end (scans to a line end keep marks apart from scans to the
  // end of the text, since a string may close after the line).
  size_t closeOf(size_t i, char q, size_t limit, bool lineBound) {
    const uint8_t bit = static_cast<uint8_t>((q == '\''  ? 1
                                              : q == '"' ? 2
                                                         : 4)
                                             << (lineBound ? 3 : 0));
    const bool backslash = q != '`';
    size_t p = i + 1;
    while (p < limit && !(dead_[p] & bit)) {
      ++*work_;
      size_t next = step(p, q, limit, backslash);
      if (next == kClosed) return p + 1;
      p = next;
    }
    // Unclosed: every position this path stepped on leads nowhere. The path is
    // walked again to mark them (it is fixed by its start).
    for (size_t k = i + 1; k < p;) {
      ++*work_;
      dead_[k] |= bit;
      k = step(k, q, limit, backslash);
    }
    return std::string_view::npos;
  }

 private:
  static constexpr size_t kClosed = std::string_view::npos;

  // Where a scan inside a unit goes from p: past an escape or a doubled quote,
  // past one byte, or kClosed when the quote at p closes the unit.
  size_t step(size_t p, char q, size_t limit, bool backslash) const {
    char c = s_[p];
    if (backslash && c == '\\') return p + 1 >= limit ? limit : p + 2;
    if (c == q) return p + 1 < limit && s_[p + 1] == q ? p + 2 : kClosed;
    return p + 1;
  }

  std::string_view s_;
  std::vector<uint8_t> dead_;
  size_t* work_;
};

std::vector<Unit> lexUnits(std::string_view s, QuoteScanner& quotes) {
  std::vector<Unit> units;
  size_t n = s.size();
  size_t noBlockCloseFrom = std::string_view::npos;  // no "*/" at or after it
  for (size_t i = 0; i < n;) {
    quotes.count(1);
    char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t e = quotes.closeOf(i, c, n, false);
      if (e != std::string_view::npos) {
        units.push_back({c == '`' ? Unit::kName : Unit::kString, i, e});
        i = e;
        continue;
      }
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*' && i + 2 < noBlockCloseFrom &&
               !(i + 2 < n && s[i + 2] == '!')) {
      // "/*!" opens no comment: what follows is SQL that MySQL runs, read here
      // as SQL too, strings and all.
      size_t close = s.find("*/", i + 2);
      quotes.count((close == std::string_view::npos ? n : close) - i);
      if (close != std::string_view::npos) {
        units.push_back({Unit::kBlock, i, close + 2});
        i = close + 2;
        continue;
      }
      noBlockCloseFrom = i + 2;
    } else if (c == '#' || (c == '-' && i + 1 < n && s[i + 1] == '-')) {
      size_t lf = s.find('\n', i + 1);
      size_t e = lf == std::string_view::npos ? n : lf;
      quotes.count(e - i);
      units.push_back({c == '#' ? Unit::kHashLine : Unit::kLine, i, e});
      i = e;
      continue;
    }
    i++;
  }
  return units;
}

// Line ends become blanks (the value is one line in the profile).
void appendText(Marked& out, std::string_view t, Mark m) {
  size_t from = out.s.size();
  out.append(t, m);
  for (size_t k = from; k < out.s.size(); k++) {
    if (out.s[k] == '\n') out.s[k] = ' ';
  }
}

void appendString(Marked& out, std::string_view t) {
  if (t.size() == 2) {  // an empty string holds no value
    appendText(out, t, kText);
    return;
  }
  out.append(t.substr(0, 1), kStringOpen);
  appendText(out, t.substr(1), kStringRest);
}

// Text inside a line comment that stays: strings and names must close on the
// line, so that an apostrophe in the comment ("don't") pairs with nothing.
void appendLineConfined(Marked& out, std::string_view s, size_t a, size_t b, QuoteScanner& quotes) {
  size_t plain = a;
  for (size_t i = a; i < b;) {
    quotes.count(1);
    char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t e = quotes.closeOf(i, c, b, true);
      if (e != std::string_view::npos) {
        appendText(out, s.substr(plain, i - plain), kText);
        if (c == '`') {
          appendText(out, s.substr(i, e - i), kName);
        } else {
          appendString(out, s.substr(i, e - i));
        }
        i = plain = e;
        continue;
      }
    }
    i++;
  }
  appendText(out, s.substr(plain, b - plain), kText);
}

// Comments out, units marked. A comment runs on to the last closing mark of its
// kind in the text (the last "*/" outside strings, names and line comments; the
// last "--" that opens or sits in a "--" comment), so that a sequence of
// comments goes as one; a "--" comment without a later "--" stays, as does a
// "#" comment (in free text "#" is seldom a comment), but quotes in either pair
// only within their line.
Marked removeCommentsAndMark(std::string_view s, size_t* work) {
  QuoteScanner quotes(s, work);
  std::vector<Unit> units = lexUnits(s, quotes);

  size_t lastBlockClose = 0;  // end of the last "*/" that closes a comment: 0 when none
  size_t lastDashes = std::string_view::npos;  // start of the last "--" in a line comment
  {
    size_t u = 0;
    quotes.count(s.size());
    for (size_t p = 0; p + 1 < s.size(); p++) {
      while (u < units.size() && units[u].end <= p) u++;
      bool inside = u < units.size() && units[u].begin <= p;
      if (s[p] == '*' && s[p + 1] == '/') {
        bool endsBlock = inside && units[u].kind == Unit::kBlock && units[u].end == p + 2;
        bool plain = !inside && !(u < units.size() && units[u].begin == p + 1);
        if (endsBlock || plain) lastBlockClose = p + 2;
      } else if (s[p] == '-' && s[p + 1] == '-' && inside && units[u].kind == Unit::kLine) {
        lastDashes = p;
      }
    }
  }

  Marked out;
  out.s.reserve(s.size());
  out.marks.reserve(s.size());
  size_t pos = 0;  // bytes before pos are written or dropped
  for (const Unit& unit : units) {
    if (unit.end <= pos) continue;  // inside a removed span
    if (unit.begin < pos) {
      // The rest of a line comment that a removed span ended in.
      appendLineConfined(out, s, pos, unit.end, quotes);
      pos = unit.end;
      continue;
    }
    appendText(out, s.substr(pos, unit.begin - pos), kText);
    pos = unit.begin;
    switch (unit.kind) {
      case Unit::kString:
        appendString(out, s.substr(unit.begin, unit.end - unit.begin));
        pos = unit.end;
        break;
      case Unit::kName:
        appendText(out, s.substr(unit.begin, unit.end - unit.begin), kName);
        pos = unit.end;
        break;
      case Unit::kBlock:
        pos = lastBlockClose;
        break;
      case Unit::kLine:
        if (lastDashes != std::string_view::npos && lastDashes >= unit.begin + 2) {
          pos = lastDashes + 2;
          // The span may end inside this very unit.
          if (pos < unit.end) {
            appendLineConfined(out, s, pos, unit.end, quotes);
            pos = unit.end;
          }
        } else {
          appendLineConfined(out, s, unit.begin, unit.end, quotes);
          pos = unit.end;
        }
        break;
      case Unit::kHashLine:
        appendLineConfined(out, s, unit.begin, unit.end, quotes);
        pos = unit.end;
        break;
    }
  }
  if (pos < s.size()) appendText(out, s.substr(pos), kText);
  return out;
}

// Each run of tab, LF, FF, CR and blank becomes its first character, then
// Unicode white space is trimmed at both ends.
Marked collapseAndTrim(const Marked& in) {
  Marked out;
  out.s.reserve(in.s.size());
  out.marks.reserve(in.s.size());
  for (size_t i = 0; i < in.s.size(); i++) {
    if (isBlankByte(in.s[i]) && i > 0 && isBlankByte(in.s[i - 1])) continue;
    out.s += in.s[i];
    out.marks += in.marks[i];
  }
  std::string_view trimmed = text::TrimSpace(out.s);
  size_t from = static_cast<size_t>(trimmed.data() - out.s.data());
  out.marks = out.marks.substr(from, trimmed.size());
  out.s = std::string(trimmed);
  return out;
}

// The text as code points, each invalid byte read as U+FFFD, with the byte
// offset of each code point (and one past the end), its character class and
// the mark of its first byte.
struct Runes {
  static constexpr uint8_t kWord = 1, kDigit = 2;
  std::vector<char32_t> rs;
  std::vector<size_t> offs;
  std::vector<uint8_t> cls;
  std::string_view marks;
  size_t* work;
  bool valid = true;  // no invalid byte: spans may be copied as they are

  Runes(std::string_view s, std::string_view m, size_t* w) : marks(m), work(w) {
    rs.reserve(s.size());
    offs.reserve(s.size() + 1);
    cls.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      auto b = static_cast<unsigned char>(s[i]);
      char32_t c;
      size_t len = 1;
      if (b < 0x80) {
        c = b;
      } else {
        c = text::DecodeRune(s, i, &len);
        if (c == 0xFFFD && len == 1) valid = false;
      }
      rs.push_back(c);
      offs.push_back(i);
      cls.push_back(
          static_cast<uint8_t>((isWordRune(c) ? kWord : 0) | (isDigitRune(c) ? kDigit : 0)));
      i += len;
    }
    offs.push_back(s.size());
  }
  size_t size() const { return rs.size(); }
  char32_t r(size_t p) const { return rs[p]; }
  size_t off(size_t p) const { return offs[p]; }
  uint8_t mark(size_t p) const { return static_cast<uint8_t>(marks[offs[p]]); }
  bool word(size_t p) const { return cls[p] & kWord; }
  bool digit(size_t p) const { return cls[p] & kDigit; }
};

// The same for text that is all ASCII (the usual case): one code point per
// byte, read in place.
struct AsciiRunes {
  std::string_view s, marks;
  size_t* work;
  static constexpr bool valid = true;
  size_t size() const { return s.size(); }
  char32_t r(size_t p) const { return static_cast<unsigned char>(s[p]); }
  size_t off(size_t p) const { return p; }
  uint8_t mark(size_t p) const { return static_cast<uint8_t>(marks[p]); }
  bool word(size_t p) const { return isWordRune(r(p)); }
  bool digit(size_t p) const { return s[p] >= '0' && s[p] <= '9'; }
};

// Every position a matcher looks at passes here, and is counted.
template <typename T>
bool plainText(const T& t, size_t p) {
  ++*t.work;
  return p < t.size() && t.mark(p) == kText;
}

// A word boundary before position p (0 <= p <= size()).
template <typename T>
bool boundary(const T& t, size_t p) {
  bool before = p > 0 && t.word(p - 1);
  bool after = p < t.size() && t.word(p);
  return before != after;
}

template <typename T>
bool asciiDigit(const T& t, size_t p) {
  return plainText(t, p) && t.r(p) >= '0' && t.r(p) <= '9';
}

// A number at position k in one of the forms SQL writes beyond plain decimals:
// hexadecimal and binary ("0x8EA0", "0b101") and decimals with an exponent
// ("1e10", "1.0e+300", ".5E-3"). Sets *end past it.
template <typename T>
bool matchSQLNumber(const T& t, size_t k, size_t* end) {
  if (plainText(t, k + 1) && t.r(k) == '0') {
    char32_t x = t.r(k + 1);
    if (x == 'x' || x == 'X' || x == 'b' || x == 'B') {
      bool hex = x == 'x' || x == 'X';
      size_t p = k + 2;
      while (plainText(t, p) && (hex ? isHexDigit(t.r(p)) : (t.r(p) == '0' || t.r(p) == '1'))) p++;
      if (p > k + 2 && boundary(t, p)) {
        *end = p;
        return true;
      }
    }
  }
  size_t p = k;
  while (asciiDigit(t, p)) p++;
  size_t intDigits = p - k;
  if (plainText(t, p) && t.r(p) == '.') {
    size_t q = p + 1;
    while (asciiDigit(t, q)) q++;
    if (intDigits == 0 && q == p + 1) return false;
    p = q;
  } else if (intDigits == 0) {
    return false;
  }
  if (!(plainText(t, p) && (t.r(p) == 'e' || t.r(p) == 'E'))) return false;
  size_t q = p + 1;
  if (plainText(t, q) && (t.r(q) == '+' || t.r(q) == '-')) q++;
  size_t digits = q;
  while (asciiDigit(t, q)) q++;
  if (q == digits || !boundary(t, q)) return false;
  *end = q;
  return true;
}

// The number alternative at position i: t[i] is kept (not "$"), then a word
// boundary and a number, every rune of it plain text; with start set, the
// number begins at i itself, the very start of the text. Sets *end past it.
template <typename T>
bool matchNumber(const T& t, size_t i, size_t* end, bool start = false) {
  size_t n = t.size();
  size_t k = start ? i : i + 1;
  if ((!start && t.r(i) == '$') || k >= n || !boundary(t, k) || !plainText(t, k)) return false;
  if (matchSQLNumber(t, k, end)) return true;
  size_t a = k;
  while (a < n && t.digit(a) && plainText(t, a)) a++;
  if (plainText(t, a) && t.r(a) == '.') {
    size_t b = a + 1;
    while (b < n && t.digit(b) && plainText(t, b)) b++;
    // Greedy runs give up nothing: a shorter run of digits ends between two
    // word characters, where no boundary is.
    if (b > a + 1 && boundary(t, b)) {
      *end = b;
      return true;
    }
  }
  if (a > k && boundary(t, a)) {
    *end = a;
    return true;
  }
  return false;
}

// Every marked string becomes "?", and every number after some character other
// than "$". Names and the rest stay. Linear in the length of text.
template <typename T>
std::string replaceMarkedValues(const Marked& m, const T& t) {
  size_t n = t.size();
  std::string out;
  bool replaced = false;
  size_t copied = 0;  // runes before this position are in out
  // Once something is replaced, invalid bytes come out as U+FFFD.
  auto copyUpTo = [&](size_t p) {
    if (t.valid) {
      out.append(m.s, t.off(copied), t.off(p) - t.off(copied));
      copied = p;
      return;
    }
    for (; copied < p; copied++) text::AppendRune(out, t.r(copied));
  };
  auto replace = [&](size_t from, size_t to) {
    if (!replaced) out.reserve(m.s.size());
    replaced = true;
    copyUpTo(from);
    out += kSingleReplacement;
    copied = to;
  };
  for (size_t i = 0; i < n;) {
    ++*t.work;
    if (t.mark(i) == kStringOpen) {
      size_t j = i + 1;
      while (j < n && t.mark(j) == kStringRest) j++;
      replace(i, j);
      i = j;
      continue;
    }
    size_t end;
    // A number at the very start has no character before it, and is a value too.
    if (i == 0 && matchNumber(t, i, &end, true)) {
      replace(0, end);
      i = end;
      continue;
    }
    if (matchNumber(t, i, &end)) {
      replace(i + 1, end);
      i = end;
      continue;
    }
    i++;
  }
  if (!replaced) return m.s;
  copyUpTo(n);
  return out;
}

std::string replaceMarkedValues(const Marked& m, size_t* work) {
  bool ascii = std::all_of(m.s.begin(), m.s.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return replaceMarkedValues(m, AsciiRunes{m.s, m.marks, work});
  return replaceMarkedValues(m, Runes(m.s, m.marks, work));
}

bool isURLRunEnd(char c) { return isBlankByte(c) || c == '\v'; }

// URLs inside free text: the user information of every "//...@" (up to the
// last "@" before the next blank, whatever it holds) becomes "?:?" or "?", and
// after it every query value becomes "?". A text that begins with a path is a
// request target that the URL route refused (a bad escape, a control byte):
// its first run loses its query values too. The text is scanned once, in runs
// cut at white space (a control byte inside a URL does not end it).
std::string maskURLs(std::string_view s) {
  const bool target = s.starts_with("/") && !s.starts_with("/*");
  if (!target && s.find("//") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (isURLRunEnd(s[i])) {
      out += s[i++];
      continue;
    }
    size_t runEnd = i;
    while (runEnd < s.size() && !isURLRunEnd(s[runEnd])) runEnd++;
    std::string_view run = s.substr(i, runEnd - i);
    const size_t slashes = run.find("//");
    // The target's query, when it comes before any "//", runs from its "?".
    const bool path = target && i == 0 && run.find('?') < slashes;
    if (slashes == std::string_view::npos && !path) {
      out += run;
      i = runEnd;
      continue;
    }
    const size_t authority = path ? 0 : slashes + 2;
    std::string masked(run.substr(0, authority));
    std::string_view rest = run.substr(authority);
    if (size_t at = rest.rfind('@'); !path && at != std::string_view::npos) {
      masked += rest.substr(0, at).find(':') != std::string_view::npos ? "?:?" : "?";
      rest = rest.substr(at);
    }
    size_t q = rest.find('?');
    if (q == std::string_view::npos) {
      masked += rest;
    } else {
      masked += rest.substr(0, q + 1);
      // Each "=" starts a value that runs to the next "&" or ";".
      bool inValue = false;
      for (char c : rest.substr(q + 1)) {
        if (c == '&' || c == ';') {
          inValue = false;
          masked += c;
        } else if (inValue) {
          continue;
        } else if (c == '=') {
          inValue = true;
          masked += "=?";
        } else {
          masked += c;
        }
      }
    }
    out += masked;
    i = runEnd;
  }
  return out;
}

}  // namespace

std::string anonymizeValues(std::string_view text) {
  size_t work = 0;
  return anonymizeValues(text, &work);
}

std::string anonymizeValues(std::string_view text, size_t* work) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r') s += c;
  }
  s = maskURLs(s);
  *work += text.size();
  return replaceMarkedValues(collapseAndTrim(removeCommentsAndMark(s, work)), work);
}

}  // namespace korvane::graph
