// Copyright korvane authors.
//
// ReadWriter: the agent's side of one probe connection. It reads the payload
// lines through a buffered reader (the event loop hands it the bytes of one
// payload; the size blocks and the profile stream that follow are read by
// SizeBlockReader and the profile parser as their bytes arrive), and writes
// every reply of the three dialogues, each assembled in memory and sent in one
// write. One thread at a time. The connection must outlive the ReadWriter.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/net.h"
#include "base/status.h"
#include "client/probe/configuration/configuration.h"
#include "client/probe/request.h"
#include "client/probe/response.h"
#include "log/logger.h"

namespace korvane::probe {

// What the trace reply reads of the per-credentials tracing configuration.
struct TraceReplyConfig {
  struct KeyPage {
    std::string ID;
    std::string HttpMethod;
    std::string MatcherType;
    std::string MatcherPattern;
    bool CanProfile = false;  // profiling asked and not locked
  };
  std::string ProbeConfigVersion;
  std::string AgentConfigVersion;
  std::vector<KeyPage> KeyPages;
  std::vector<std::string> Timespans;
  std::map<std::string, std::string> FunctionArgs;
  double SampleRate = 0;
  double ExtendedSampleRate = 0;
  int64_t SpanTimeThreshold = 0;
  std::string BrowserKey;
};

class ReadWriter {
 public:
  // Reads through a new 4096-byte buffered reader over conn.
  ReadWriter(net::Conn* conn, std::shared_ptr<log::Logger> logger);
  // Reads through br when its buffer holds at least 4096 bytes or already
  // holds unread bytes, else through a new 4096-byte reader.
  ReadWriter(std::unique_ptr<net::BufferedReader> br, std::shared_ptr<log::Logger> logger);

  // Lines up to the first blank one, each trimmed. Lines longer than
  // kMaxPayloadLine, or payloads beyond kMaxPayloadBytes, fail.
  Result<std::vector<std::string>> ReadPayload();
  Result<std::string> DetectProtocol(const std::vector<std::string>& lines) const;
  // Parses and keeps the request; none is kept on failure.
  Result<Request*> ReadRequest(const std::vector<std::string>& lines);
  Request* request() { return request_ ? &*request_ : nullptr; }

  Status WriteResponse(const Response& response, const std::vector<std::string>& keys,
                       int64_t lifetime);
  Status WriteHeaderSection(const configuration::Configuration& configuration);
  Status WriteConfigurationAndConstants(const std::vector<std::string>& entries,
                                        const std::vector<std::string>& constants);
  Status WriteInstrumentedFuncs(const std::map<std::string, std::string>& functions);
  Status WriteTimespanSelectors(const std::vector<std::string>& selectors);
  Status EndHeaderSection();

  Status WriteAPMResponse(const TraceReplyConfig& config, const Status& error);
  Status WriteAPMRequestProfileQueryResponse(std::string_view query);

  // From here on every write is appended to *out instead (an event loop then
  // sends it without waiting); null writes to the connection again.
  void CaptureWrites(std::string* out) { capture_ = out; }

 private:
  Status writeBlock(const std::string& block);
  Status write(std::string_view data);

  std::unique_ptr<net::BufferedReader> br_;
  net::Conn* conn_;
  std::string* capture_ = nullptr;
  std::shared_ptr<log::Logger> logger_;
  std::optional<Request> request_;
};

// The shortest decimal that reads back to v, never with an exponent.
std::string formatFixed(double v);

}  // namespace korvane::probe
