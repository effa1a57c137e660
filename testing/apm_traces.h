// Copyright korvane authors.
//
// Test helpers of the trace intake and sender (client/apm): a thread-safe
// captured log, message builders and batch decoding, the last through the
// stand-in service's reading of a batch. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/apm/apm.h"
#include "log/handler.h"
#include "log/logger.h"
#include "tools/standin/standin.h"

namespace korvane::apm::testing {

class CapturedLog {
 public:
  CapturedLog() : logger_(std::make_shared<log::Logger>("apm-test")) {
    logger_->PushHandler(
        log::NewWriteCloserHandler(std::make_unique<Sink>(this), log::Severity::kTrace));
  }
  std::shared_ptr<log::Logger> logger() const { return logger_; }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  size_t Count(const std::string& s) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  struct Sink : io::WriteCloser {
    explicit Sink(CapturedLog* l) : log(l) {}
    Status Write(std::string_view p) override {
      std::lock_guard lock(log->mu_);
      log->text_.append(p);
      return Status::OK();
    }
    Status Close() override { return Status::OK(); }
    CapturedLog* log;
  };
  mutable std::mutex mu_;
  std::string text_;
  std::shared_ptr<log::Logger> logger_;
};

// A valid trace message with extra lines appended.
inline std::vector<std::string> TraceLines(const std::string& credentials,
                                           std::vector<std::string> extra = {},
                                           const std::string& rate = "1") {
  std::vector<std::string> lines = {"file-format: KorvaneApm", "capabilities: trace, profile",
                                    "timestamp: 1700000000.5", "sample-rate: " + rate,
                                    "uri: /index.php",         "config-version: _default_"};
  if (!credentials.empty()) lines.push_back("korvane-auth: " + credentials);
  for (auto& l : extra) lines.push_back(std::move(l));
  return lines;
}

// Takes one batch off Traces, waiting a generous bound for the compression task.
inline std::shared_ptr<http::APMTracesBatch> NextBatch(APM& apm) {
  auto b = apm.Traces.ReceiveFor(std::chrono::seconds(10));
  return b ? *b : nullptr;
}

inline std::vector<std::string> Blocks(const http::APMTracesBatch& batch) {
  auto body = standin::Gunzip(batch.CompressedPayload);
  EXPECT_TRUE(body.ok());
  return body.ok() ? standin::SplitTraceBatch(*body) : std::vector<std::string>{};
}

}  // namespace korvane::apm::testing
