// Copyright korvane authors.

#include "dumper/renderers.h"

#include <fmt/format.h>

#include <ctime>

#include "base/text.h"

namespace korvane::dumper {
namespace {

// Each type is created once on first call; returning the same object keeps the registry key and
// the type of values built below in step.
const TypePtr& timeType() {
  static const TypePtr t = NamedType(Kind::kStruct, "time", "Time");
  return t;
}
const TypePtr& ipType() {
  static const TypePtr t = NamedType(Kind::kSlice, "net", "IP");
  return t;
}
const TypePtr& requestType() {
  static const TypePtr t = NamedType(Kind::kStruct, "http", "Request");
  return t;
}
const TypePtr& responseType() {
  static const TypePtr t = NamedType(Kind::kStruct, "http", "Response");
  return t;
}

struct TimePayload {
  WallTime t;
  bool utc;
};

// Splits nanoseconds into whole seconds and a non-negative fraction: -1500000000 ns gives secs -1,
// frac -500000000, then frac 500000000, secs -2.
std::string formatTime(const TimePayload& p, int64_t* unixSeconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p.t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  *unixSeconds = secs;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (p.utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  // struct tm counts years from 1900 and months from 0, hence the +1900 and +1.
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Precision stops at microseconds; 120000 becomes "120000", then ".12" once trailing zeros are
  // trimmed, and a zero fraction writes nothing.
  int64_t micros = frac / 1000;
  if (micros != 0) {
    std::string digits = fmt::format("{:06}", micros);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const char* zone = p.utc ? "UTC" : tm.tm_zone;
  // tm_gmtoff is in seconds: 19800 gives 5 hours and 1800/60 = 30 minutes, so "+05:30"; a zero
  // offset prints "Z".
  long off = p.utc ? 0 : tm.tm_gmtoff;
  std::string offText = "Z";
  if (off != 0) {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    offText = fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  }
  out += fmt::format(" {} ({})", zone ? zone : "", offText);
  return out;
}

void dumpTime(State& s, const Value& v) {
  // The pointer form of any_cast returns null when the payload has another type, and then the
  // value prints as "<invalid>".
  const auto* p = std::any_cast<TimePayload>(&v.payload());
  if (p == nullptr) {
    (void)s.Write("<invalid>");
    return;
  }
  int64_t secs;
  std::string text = formatTime(*p, &secs);
  // Added before the field so the "@seconds" comment attaches to the date line.
  s.AddComment(fmt::format("@{}", secs));
  s.DumpStructField("date", Value::String(text));
}

void dumpIP(State& s, const Value& v) {
  const auto* ip = std::any_cast<std::string>(&v.payload());
  if (ip == nullptr) {
    (void)s.Write("<invalid>");
    return;
  }
  s.DumpString(*ip);
}

void dumpHttpHeaders(State& s, const Headers& headers) {
  s.Pad();
  (void)s.Write("Headers: {\n");
  s.DepthDown();
  for (const auto& [name, values] : headers) {  // std::map: ascending byte order
    for (const auto& value : values) {
      s.Pad();
      s.DumpString(name);
      (void)s.Write(": ");
      // Masking depends on the header name only; each value of a repeated header is written on its
      // own line.
      s.Dump(Value::String(isCredentialHeader(name) ? "***" : value));
      (void)s.Write(",\n");
    }
  }
  s.DepthUp();
  s.Pad();
  (void)s.Write("},\n");
}

// Matches names case-insensitively and skips names with no values; with no match it returns an
// empty string, which is not text-safe, so the body shows as "<BINARY>".
std::string firstHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (text::EqualFold(k, name) && !v.empty()) return v.front();
  }
  return {};
}

Value stringList(const std::vector<std::string>& l) {
  // An empty list becomes a nil slice, so it prints as nil rather than as an empty literal.
  if (l.empty()) return Value::NilSlice(BasicType(Kind::kString));
  std::vector<Value> elems;
  for (const auto& e : l) elems.push_back(Value::String(e));
  return Value::Slice(BasicType(Kind::kString), std::move(elems));
}

void dumpRequest(State& s, const Value& v) {
  const auto* rp = std::any_cast<HttpRequest>(&v.payload());
  if (rp == nullptr) {
    (void)s.Write("<invalid>");
    return;
  }
  const auto& r = *rp;
  s.DumpStructField("URL", Value::String(r.url));
  s.DumpStructField("Method", Value::String(r.method));
  s.DumpStructField("Proto", Value::String(r.proto));
  s.DumpStructField("ContentLength", Value::Signed(Kind::kInt64, r.contentLength));
  dumpHttpHeaders(s, r.headers);
  // A zero length shows an empty body even when body holds text; when the read failed the field is
  // omitted, and a missing body prints "".
  if (r.contentLength == 0) {
    s.DumpStructField("Body", Value::String(""));
  } else if (isContentTypeTextSafe(firstHeader(r.headers, "Content-Type"))) {
    if (r.bodyError.ok()) s.DumpStructField("Body", Value::String(r.body.value_or("")));
  } else {
    s.DumpStructField("Body", Value::String("<BINARY>"));
  }
}

void dumpResponse(State& s, const Value& v) {
  const auto* rp = std::any_cast<HttpResponse>(&v.payload());
  if (rp == nullptr) {
    (void)s.Write("<invalid>");
    return;
  }
  const auto& r = *rp;
  s.DumpStructField("Status", Value::String(r.status));
  s.DumpStructField("StatusCode", Value::Int(r.statusCode));
  s.DumpStructField("Proto", Value::String(r.proto));
  s.DumpStructField("TransferEncoding", stringList(r.transferEncoding));
  s.DumpStructField("ContentLength", Value::Signed(Kind::kInt64, r.contentLength));
  dumpHttpHeaders(s, r.headers);
  // The streamed case is checked first, so a chunked response with length -1 never reaches the
  // body checks.
  if (!r.transferEncoding.empty() && r.transferEncoding.front() == "chunked" &&
      r.contentLength == -1) {
    s.AddComment("streamed");
    s.DumpStructField("Body", Value());
  } else if (r.contentLength == 0) {
    s.DumpStructField("Body", Value::String(""));
  } else if (isContentTypeTextSafe(firstHeader(r.headers, "Content-Type"))) {
    s.DumpStructField("Body", r.bodyError.ok() ? Value::String(r.body.value_or("")) : Value());
  } else {
    s.DumpStructField("Body", Value::String("<BINARY>"));
  }
}

}  // namespace

bool isContentTypeTextSafe(std::string_view ct) {
  // Compares the whole value, so parameters such as "; charset=utf-8" defeat both the suffix tests
  // and the exact matches.
  return text::HasPrefix(ct, "text/") || text::HasSuffix(ct, "/json") ||
         text::HasSuffix(ct, "/xml") || ct == "application/x-www-form-urlencoded" ||
         ct == "application/ld+json" || ct == "application/xhtml+xml";
}

bool isCredentialHeader(std::string_view name) {
  // Lower-cases first, so exact names and substrings match in any case; "X-Api-Key" matches
  // through "api-key".
  std::string n = text::ToLower(name);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie" ||
      n == "x-korvane-query") {
    return true;
  }
  for (const char* part : {"token", "secret", "signature", "api-key", "apikey", "password"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

Value TimeValue(WallTime t, bool utc) { return Value::Opaque(timeType(), TimePayload{t, utc}); }
Value IPValue(std::string text) { return Value::Opaque(ipType(), std::move(text)); }
Value HttpRequestValue(HttpRequest r) { return Value::Opaque(requestType(), std::move(r)); }
Value HttpResponseValue(HttpResponse r) { return Value::Opaque(responseType(), std::move(r)); }

// Keys are the type texts, so these entries replace any renderer already stored under the same
// text.
void registerBuiltinRenderers(std::map<std::string, DumpFunc>& registry) {
  registry[timeType()->text] = dumpTime;
  registry[ipType()->text] = dumpIP;
  registry[requestType()->text] = dumpRequest;
  registry[responseType()->text] = dumpResponse;
}

}  // namespace korvane::dumper
