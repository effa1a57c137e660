// Copyright korvane authors.
//
// LineFormatter turns a Record into one line from a template with the
// placeholders %datetime%, %channel%, %channel_padded%, %level_name%,
// %level_name_padded%, %message%, %context% and %extra%. Inserted texts are not
// scanned again. A formatter may be shared by threads: its first-use defaults
// are filled in once; afterwards Format only reads it.
//
// TimeFormat notation: strftime-like, with %Y %m %d %H %M %S %%, plus %f (a
// fractional second of up to nine digits with its point, trailing zeros and the
// point dropped when zero) and %K ("Z" for a zero offset, else +hh:mm / -hh:mm).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "log/record.h"

namespace korvane::log {

inline constexpr const char* kSimpleFormat =
    "[%datetime%] %channel%.%level_name%: %message% %context% %extra%\n";
inline constexpr const char* kTimeRFC3339Nano = "%Y-%m-%dT%H:%M:%S%f%K";
inline constexpr const char* kTimeDayMonth = "%d/%m %H:%M:%S";

using ContextMarshallerFunc = std::function<std::string(const Value*)>;
using ExtraMarshallerFunc = std::function<std::string(const ExtraMap&)>;

class LineFormatter : public Formatter {
 public:
  LineFormatter() = default;
  LineFormatter(std::string lineFormat, std::string timeFormat = "")
      : LineFormat(std::move(lineFormat)), TimeFormat(std::move(timeFormat)) {}

  std::string LineFormat;
  std::string TimeFormat;                   // empty: RFC 3339 with nanoseconds
  ContextMarshallerFunc ContextMarshaller;  // none: MarshalString
  ExtraMarshallerFunc ExtraMarshaller;      // none: MarshalString of the map

  void Format(Record* record) override;

 private:
  std::once_flag once_;
  size_t channelPad_ = 8;  // N of %channel_padded%, fixed by the first record
};

std::shared_ptr<LineFormatter> NewSimpleLineFormatter();

// A text received from a peer, made safe to place in a log line: CR and LF
// become the escapes \r and \n, so that the peer cannot start a line of its own.
std::string PeerText(std::string_view text);

// Formats t (local time zone) in the notation above.
std::string FormatTime(WallTime t, std::string_view layout);
// The same in UTC.
std::string FormatTimeUTC(WallTime t, std::string_view layout);

}  // namespace korvane::log
