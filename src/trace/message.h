// Copyright korvane authors.
//
// Plain pieces of the trace gate and the trace message, kept apart from the
// engine so they can be tested alone: the sampling decision, the request URI
// rule for a REQUEST_URI value, the check of incoming trace ids, the encoding
// that keeps request data inside one line, and a form-encoded query parser.
// Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace korvane::ext {

// Draws are uniform integers from 1 to 100000 (0 when the draw failed).
inline constexpr int64_t kSampleDrawMax = 100000;

// Whether a draw selects a request at rate: 100000 x rate >= draw. A rate of 0
// or below never selects (not even after a failed draw); above 1 always does.
bool SampleSelects(double rate, int64_t draw);

// The URI of a REQUEST_URI value: after "http://" or "https://" (any case) the
// rest (host, path and query); any other value as it is.
std::string_view UriFromRequestUri(std::string_view request_uri);

// True for an incoming trace or span id: 1 to 64 ASCII letters and digits.
bool ValidTraceId(std::string_view id);

// A value as one line of the trace message holds it: CR, LF and NUL
// percent-encoded (%0D, %0A, %00), every other byte as it is.
std::string EncodeLineValue(std::string_view value);
// Appends EncodeLineValue(value) to *out.
void AppendLineValue(std::string_view value, std::string *out);

// The pairs of a form-encoded query ("&" between pairs, "+" a space, %XX a
// byte); a later key replaces an earlier one.
std::map<std::string, std::string> ParseFormQuery(std::string_view text);

}  // namespace korvane::ext
