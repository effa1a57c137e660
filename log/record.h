// Copyright korvane authors.
//
// Severity, Record and the small interfaces that handlers are made of; a
// handler's sink is an io::WriteCloser.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/io.h"
#include "base/status.h"
#include "log/kv.h"

namespace korvane::log {

// Lower is more severe. Values outside 0-8 are allowed and have no name.
enum class Severity : int {
  kEmergency = 0,
  kAlert = 1,
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
  kTrace = 8,
};

// "EMERGENCY" ... "TRACE"; "UNKNOWN" outside the table.
const char* String(Severity s);
// The level word of the error-reporting service ("fatal", "error", ...).
const char* SentryString(Severity s);
// The table name, or "" outside the table.
const char* LevelName(Severity s);

using ExtraMap = std::map<std::string, Value>;

struct Record {
  std::string Message;
  std::string Formatted;
  Severity Level = Severity::kInfo;
  std::string LevelName;
  std::string Channel;
  WallTime Time;
  std::shared_ptr<const Value> Context;  // null: no context
  // Shared by every handler's copy of one record: processors of one handler
  // add entries that later handlers see.
  std::shared_ptr<ExtraMap> Extra;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void Format(Record* record) = 0;
};

class Processor {
 public:
  virtual ~Processor() = default;
  virtual void Process(Record* record) = 0;
};

}  // namespace korvane::log
