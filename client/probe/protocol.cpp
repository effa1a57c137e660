// Copyright korvane authors.

#include "client/probe/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace korvane::probe {

// Only the first line decides, and it must match a format string whole; any other first line picks
// the profiler dialogue.
Result<std::string> DetectProtocol(const std::vector<std::string>& lines) {
  if (lines.empty()) return Error("invalid protocol, payload is empty");
  if (lines[0] == kApmFileFormat) return std::string(kProtocolApm);
  if (lines[0] == kApmProfileQueryFileFormat) return std::string(kProtocolApmRequestProfileQuery);
  return std::string(kProtocolProfiler);
}

int Progress(int64_t queued, int64_t total) {
  // The numerator is queued + 1, so 0 of 4 samples gives 25 and 2 of 4 gives 75; a total at or
  // below queued, a total of 0 included, returns 100 before any division.
  if (total <= queued) return 100;
  // volatile keeps the arithmetic in binary32 whatever the optimiser does.
  volatile float num = static_cast<float>(queued + 1);
  volatile float den = static_cast<float>(total);
  volatile float ratio = num / den;
  volatile float pct = ratio * 100.0f;
  float p = pct;
  // The negated test also catches NaN and negative input; for example queued = -5 with total 4
  // gives -100, which returns 0.
  if (!(p > 0)) return 0;
  if (p >= 100) return 100;
  return static_cast<int>(p);
}

int64_t KeysLifetime(std::chrono::system_clock::time_point fetched_at,
                     std::chrono::nanoseconds max_age, std::chrono::system_clock::time_point now) {
  // Example: keys fetched 10 s before now with a 60 s max_age leave 50 s and report 50; 49.2 s
  // left also reports 50.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(fetched_at - now) + max_age;
  if (left.count() <= 0) return 0;
  // Rounded up: the probe reads 0 as keys it must not keep, and the refresh is
  // timed for the very end of the period.
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

std::chrono::nanoseconds NextBackoffWait(std::chrono::nanoseconds current) {
  // Zero and negative waits both restart at 1 s.
  if (current.count() <= 0) return std::chrono::seconds(1);
  // Doubling anything above half of the int64 maximum would overflow, so such a wait stays at the
  // int64 maximum in nanoseconds.
  if (current.count() > std::numeric_limits<int64_t>::max() / 2) {
    return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  }
  return current * 2;
}

std::string lineSafe(std::string_view s) {
  // The explicit length 3 keeps NUL in the set, since a plain literal would end the view before
  // it. Input with none of the three bytes comes back unchanged, and "a\nb" becomes "a%0Ab".
  if (s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos)
    return std::string(s);
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '\0') {
      out += "%00";
    } else {
      out += c;
    }
  }
  return out;
}

std::string MaskPayloadLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  // Only the key's case and surrounding spaces are ignored. An auth line keeps its key as written
  // and loses its whole value.
  std::string key = text::ToLower(text::TrimSpace(line.substr(0, colon)));
  if (key == "korvane-auth") return std::string(line.substr(0, colon)) + ": ****";
  if (key != "korvane-query") return std::string(line);
  std::string out(line);
  size_t pos = 0;
  while ((pos = out.find("signature=", pos)) != std::string::npos) {
    // A match counts only at the start of the line or after '&', ' ' or ';', so "xsignature=" is
    // skipped.
    if (pos > 0 && out[pos - 1] != '&' && out[pos - 1] != ' ' && out[pos - 1] != ';') {
      pos += 10;
      continue;
    }
    size_t start = pos + 10;
    size_t end = out.find_first_of("&;", start);
    if (end == std::string::npos) end = out.size();
    // Example: "signature=abcdef12&x" becomes "signature=abcd****&x". A value shorter than 4 bytes
    // stays whole and gets "****" appended. pos then moves past the mask so it is never scanned
    // again.
    size_t keep = std::min<size_t>(4, end - start);
    out.replace(start + keep, end - start - keep, "****");
    pos = start + keep + 4;
  }
  return out;
}

std::string MaskReplyText(std::string_view text) {
  constexpr std::string_view kOpen = "Signature '";
  // Only the first quoted signature is masked, and only when "' is invalid" follows it; otherwise
  // the text comes back unchanged.
  size_t start = text.find(kOpen);
  if (start == std::string_view::npos) return std::string(text);
  start += kOpen.size();
  size_t end = text.find("' is invalid", start);
  if (end == std::string_view::npos) return std::string(text);
  size_t keep = std::min<size_t>(4, end - start);
  return std::string(text.substr(0, start + keep)) + "****" + std::string(text.substr(end));
}

Result<int64_t> SizeBlockSize(std::string_view line) {
  // The size is the second piece of the trimmed line split on ": ". A line without that separator
  // hands an empty string to ParseInt. Example: "Korvane-Yaml-Size: 120\n" gives 120.
  auto parts = text::Split(text::TrimSpace(line), ": ");
  auto n = text::ParseInt(parts.size() > 1 ? parts[1] : "");
  if (!n.ok()) return Error(n.status().message());
  if (*n < 0) return Error(fmt::format("invalid size {}", *n));
  // The unsigned cast comes only after the negative check, so no negative value can wrap to a huge
  // one and pass.
  if (static_cast<uint64_t>(*n) > kMaxProjectFileSize) {
    // Refused before anything is allocated or read.
    return Error(fmt::format("size {} exceeds the limit of {} bytes", *n, kMaxProjectFileSize));
  }
  return n;
}

}  // namespace korvane::probe
