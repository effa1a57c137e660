// Copyright korvane authors.

#include "testing/probe_agent_side.h"

#include "base/text.h"
#include "client/probe/protocol.h"
#include "client/probe/size_block.h"

namespace korvane::testing {

AgentSide::AgentSide(net::Conn* conn, std::shared_ptr<log::Logger> logger)
    : conn_(conn), logger_(std::move(logger)) {}

bool AgentSide::more() {
  // Once a read has ended or failed, end_ keeps why and no further read is tried.
  if (!end_.ok()) return false;
  // Up to 64 KiB per read. The bytes are appended to in_ and stay there until a later step
  // consumes them.
  char buf[64 << 10];
  auto n = conn_->Read(buf, sizeof buf);
  if (!n.ok()) {
    end_ = n.status();
    return false;
  }
  in_.append(buf, *n);
  return true;
}

Result<std::vector<std::string>> AgentSide::ReadPayload() {
  size_t from = 0;
  for (;;) {
    for (size_t lf; (lf = in_.find('\n', from)) != std::string::npos;) {
      const std::string_view line(in_.data() + from, lf + 1 - from);
      from = lf + 1;
      // A line of only whitespace counts as the blank line that ends the request.
      if (!text::TrimSpace(line).empty()) continue;
      // As the loop does: the reader gets the payload's bytes only.
      rw_ = std::make_unique<probe::ReadWriter>(
          std::make_unique<net::BufferedReader>(conn_, std::string_view(in_).substr(0, from)),
          logger_);
      // in_ keeps only the bytes after the blank line, for the size blocks and the profile that
      // follow.
      in_.erase(0, from);
      return rw_->ReadPayload();
    }
    // in_ is only appended to, so after another read the search resumes at `from`, past the
    // complete lines already seen.
    if (!more()) return end_;
  }
}

Status AgentSide::readBlock(std::string_view tag, std::string_view header, std::string* body) {
  probe::SizeBlockReader block(tag, header, body, logger_.get());
  while (!block.Feed(&in_, end_)) more();
  return block.result();
}

Status AgentSide::ReadKorvaneYaml(std::string* body) {
  return readBlock(".korvane.yml", probe::kYamlSizeHeader, body);
}

Status AgentSide::ReadComposerLock(std::string* body) {
  return readBlock("composer.lock", probe::kComposerLockSizeHeader, body);
}

Status AgentSide::ReadProfile(std::string* text) {
  while (more()) {
  }
  *text = std::move(in_);
  // A moved-from string is left in an unspecified state, so in_ is cleared explicitly.
  in_.clear();
  // Reaching the end of the stream is the expected finish and maps to OK; any other stop is passed
  // on as it is.
  return end_.IsEndOfStream() ? Status::OK() : end_;
}

}  // namespace korvane::testing
