// Copyright korvane authors.

#include "client/probe/size_block.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/net/net.h"
#include "client/probe/lines.h"
#include "client/probe/protocol.h"

namespace korvane::probe {
namespace {

// The longest size line read.
constexpr size_t kMaxSizeLine = 4096;

}  // namespace

// tag and header are copied into strings, so the caller's views need not outlive the reader.
SizeBlockReader::SizeBlockReader(std::string_view tag, std::string_view header, std::string* body,
                                 log::Logger* logger, HeldBytes* held, log::LineLimiter* lines)
    : tag_(tag),
      header_(header),
      body_(body),
      logger_(logger),
      held_(held),
      lines_(lines),
      charge_(held) {
  logger_->Debugln(fmt::format("[{}] Reading from probe", tag_));
}

SizeBlockReader::~SizeBlockReader() {
  // Only a reader dropped mid-body frees what it read and its charge; a finished body stays with
  // the caller.
  if (stage_ == Stage::kBody) dropBody();
}

void SizeBlockReader::dropBody() {
  // Swapping with an empty string frees the capacity that reserve took for the whole announced
  // size, not just the contents.
  std::string().swap(*body_);
  (void)charge_.Resize(0);
}

// Always true, so each stage can return done(...) directly as Feed's answer.
bool SizeBlockReader::done(Status st) {
  stage_ = Stage::kDone;
  result_ = std::move(st);
  return true;
}

bool SizeBlockReader::Feed(std::string* in, const Status& end) {
  // One call moves through as many stages as the buffered bytes allow (header, size line, then
  // body or skip). It returns false only when it needs more bytes and end is still OK.
  for (;;) {
    switch (stage_) {
      case Stage::kDone:
        return true;
      case Stage::kHeader: {
        // A partial header is left unconsumed until more bytes arrive; if the input has ended,
        // end's status becomes the result.
        if (in->size() < header_.size()) {
          if (end.ok()) return false;
          log::Limited(lines_, logger_, kinds::kBlockUnread, tag_, end.message());
          return done(end);
        }
        const std::string_view seen(in->data(), header_.size());
        // On a mismatch nothing is consumed, so the caller can offer the same bytes to the next
        // block.
        if (seen != header_) {
          // Drops the header's last two characters, so a header ending in ": " is logged as its
          // bare name.
          std::string name = header_.substr(0, header_.size() - 2);
          log::Limited(lines_, logger_, kinds::kBlockHeader, tag_, lineSafe(seen), name);
          return done(Error(name + " header missing"));
        }
        stage_ = Stage::kLine;
        break;
      }
      case Stage::kLine: {
        const size_t lf = in->find('\n');
        Result<int64_t> size = Status(Error("no size"));
        if (lf == std::string::npos || lf + 1 > kMaxSizeLine) {
          // Waiting is allowed only while there is no newline yet, the buffer is within one line's
          // limit and more may come. For example, 100 bytes with no newline and an OK end return
          // false.
          if (in->size() <= kMaxSizeLine && lf == std::string::npos && end.ok()) return false;
          // A newline past 4096 bytes, or more than 4096 bytes with none, is too long. Otherwise
          // the input ended mid-line and end's status is the failure. Either way at most 4096
          // bytes are dropped.
          const bool tooLong = lf != std::string::npos || in->size() > kMaxSizeLine;
          const size_t taken = std::min(in->size(), kMaxSizeLine);
          size = tooLong ? Status(StatusCode::kOutOfRange, "line too long") : end;
          in->erase(0, taken);
        } else {
          size = SizeBlockSize(std::string_view(in->data(), lf + 1));
          in->erase(0, lf + 1);
        }
        if (!size.ok()) {
          log::Limited(lines_, logger_, kinds::kBlockSize, tag_, size.status().message());
          return done(size.status());
        }
        // A size of 0 means the peer sent no file: done with OK, and the body is left untouched.
        if (*size == 0) {
          logger_->Debugln(fmt::format("[{}] No file provided, continuing", tag_));
          return done(Status::OK());
        }
        left_ = static_cast<size_t>(*size);
        // The size is charged before any byte is stored. If the bound has no room, the body bytes
        // are still consumed, but only to be dropped, so the stream stays aligned on the next
        // block.
        if (!charge_.Resize(left_)) {
          log::Limited(lines_, logger_, kinds::kBlockSkipped, tag_, left_, held_->limit() >> 20);
          stage_ = Stage::kSkip;
          break;
        }
        // Room for the whole body at once (counted in the bound above): its
        // pages are touched only as the bytes arrive.
        std::string().swap(*body_);
        body_->reserve(left_);
        stage_ = Stage::kBody;
        break;
      }
      case Stage::kSkip: {
        const size_t n = std::min(left_, in->size());
        in->erase(0, n);
        left_ -= n;
        // A skipped file ends with kOutOfRange only after all its bytes are gone.
        if (left_ == 0) return done(Status(StatusCode::kOutOfRange, "file skipped"));
        if (end.ok()) return false;
        log::Limited(lines_, logger_, kinds::kBlockDataUnread, tag_, end.message());
        return done(end);
      }
      case Stage::kBody: {
        const size_t n = std::min(left_, in->size());
        body_->append(in->data(), n);
        in->erase(0, n);
        left_ -= n;
        if (left_ == 0) {
          logger_->Debugf("[{}] Successfully read {} bytes\n", tag_, body_->size());
          return done(Status::OK());
        }
        if (end.ok()) return false;
        // An input that ends after some body bytes is reported as an unexpected EOF; with no body
        // bytes yet, end's own status is passed on.
        const Status st = end.IsEndOfStream() && !body_->empty() ? net::UnexpectedEOF() : end;
        dropBody();
        log::Limited(lines_, logger_, kinds::kBlockDataUnread, tag_, st.message());
        return done(st);
      }
    }
  }
}

}  // namespace korvane::probe
