// Copyright korvane authors.
//
// One APM trace message as the agent reads it, and the trace batch body. A
// message is a list of "key: value" lines (keys lower-cased, values trimmed, a
// later line replacing an earlier one); "korvane-auth" holds the credentials
// apart; timespan values are anonymised as call lines (dropped when they are
// not call lines with costs), and the "uri" loses its query values and password.
// The body writes each trace as "file-format: KorvaneApm" and its lines,
// traces separated by "--------" lines. Request data can never forge a line
// there: query keys are re-escaped, and a CR or LF left in a key or value is
// written as a blank. Pure functions, thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvane::apm {

struct Trace {
  std::string credentials;                  // "id:token" or empty
  std::map<std::string, std::string> data;  // every line but file-format and korvane-auth
  std::vector<std::string> capabilities;    // "capabilities" split at ", "
  double sampleRate = 0;                    // validated "sample-rate"; 0 when not validated

  bool hasCapability(std::string_view name) const;
  // The value of key, or "".
  const std::string& get(const std::string& key) const;
  // Rough bytes held by this trace; for the memory figures.
  size_t footprint() const;
};

// "Invalid APM payload: <reason>".
Status newInvalidPayloadError(std::string_view reason);

// Parses the lines into *out (always filled) and checks it.
Status newTrace(const std::vector<std::string>& lines, Trace* out);

// Every query value replaced by "?" and keys sorted (re-escaped when the
// query decodes, as sent when it does not), and the password of an authority,
// with or without its scheme, masked; also in a URI that does not parse.
std::string anonymizeURI(std::string_view uri);
// A timespan value (end or start) anonymised as a call line; none when it is
// not a call line with its costs, since the anonymiser cannot read it: such a
// value is dropped rather than uploaded as sent.
std::optional<std::string> anonymizeTimespan(std::string_view value);

// Appends one trace's block of the batch body (without separator) to *out.
void AppendTraceBlock(const Trace& trace, std::string* out);
std::string RenderTraceBlock(const Trace& trace);

inline constexpr std::string_view kFileFormatLine = "file-format: KorvaneApm\n";
inline constexpr std::string_view kTraceSeparatorLine = "--------\n";

}  // namespace korvane::apm
