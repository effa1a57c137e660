// Copyright korvane authors.
//
// Test helper: a logger whose records (every severity) are appended to a
// string as "LEVEL: message" lines. Test-only; one thread at a time reads out.
#pragma once

#include <memory>
#include <string>

#include "log/formatter.h"
#include "log/handler.h"
#include "log/logger.h"

namespace korvane::testing {

struct CapturedLog {
  explicit CapturedLog(log::Severity level = log::Severity::kTrace) {
    auto h = log::NewWriteCloserHandler(log::NewStringWriteCloser(&out), level);
    h->SetFormatter(std::make_shared<log::LineFormatter>("%level_name%: %message%\n"));
    logger->PushHandler(h);
  }
  std::string out;
  std::shared_ptr<log::Logger> logger = std::make_shared<log::Logger>("probe");
};

}  // namespace korvane::testing
