// Copyright korvane authors.

#include "base/urlquery.h"

#include "base/text.h"

namespace korvane::urlquery {
namespace {

// Returns the value of a hex digit in either case, or -1 for any other byte, which callers test
// for.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Letters, digits and - _ . ~ pass through QueryEscape unchanged; every other byte except the
// space is escaped.
bool keepAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

// '+' becomes a space and %XY becomes the byte 16*X+Y, so "%41" gives 65, 'A'. Bytes are copied as
// they come, so the result need not be valid UTF-8.
Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Fails when fewer than two bytes follow the '%' or when either one is not hex. The message
      // quotes at most three bytes starting at the '%', and fewer at the end of the input.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Status(StatusCode::kInvalidArgument, "invalid URL escape " + text::Quote(bad));
      }
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      // Skips the two hex digits; the loop's own increment moves past the '%'.
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A space becomes '+', matching QueryUnescape, and any other escaped byte becomes %XY in
// uppercase. For example, '/' (47) gives 47>>4 = 2 and 47&15 = 15, so "%2F".
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keepAsIs(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Pairs are split on either '&' or ';'. Empty pairs are skipped, and a pair without '=' gets an
// empty value. A bad escape drops only its own pair: parsing goes on, and the first such error is
// returned while out still holds the good pairs.
template <typename Keep>
Status parse(std::string_view query, Values* out, Keep keep) {
  Status first;
  while (!query.empty()) {
    std::string_view pair = query;
    size_t sep = pair.find_first_of("&;");
    if (sep != std::string_view::npos) {
      pair = query.substr(0, sep);
      query.remove_prefix(sep + 1);
    } else {
      query = {};
    }
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    if (!k.ok()) {
      if (first.ok()) first = k.status();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v.ok()) {
      if (first.ok()) first = v.status();
      continue;
    }
    // keep sees the decoded key and whatever out holds so far.
    if (keep(*k, *out)) (*out)[*k].push_back(std::move(*v));
  }
  return first;
}

}  // namespace

Status ParseQuery(std::string_view query, Values* out) {
  return parse(query, out, [](const std::string&, const Values&) { return true; });
}

Status ParseFirstValues(std::string_view query, bool (*keep)(std::string_view key), Values* out) {
  return parse(query, out, [keep](const std::string& k, const Values& got) {
    // count(k) == 0 keeps only the first value of each key, and it also drops a key already
    // present in out before the call.
    return keep(k) && got.count(k) == 0;
  });
}

// Writes one k=v pair per value, joined by '&', in the map's iteration order; a key with no values
// adds nothing.
std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string FirstValue(const Values& values, const std::string& key) {
  auto it = values.find(key);
  // A missing key, an empty list and an empty first value all give "".
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace korvane::urlquery
