// Copyright korvane authors.

#include "src/trace/message.h"

#include <strings.h>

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

namespace {

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && FromHex(text[i + 1]) >= 0 &&
               FromHex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(FromHex(text[i + 1]) * 16 + FromHex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> ParseFormQuery(std::string_view text) {
  std::map<std::string, std::string> pairs;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = UrlDecode(pair.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : UrlDecode(pair.substr(eq + 1));
      if (!key.empty()) pairs[key] = value;
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace korvane::ext
