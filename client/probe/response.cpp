// Copyright korvane authors.

#include "client/probe/response.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/urlquery.h"
#include "client/probe/protocol.h"

namespace korvane::probe {
namespace {

// Appends only the flags that are set, always in the order yml, composer_lock, first_sample, each
// led by "&" so it can follow the continue part directly; with all three set it yields
// "&korvane_yml=true&composer_lock=true&first_sample=true".
std::string flags(const responseContinue& r) {
  std::string out;
  if (r.FeatureYml) out += "&korvane_yml=true";
  if (r.FeatureComposerLock) out += "&composer_lock=true";
  if (r.FirstSample) out += "&first_sample=true";
  return out;
}

}  // namespace

std::string responseContinue::String() const {
  // A reply that does not continue leaves out progress and wait, so FirstSample alone gives
  // "continue=false&first_sample=true\n".
  if (!Continue) return "continue=false" + flags(*this) + "\n";
  // Wait is cut to whole milliseconds, not rounded: 1500ms plus 999us is written as wait=1500.
  auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Wait).count();
  return fmt::format("continue=true&progress={}&wait={}{}\n", Progress, wait_ms, flags(*this));
}

std::string responseError::String() const {
  // lineSafe keeps a peer-given newline in the message from starting a new header line. A nested
  // ClientResponse follows on a second line, and its own trailing newline ends the reply.
  return fmt::format("{} {}\n{}", Code, lineSafe(Message),
                     ClientResponse ? "Korvane-Response: " + ClientResponse->String() : "");
}

Result<std::shared_ptr<const Response>> NewResponse(std::string_view raw) {
  // Surrounding blanks and a trailing "\r\n" are trimmed first, so "Korvane-Error: " is read as
  // "Korvane-Error:".
  std::string line(text::TrimSpace(raw));
  if (!text::HasPrefix(line, "Korvane-")) {
    return Error("Unable to guess protocol version: " + line);
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return Error("Malformed header: " + line);
  // The command is what lies between the 8-character "Korvane-" prefix and the first colon, such
  // as "Response".
  std::string command = line.substr(8, colon - 8);
  // The value starts after the colon and the blank that follows it.
  if (colon + 2 > line.size() && (command == "Error" || command == "Response")) {
    return Error("Malformed header: " + line);
  }
  std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";

  if (command == "Error") {
    // The code is the text before the first blank and the message is everything after it, so "208"
    // alone is refused. The code is read into 64 bits, which keeps 4294967504 whole.
    size_t blank = value.find(' ');
    if (blank == std::string::npos) return Error("Malformed header: " + line);
    auto code = text::ParseInt(value.substr(0, blank));
    if (!code.ok()) {
      return Error(fmt::format("Unable to parse error code: {} {}", line, code.status().message()));
    }
    return std::shared_ptr<const Response>(
        std::make_shared<responseError>(*code, value.substr(blank + 1)));
  }
  if (command == "Response") {
    urlquery::Values q;
    Status st = urlquery::ParseQuery(value, &q);
    if (!st.ok()) {
      return Error(fmt::format("Unable to parse response header: {} {}", line, st.message()));
    }
    // A missing continue key yields an empty string, which ParseBool refuses.
    auto cont = text::ParseBool(urlquery::FirstValue(q, "continue"));
    if (!cont.ok()) {
      return Error(fmt::format("Unable to parse boolean value in response header: {} {}", line,
                               cont.status().message()));
    }
    auto r = std::make_shared<responseContinue>();
    r->Continue = *cont;
    // Progress is read only when continuing. Wait and the feature flags are never read back, so
    // they keep their defaults.
    if (r->Continue) {
      auto progress = text::ParseInt(urlquery::FirstValue(q, "progress"));
      if (!progress.ok()) {
        return Error(fmt::format("Unable to parse integer value in response header: {} {}", line,
                                 progress.status().message()));
      }
      r->Progress = *progress;
    }
    // Even continue=false comes back as a responseContinue; this reader never builds a
    // responseAborted.
    return std::shared_ptr<const Response>(std::move(r));
  }
  return Error("Unknown response command");
}

}  // namespace korvane::probe
