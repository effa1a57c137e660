// Copyright korvane authors.
#include "client/apm/trace.h"

#include <cmath>

#include "base/text.h"
#include "client/graph/anonymizer.h"
#include "client/graph/url.h"

namespace korvane::apm {
namespace {

const std::string kEmpty;

// The call lines of a timespan: its end, and its start (which the extension
// sends as costs alone, but a malformed probe could fill like an end).
bool isTimespanLine(std::string_view key) {
  return text::HasPrefix(key, "timespan-") &&
         (text::HasSuffix(key, "-end") || text::HasSuffix(key, "-start"));
}

// "-12", "7", "0.5": a cost as a probe writes it.
bool isCost(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "1" : s.substr(dot + 1);
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(whole) && digits(fraction);
}

// The usual decimal notation only: the platform parser also reads hexadecimal
// floats, which no probe writes.
Result<double> parseDecimalFloat(std::string_view s) {
  if (s.find_first_of("xX") != std::string_view::npos) return Error("not a decimal float");
  return text::ParseFloat(s);
}

// A decoded query key is written back with control characters and "%"
// percent-encoded: a key that decoded to a line feed must not start a new line
// (or a forged trace) in the line-based batch body.
void appendEscapedKey(std::string& out, std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// Appends s with CR, LF and NUL written as blanks, so that no value can end
// its line early.
void appendLineSafe(std::string& out, std::string_view s) {
  bool clean = true;
  for (char c : s) clean &= !(c == '\r' || c == '\n' || c == '\0');
  if (clean) {
    out += s;
    return;
  }
  for (char c : s) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

// Where the authority of a trace's URI begins: after "scheme://" or a leading
// "//"; at the start of a URI that begins neither so nor with "/" (an absolute
// request target whose "http://" or "https://" the extension stripped); npos
// for a path.
size_t authorityStart(std::string_view uri) {
  if (uri.starts_with("//")) return 2;
  const size_t colon = uri.find(':');
  if (colon != std::string_view::npos && uri.substr(colon + 1, 2) == "//") {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const std::string_view scheme = uri.substr(0, colon);
    bool valid = !scheme.empty() && letter(scheme[0]);
    for (char c : scheme)
      valid &= letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (valid) return colon + 3;
  }
  return uri.starts_with("/") ? std::string_view::npos : 0;
}

// The password of the authority at start, if any, replaced as written, so
// that it goes also from a URI that does not parse. The user name stays.
std::string maskPassword(std::string_view uri, size_t start) {
  std::string out(uri);
  if (start == std::string_view::npos) return out;
  const std::string_view authority = uri.substr(start, uri.find_first_of("/?#", start) - start);
  const size_t at = authority.rfind('@');
  const size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon > at) return out;
  out.replace(start + colon + 1, at - colon - 1, "xxxxx");
  return out;
}

// Every value of a query written "?", keys sorted: decoded (and re-escaped)
// when the whole query decodes, as sent when it does not.
std::string anonymizeQuery(std::string_view query) {
  auto decoded = graph::ParseQuery(query);
  const graph::QueryValues keys = decoded.ok() ? std::move(*decoded) : graph::RawQueryKeys(query);
  std::string q;
  for (const auto& [key, list] : keys) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!q.empty()) q += '&';
      if (decoded.ok()) {
        appendEscapedKey(q, key);
      } else {
        q += key;
      }
      q += "=?";
    }
  }
  return q;
}

}  // namespace

bool Trace::hasCapability(std::string_view name) const {
  for (const auto& c : capabilities) {
    if (c == name) return true;
  }
  return false;
}

const std::string& Trace::get(const std::string& key) const {
  auto it = data.find(key);
  return it == data.end() ? kEmpty : it->second;
}

size_t Trace::footprint() const {
  // Map nodes cost about 4 pointers and 2 string headers beyond the text.
  size_t n = sizeof(Trace) + credentials.size();
  for (const auto& [k, v] : data) n += 32 + 2 * sizeof(std::string) + k.capacity() + v.capacity();
  for (const auto& c : capabilities) n += sizeof(std::string) + c.capacity();
  return n;
}

