// Copyright korvane authors.

#include "src/trace/message.h"

#include <strings.h>

#include "src/query_text.h"

namespace korvane::ext {

bool SampleSelects(double rate, int64_t draw) {
  if (!(rate > 0)) return false;
  return static_cast<double>(kSampleDrawMax) * rate >= static_cast<double>(draw);
}

std::string_view UriFromRequestUri(std::string_view request_uri) {
  if (request_uri.size() >= 7 && strncasecmp(request_uri.data(), "http://", 7) == 0)
    return request_uri.substr(7);
  if (request_uri.size() >= 8 && strncasecmp(request_uri.data(), "https://", 8) == 0)
    return request_uri.substr(8);
  return request_uri;
}

bool ValidTraceId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

void AppendLineValue(std::string_view value, std::string *out) {
  for (char c : value) {
    switch (c) {
      case '\r':
        out->append("%0D");
        break;
      case '\n':
        out->append("%0A");
        break;
      case '\0':
        out->append("%00");
        break;
      default:
        out->push_back(c);
    }
  }
}

std::string EncodeLineValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendLineValue(value, &out);
  return out;
}

std::map<std::string, std::string> ParseFormQuery(std::string_view text) {
  std::map<std::string, std::string> pairs;
  ForEachQueryPair(text, [&pairs](std::string_view key, std::string_view value) {
    if (std::string name = UrlDecode(key); !name.empty()) pairs[name] = UrlDecode(value);
    return true;
  });
  return pairs;
}

}  // namespace korvane::ext
