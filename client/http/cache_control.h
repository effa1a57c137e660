// Copyright korvane authors.
//
// CacheControl: the directives of a Cache-Control header (lower-cased name to
// value text), and extractMaxAge, which turns the service's max-age into the
// refresh delay of keys and spec (capped at 24 hours). Plain values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "client/http/message.h"

namespace korvane::http {

class CacheControl {
 public:
  std::map<std::string, std::string> directives;

  bool Public() const { return has("public"); }
  bool NoStore() const { return has("no-store"); }
  bool NoTransform() const { return has("no-transform"); }
  bool OnlyIfCached() const { return has("only-if-cached"); }
  bool MustRevalidate() const { return has("must-revalidate"); }
  bool ProxyRevalidate() const { return has("proxy-revalidate"); }
  std::pair<bool, std::string> Private() const { return valued("private"); }
  std::pair<bool, std::string> NoCache() const { return valued("no-cache"); }
  Duration MaxAge() const { return timedDirective("max-age"); }
  Duration MinFresh() const { return timedDirective("min-fresh"); }
  // Absent: -1ns; without value: the largest span; n: n seconds; else -1ns.
  Duration MaxStale() const;
  // n seconds for a decimal integer value; -1ns when absent or not an integer.
  Duration timedDirective(const std::string& name) const;

 private:
  bool has(const std::string& name) const { return directives.count(name) != 0; }
  std::pair<bool, std::string> valued(const std::string& name) const;
};

CacheControl ParseHTTPCacheControl(std::string_view text);

// The max-age of the answer's Cache-Control: 0 when absent or unreadable, at most 24 hours.
Duration extractMaxAge(const Headers& headers);

}  // namespace korvane::http