Status newInvalidPayloadError(std::string_view reason) {
  return Status(StatusCode::kInvalidArgument, "Invalid APM payload: " + std::string(reason));
}

Status newTrace(const std::vector<std::string>& lines, Trace* out) {
  Trace& t = *out;
  t = Trace{};
  for (const auto& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = text::ToLower(std::string_view(line).substr(0, colon));
    std::string_view value = text::TrimSpace(std::string_view(line).substr(colon + 1));
    if (key == "file-format") continue;
    if (key == "korvane-auth") {
      t.credentials = std::string(value);
      continue;
    }
    if (!isTimespanLine(key)) {
      t.data.insert_or_assign(std::move(key), std::string(value));
      continue;
    }
    // It replaces an earlier line of its key even when it is dropped.
    if (auto v = anonymizeTimespan(value)) {
      t.data.insert_or_assign(std::move(key), std::move(*v));
    } else {
      t.data.erase(key);
    }
  }
  if (auto it = t.data.find("capabilities"); it != t.data.end())
    t.capabilities = text::Split(it->second, ", ");
  if (t.hasCapability("noop")) return Status::OK();

  if (auto it = t.data.find("uri"); it != t.data.end()) it->second = anonymizeURI(it->second);

  auto ts = t.data.find("timestamp");
  if (ts == t.data.end() || ts->second.empty())
    return newInvalidPayloadError("'timestamp' is required");
  if (auto v = parseDecimalFloat(ts->second); !v.ok() || *v < 0) {
    return newInvalidPayloadError("'timestamp' must contains a positive int");
  }
  auto sr = t.data.find("sample-rate");
  if (sr == t.data.end()) return newInvalidPayloadError("'sample-rate' is required");
  auto rate = parseDecimalFloat(sr->second);
  if (!rate.ok() || *rate < 0 || *rate > 1) {
    return newInvalidPayloadError("'sample-rate' must contains a valid sample-rate");
  }
  t.sampleRate = *rate;
  return Status::OK();
}

std::string anonymizeURI(std::string_view uri) {
  const size_t authority = authorityStart(uri);
  std::string out = maskPassword(uri, authority);
  // Without its "http://" (which the extension strips) the authority would
  // read as a scheme and an opaque part: it is read as the authority it was.
  const bool stripped = authority == 0;
  if (auto u = graph::ParseURL(stripped ? "//" + out : out); u.ok()) {
    if (u->RawQuery.empty()) return out;
    u->RawQuery = anonymizeQuery(u->RawQuery);
    out = u->String();
    return stripped ? out.substr(2) : out;
  }
  // A URI that does not parse (a bad escape in its path, say) loses its query
  // values all the same: the query is what follows the first "?".
  if (size_t q = out.find('?'); q != std::string::npos)
    out.replace(q + 1, std::string::npos, anonymizeQuery(std::string_view(out).substr(q + 1)));
  return out;
}

std::optional<std::string> anonymizeTimespan(std::string_view value) {
  // Only a call line with its costs is anonymised whole: without "//", or with
  // other text after the last one (as in "https://user:password@host"), the
  // values would go out as they came.
  const size_t slashes = value.rfind("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  for (std::string_view costs = value.substr(slashes + 2);;) {
    const size_t blank = costs.find(' ');
    if (!isCost(costs.substr(0, blank))) return std::nullopt;
    if (blank == std::string_view::npos) break;
    costs.remove_prefix(blank + 1);
  }
  auto r = graph::AnonymizeEdge(value);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

std::string RenderTraceBlock(const Trace& trace) {
  size_t n = kFileFormatLine.size();
  for (const auto& [k, v] : trace.data) n += k.size() + v.size() + 3;
  std::string out;
  out.reserve(n);
  AppendTraceBlock(trace, &out);
  return out;
}

void AppendTraceBlock(const Trace& trace, std::string* out) {
  out->append(kFileFormatLine);
  for (const auto& [k, v] : trace.data) {
    appendLineSafe(*out, k);
    out->append(": ");
    appendLineSafe(*out, v);
    out->push_back('\n');
  }
}

}  // namespace korvane::apm
