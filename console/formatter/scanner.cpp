// Copyright korvane authors.

#include "console/formatter/scanner.h"

#include <cstring>

namespace korvane::formatter {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool NextTag(std::string_view s, size_t from, TagMatch* m) {
  const size_t n = s.size();
  size_t i = from;
  while (i < n) {
    const void* p = std::memchr(s.data() + i, '<', n - i);
    if (p == nullptr) return false;
    i = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    size_t j = i + 1;
    if (j < n && s[j] == '/') j++;
    if (j < n && s[j] == '>') {
      *m = {i, j + 1};
      return true;
    }
    if (j < n && isAsciiLetter(s[j])) {
      size_t k = j + 1;
      while (k < n && s[k] != '<' && s[k] != '>') k++;
      if (k < n && s[k] == '>') {
        *m = {i, k + 1};
        return true;
      }
      // The name ran into another "<" (or the end): no tag starts here, but
      // one may start at that "<".
      i = k;
      continue;
    }
    i++;
  }
  return false;
}

std::vector<std::pair<std::string_view, std::string_view>> FindStylePairs(std::string_view s) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  const size_t n = s.size();
  size_t p = 0;
  while (p < n) {
    size_t q = s.find('=', p);
    if (q == std::string_view::npos) break;
    if (q == p) {  // empty key
      p++;
      continue;
    }
    size_t r = s.find(';', q + 1);
    if (r == std::string_view::npos) r = n;
    if (r == q + 1) {  // empty value: no start before q+1 can match
      p = q + 1;
      continue;
    }
    out.emplace_back(s.substr(p, q - p), s.substr(q + 1, r - q - 1));
    p = r < n ? r + 1 : n;
  }
  return out;
}

}  // namespace korvane::formatter
