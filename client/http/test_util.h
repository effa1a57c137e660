// Copyright korvane authors.
//
// Test helpers of the service client: a logger that keeps its lines in a string.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "log/handler.h"
#include "log/logger.h"

namespace korvane::http::testing {

class CapturedLog {
 public:
  CapturedLog() : logger_(std::make_shared<log::Logger>("test")) {
    logger_->PushHandler(log::NewWriteCloserHandler(log::NewStringWriteCloser(&text_), log::Severity::kTrace));
  }
  std::shared_ptr<log::Logger> logger() const { return logger_; }
  std::string text() const { return text_; }
  bool Contains(const std::string& s) const { return text_.find(s) != std::string::npos; }

 private:
  std::string text_;
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace korvane::http::testing
