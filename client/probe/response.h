// Copyright korvane authors.
//
// Response: the replies of the profiler dialogue as small immutable values
// (continue, error, aborted) with their exact wire text, and NewResponse, which
// reads a reply line back on the probe's side. Values are handed to a writer
// and not kept; safe to share once built.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace korvane::probe {

class Response {
 public:
  virtual ~Response() = default;
  virtual bool IsAborted() const = 0;
  virtual bool IsError() const = 0;
  virtual std::string String() const = 0;
};

class responseContinue final : public Response {
 public:
  bool Continue = false;
  int64_t Progress = 0;
  bool FeatureYml = false;
  bool FeatureComposerLock = false;
  bool FirstSample = false;
  std::chrono::nanoseconds Wait{0};

  bool IsAborted() const override { return false; }
  bool IsError() const override { return false; }
  std::string String() const override;
};

class responseError final : public Response {
 public:
  responseError(int64_t code, std::string message, std::shared_ptr<const Response> client = nullptr)
      : Code(code), Message(std::move(message)), ClientResponse(std::move(client)) {}
  // Wide enough for any code a peer writes: a narrower type would wrap
  // 4294967504 into 208.
  int64_t Code;
  std::string Message;
  std::shared_ptr<const Response> ClientResponse;

  bool IsAborted() const override { return true; }
  bool IsError() const override { return true; }
  std::string String() const override;
};

class responseAborted final : public Response {
 public:
  bool IsAborted() const override { return true; }
  bool IsError() const override { return false; }
  std::string String() const override { return "continue=false\n"; }
};

// Reads one reply line ("Korvane-Response: ..." or "Korvane-Error: ...").
Result<std::shared_ptr<const Response>> NewResponse(std::string_view line);

}  // namespace korvane::probe
