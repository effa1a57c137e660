// Copyright korvane authors.
//
// The agent's side of one probe connection, for tests in which real PHP or
// the extension is the peer and the test answers it: bytes are taken as the
// agent's event loop takes them, the request lines through
// ReadWriter::ReadPayload and the size blocks through SizeBlockReader; only
// the waits for the socket block (within the connection's deadlines).
// Test-only; one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/net.h"
#include "base/status.h"
#include "client/probe/readwriter.h"
#include "log/logger.h"

namespace korvane::testing {

class AgentSide {
 public:
  // conn must outlive it.
  AgentSide(net::Conn* conn, std::shared_ptr<log::Logger> logger);

  // The request lines up to the first blank one; rw() then holds them
  // (ReadRequest) and writes the replies to the connection.
  Result<std::vector<std::string>> ReadPayload();
  probe::ReadWriter& rw() { return *rw_; }

  Status ReadKorvaneYaml(std::string* body);
  Status ReadComposerLock(std::string* body);
  // Everything left up to the end of the stream.
  Status ReadProfile(std::string* text);

 private:
  Status readBlock(std::string_view tag, std::string_view header, std::string* body);
  // One read into in_; false at the end of the stream or on a failure (end_).
  bool more();

  net::Conn* conn_;
  std::shared_ptr<log::Logger> logger_;
  std::unique_ptr<probe::ReadWriter> rw_;
  std::string in_;
  Status end_;
};

}  // namespace korvane::testing
