// Copyright korvane authors.
//
// SizeBlockReader: one size block of the profiler dialogue ("Korvane-Yaml-Size:
// N\n" or "Composer-Lock-Size: N\n", then N bytes) read from bytes as they
// arrive, for an event loop: it takes what it can from the bytes received so
// far and says whether it needs more. A missing header consumes nothing (the
// next block may be there), a size that is not a non-negative integer within
// kMaxProjectFileSize reads no body, the body grows as its bytes arrive and a
// cut body leaves none (nor does a reader dropped before its body's end). With
// a HeldBytes bound, the announced size is charged to it first; a size it has
// no room for is read and dropped, and the file left out (logged). One thread
// at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "client/probe/held.h"
#include "log/limiter.h"
#include "log/logger.h"

namespace korvane::probe {

class SizeBlockReader {
 public:
  // tag: ".korvane.yml" or "composer.lock"; header: the block's first bytes;
  // body: replaced by the block's bytes. logger, body, held and lines must
  // outlive it; its failures go through lines (null: each is written).
  SizeBlockReader(std::string_view tag, std::string_view header, std::string* body,
                  log::Logger* logger, HeldBytes* held = nullptr,
                  log::LineLimiter* lines = nullptr);
  ~SizeBlockReader();
  SizeBlockReader(const SizeBlockReader&) = delete;
  SizeBlockReader& operator=(const SizeBlockReader&) = delete;

  // Takes what it can from the front of *in. end: the input's end (or read
  // failure) when no more bytes will come, OK while more may. True once the
  // block is done, its outcome in result().
  bool Feed(std::string* in, const Status& end);
  const Status& result() const { return result_; }
  // The charge of a body read whole, which whoever keeps the body keeps.
  HeldBytes::Charge TakeCharge() { return std::move(charge_); }

 private:
  enum class Stage { kHeader, kLine, kBody, kSkip, kDone };
  bool done(Status st);
  // A cut file is no file: its bytes are freed.
  void dropBody();

  std::string tag_, header_;
  std::string* body_;
  log::Logger* logger_;
  HeldBytes* held_;
  log::LineLimiter* lines_;
  HeldBytes::Charge charge_;
  Stage stage_ = Stage::kHeader;
  size_t left_ = 0;  // body bytes still to come
  Status result_;
};

}  // namespace korvane::probe
