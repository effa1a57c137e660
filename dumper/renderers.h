// Copyright korvane authors.
//
// Built-in custom renderers of the dumper, and the values they render: points
// in time, IP addresses and HTTP requests and responses. Credential headers
// (Authorization, Cookie, tokens, signed queries) are masked: a dump may end
// up in a log line. Values are plain data; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "dumper/dumper.h"

namespace korvane::dumper {

using Headers = std::map<std::string, std::vector<std::string>>;

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::string proto = "HTTP/1.1";
  int64_t contentLength = 0;
  Headers headers;
  std::optional<std::string> body;  // nullopt: no body
  Status bodyError;                 // reading the body failed
};

struct HttpResponse {
  std::string status = "200 OK";
  int64_t statusCode = 200;
  std::string proto = "HTTP/1.1";
  std::vector<std::string> transferEncoding;
  int64_t contentLength = 0;
  Headers headers;
  std::optional<std::string> body;
  Status bodyError;
};

// utc: shown in UTC; otherwise in the local time zone.
Value TimeValue(WallTime t, bool utc = false);
Value IPValue(std::string text);
Value HttpRequestValue(HttpRequest r);
Value HttpResponseValue(HttpResponse r);

// Whether a Content-Type value (exactly as sent) is text that may be shown.
bool isContentTypeTextSafe(std::string_view contentType);
// Whether a header's value is masked in dumps.
bool isCredentialHeader(std::string_view name);

void registerBuiltinRenderers(std::map<std::string, DumpFunc>& registry);

}  // namespace korvane::dumper
