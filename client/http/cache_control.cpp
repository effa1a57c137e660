// Copyright korvane authors.
#include "client/http/cache_control.h"

#include <re2/re2.h>

#include <limits>

#include "base/text.h"

namespace korvane::http {
namespace {

// Seconds to a span, saturating where nanoseconds would overflow.
Duration seconds(int64_t n) {
  // kMax is the largest whole-second count whose nanoseconds fit in int64_t (9223372036), so for
  // example n = 10^10 becomes Duration::max() instead of wrapping.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000;
  if (n > kMax) return Duration::max();
  if (n < -kMax) return Duration::min();
  return std::chrono::seconds(n);
}

}  // namespace

// Tells a directive that is present without a value ({true, ""}) from an absent one ({false, ""});
// the value text comes back as parsed, quotes included.
std::pair<bool, std::string> CacheControl::valued(const std::string& name) const {
  auto it = directives.find(name);
  if (it == directives.end()) return {false, ""};
  return {true, it->second};
}

Duration CacheControl::timedDirective(const std::string& name) const {
  auto it = directives.find(name);
  if (it == directives.end()) return Duration(-1);
  auto n = text::ParseInt(it->second, 10, 64);
  if (!n.ok()) return Duration(-1);
  return seconds(*n);
}

Duration CacheControl::MaxStale() const {
  auto it = directives.find("max-stale");
  if (it == directives.end()) return Duration(-1);
  // Only max-stale reads a bare name as unbounded; a malformed value still gives -1ns.
  if (it->second.empty()) return Duration::max();
  auto n = text::ParseInt(it->second, 10, 64);
  if (!n.ok()) return Duration(-1);
  return seconds(*n);
}

CacheControl ParseHTTPCacheControl(std::string_view text) {
  // A directive is a letter, then letters, '_' or '-', optional blanks, and an optional '=' with a
  // quoted string or a token; FindAndConsume skips the text between matches, such as commas and
  // semicolons.
  static const RE2 re(R"re(([a-zA-Z][a-zA-Z_-]*\s*(?:=(?:"[^"]*"|[^ \t",;]+))?))re");
  CacheControl cc;
  re2::StringPiece input(text.data(), text.size());
  std::string match;
  while (RE2::FindAndConsume(&input, re, &match)) {
    const size_t eq = match.find('=');
    std::string name, value;
    if (eq != std::string::npos) {
      name = match.substr(0, eq);
      // Only the value is trimmed, so blanks before '=' stay in the name: "max-age =60" is stored
      // under "max-age " and reads as absent.
      value = std::string(text::TrimSpace(std::string_view(match).substr(eq + 1)));
    } else {
      name = match;
    }
    cc.directives[text::ToLower(name)] = value;
  }
  return cc;
}

Duration extractMaxAge(const Headers& headers) {
  const std::string* h = headers.Find("Cache-Control");
  if (h == nullptr || h->empty()) return Duration(0);
  const CacheControl cc = ParseHTTPCacheControl(*h);
  auto it = cc.directives.find("max-age");
  if (it == cc.directives.end()) return Duration(0);
  auto n = text::ParseInt(it->second, 10, 64);
  if (!n.ok()) return Duration(0);
  // The cap comes before seconds(), so any value of a day or more gives exactly 24 hours, while a
  // negative value passes through: -5 gives -5s.
  if (*n >= 86400) return std::chrono::hours(24);
  return seconds(*n);
}

}  // namespace korvane::http
