// Copyright korvane authors.
//
// Test helpers of the trace intake and sender (client/apm): a thread-safe
// captured log, message builders and batch decoding, the last through the
// stand-in service's reading of a batch. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/apm/apm.h"
#include "log/logger.h"
#include "testing/testing.h"
#include "tools/standin/standin.h"

namespace korvane::apm::testing {

// The intake's log as its own handler writes it, at every severity.
class CapturedLog : public korvane::testing::CapturedLog {
 public:
  CapturedLog() : korvane::testing::CapturedLog("", log::Severity::kTrace, "apm-test") {}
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

// Text that gzip cannot shrink much (6 bits a byte), so that a batch's
// compressed payload is about three quarters of its traces.
inline std::string RandomText(size_t n, uint32_t seed) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  std::string out(n, ' ');
  for (char& c : out) c = kLetters[rng() % 64];
  return out;
}

inline std::vector<std::string> Blocks(const http::APMTracesBatch& batch) {
  auto body = standin::Gunzip(batch.CompressedPayload);
  EXPECT_TRUE(body.ok());
  return body.ok() ? standin::SplitTraceBatch(*body) : std::vector<std::string>{};
}

}  // namespace korvane::apm::testing
