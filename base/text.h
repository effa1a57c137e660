// Copyright korvane authors.
//
// Text helpers with the exact behaviours that log lines, flags and wire formats
// rely on: strict number parsing with fixed error texts, quoted forms (%q), the
// shortest float text, and the splitting and trimming rules of the system.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvane::text {

// Strict integer parsing: no blanks, optional sign (signed only), base 10 unless
// base is 0 (then 0x, 0o, 0b and leading-0 octal prefixes and "_" separators are
// accepted). bits limits the range (8, 16, 32 or 64). Error texts are
//   invalid number "<s>": invalid syntax
//   invalid number "<s>": value out of range   (code kOutOfRange)
// with <s> in the quoted form of Quote, cut as CutValue cuts (64 bytes):
//   invalid number "999…(700000 bytes)": value out of range
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
// Decimal or hexadecimal floating point, "inf"/"infinity"/"nan" in any case, with
// the same error texts.
Result<double> ParseFloat(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and their false twins; else
//   invalid boolean "<s>": invalid syntax
Result<bool> ParseBool(std::string_view s);

// The quoted form (%q): double quotes, \a \b \f \n \r \t \v escapes, \xNN for
// other control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printable
// code points; printable characters (also non-ASCII) stay.
std::string Quote(std::string_view s);
// A character literal in single quotes with the same rules; an invalid code point
// is written as U+FFFD.
std::string QuoteRune(int32_t r);
// Appends the body of a quoted form (no enclosing quotes) to out.
void AppendQuotedBody(std::string& out, std::string_view s, char quote);

// Text from outside made safe for a terminal: control characters other than
// the line end and tab become \r, \xNN or (C1 code points) \u00NN, so that
// no escape sequence in it reaches the screen; everything else stays.
std::string EscapeControls(std::string_view s);
// A value a peer chose (an id, a name, a line of its request), cut for a log
// line: past max bytes, its first max bytes (less the end of a UTF-8 sequence
// that would be split) and its whole length, "abc…(700000 bytes)"; a value
// within max bytes is returned as it is. kCutValue: an id or a name is known
// by its first 64 bytes (a UUID takes 36), and a line quoting three of them
// stays within a few hundred bytes. kCutText: a whole text that quotes such
// values among its own words (an answer, a reason), kept as long as before.
inline constexpr size_t kCutValue = 64;
inline constexpr size_t kCutText = 512;
std::string CutValue(std::string_view s, size_t max = kCutValue);
// How many of the first bytes of s CutValue keeps: max, less the start of a
// UTF-8 sequence that would be split; s.size() when s is within max.
size_t CutPoint(std::string_view s, size_t max);
// Whether a code point is printable: Unicode letters, marks, numbers,
// punctuation and symbols, and the ASCII space.
bool IsPrint(char32_t r);

// Shortest text that reads back to the same double, in the %v form: exponent
// form ("1e+06", "1.5e-07") when the decimal exponent is < -4 or >= 6, else
// plain ("100000", "0.0001"); "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);
// The same for a float: the shortest text that reads back to the same float.
std::string FormatFloat32(float v);
// The same with the exponent form only from 1e21 on (JSON's number form).
std::string FormatFloatJS(double v);

// Splits around every occurrence of sep. An empty s gives one empty element; an
// empty sep splits after each UTF-8 sequence.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits into at most n parts (n < 0: no limit, n == 0: none).
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Splits around runs of Unicode white space; never yields empty elements.
std::vector<std::string> Fields(std::string_view s);

// The text of a time span in hours, minutes and seconds: "0s", "1.5s",
// "1m0s", "24h0m0s", "-2h3m4.000000005s"; under a second in "ns", "µs", "ms".
std::string FormatDuration(int64_t nanos);

// The two ways the command lines have always read a time span. Both take an
// optional sign, "0", and runs of decimal numbers with a unit (ns, us, µs, ms,
// s, m, h): "1h2m3.5s", "-250ms". They differ only at the edges, and each
// program keeps its own so that no accepted input changes its value:
//   kConsole: "µs" only (U+00B5); the value is rounded to a nanosecond once, in
//     extended precision.
//   kAgent: also "μs" (U+03BC); the fraction is summed apart from the whole part
//     and the value passes through a double before rounding, so spans past 2^53
//     ns lose their last digits; a span that rounds up past the int64 range is
//     refused.
enum class DurationDialect { kConsole, kAgent };
// A time span in nanoseconds. Error texts are
//   invalid duration "<s>"
//   missing unit in duration "<s>"
//   unknown unit "<unit>" in duration "<s>" (each value cut as CutValue cuts it)
Result<int64_t> ParseDuration(std::string_view s, DurationDialect dialect);

std::string ToLower(std::string_view s);                 // ASCII only
std::string ToUpper(std::string_view s);                 // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets *len. An
// invalid or truncated sequence yields U+FFFD with *len = 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
void AppendRune(std::string& out, char32_t r);
// Number of code points (each invalid byte counts as one).
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);

}  // namespace korvane::text
