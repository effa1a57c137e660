// Copyright korvane authors.

#include "src/browser/snippet.h"

#include <cstdio>
#include <cstring>

#ifndef KVN_BROWSER_COLLECTOR
#define KVN_BROWSER_COLLECTOR "https://browser.korvane.example"
#endif

namespace korvane::ext {

std::string JsStringEscape(std::string_view value) {
  std::string out;
  // The extra 8 bytes leave room for a few escapes before the string regrows.
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); i++) {
    // Reading as unsigned char keeps bytes of 0x80 and above positive, so UTF-8 bytes other than
    // the two separators are copied as they are.
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 end a line in older JavaScript engines.
    if (c == 0xe2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(value[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(value[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    // '<' and '>' keep "</script>" and "<!--" from ending or bending the element.
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&' || c == '\'') {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string BrowserProbeSnippet(std::string_view browser_key, std::string_view collector) {
  // An existing window.KVNCFG is kept. At run time a collector set by the page replaces the
  // escaped default written here.
  std::string out = "window.KVNCFG=window.KVNCFG||{};window.KVNCFG.browser_key=\"";
  out += JsStringEscape(browser_key);
  out +=
      "\";(function(){var s=document.createElement('script');s.async=true;"
      "s.src=(window.KVNCFG.collector||\"";
  out += JsStringEscape(collector);
  out +=
      "\")+\"/probe.js\";var f=document.getElementsByTagName('script')[0];"
      "f.parentNode.insertBefore(s,f);})();";
  return out;
}

std::string BrowserProbeSnippet(std::string_view browser_key) {
  // KVN_BROWSER_COLLECTOR can be set by the build; the define above applies only when it is not.
  return BrowserProbeSnippet(browser_key, KVN_BROWSER_COLLECTOR);
}

size_t BrowserProbeInjectionPoint(const char* data, size_t length) {
  // The search, like a C string search, ends at a zero byte.
  const void* nul = memchr(data, 0, length);
  const std::string_view chunk(
      data, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data) : length);
  for (std::string_view marker : {"</title>", "</head>", "</body>"}) {
    size_t at = chunk.find(marker);
    // Markers are tried in priority order and the first one found wins. The result points just
    // past the marker, so the script follows it.
    if (at != std::string_view::npos) return at + marker.size();
  }
  return std::string_view::npos;
}

}  // namespace korvane::ext
