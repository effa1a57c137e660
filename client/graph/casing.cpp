// Copyright korvane authors.

#include "client/graph/casing.h"

#include <utf8proc.h>

#include "base/text.h"

namespace korvane::graph {

namespace {

bool isAsciiWordChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
}

// Unicode White_Space outside ASCII.
bool isNonAsciiSpace(char32_t r) {
  switch (r) {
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

// Word start: after an ASCII non-word character or a non-ASCII space.
bool isSeparator(char32_t r) {
  if (r < 0x80) return !isAsciiWordChar(r);
  return isNonAsciiSpace(r);
}

// Maps each UTF-8 character; a byte that is not part of one is no letter and
// passes through as it is (a Latin-1 class name keeps its bytes, so it still
// names the class its calls name). map sees it as U+FFFD, which is no separator.
template <typename Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    char32_t r = text::DecodeRune(s, i, &len);
    char32_t mapped = map(r);
    if (r == 0xFFFD && len == 1) {
      out.push_back(s[i]);
    } else {
      text::AppendRune(out, mapped);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string unicodeLower(std::string_view s) {
  return mapRunes(s, [](char32_t r) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  });
}

std::string titleCase(std::string_view s) {
  bool ascii = true;
  for (unsigned char ch : s) ascii &= ch < 0x80;
  if (ascii) {
    std::string out(s);
    bool start = true;
    for (char& ch : out) {
      if (start && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      start = isSeparator(static_cast<unsigned char>(ch));
    }
    return out;
  }
  char32_t prev = ' ';
  return mapRunes(s, [&prev](char32_t r) {
    char32_t mapped =
        isSeparator(prev)
            ? static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(r)))
            : r;
    prev = r;
    return mapped;
  });
}

}  // namespace korvane::graph
