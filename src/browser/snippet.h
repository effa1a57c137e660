// Copyright korvane authors.
//
// The browser probe as text: the one-line script that loads the service's
// "/probe.js" with the configured browser key, and the search for the place in a
// page where it goes. Plain functions without shared state or engine headers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::ext {

// The script (without tags) for `browser_key`. The key is written as a JavaScript
// string literal that also stays inside its <script> element whatever it holds.
// `collector` is the collector base used when the page sets none.
std::string BrowserProbeSnippet(std::string_view browser_key, std::string_view collector);
// The same with the build's default collector address.
std::string BrowserProbeSnippet(std::string_view browser_key);

// The text of a double-quoted JavaScript string holding `value` (without quotes):
// quote, backslash, control characters, '<', '>', '&', '\'' and the two Unicode
// line separators are escaped.
std::string JsStringEscape(std::string_view value);

// The offset just past "</title>", or else "</head>", or else "</body>" in the
// chunk (searched in that order, case-sensitively, up to the first zero byte), or
// npos when none is there.
size_t BrowserProbeInjectionPoint(const char* data, size_t length);

}  // namespace korvane::ext
