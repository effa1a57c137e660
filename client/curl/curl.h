// Copyright korvane authors.
//
// What the client knows of curl: the arguments of a profiled run (the query
// header, verbose tracing, the no-cache cookie), the sample count a request
// method allows, the reader of curl's verbose trace that rebuilds the HTTP
// exchange, the decoder that turns the answer header into the collector's
// probe response, and the timing preflight. Pure functions apart from the
// collector runs; thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "client/collector/collector.h"
#include "log/logger.h"

namespace korvane::curl {

// A header section of an HTTP/1.x message: the first line's parts and the headers.
struct Message {
  std::string method, target;  // requests
  int status = 0;              // responses
  std::string reason;          // responses
  std::string proto;           // "HTTP/1.1", "HTTP/2.0"
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header, looked up without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

Result<Message> ParseRequest(std::string_view text);
Result<Message> ParseResponse(std::string_view text);

std::vector<std::string> GetCurlArgs(const std::vector<std::string>& args, const std::string& query,
                                     log::Logger* logger);
std::pair<std::string, int64_t> DetermineBestCurlSamples(const std::vector<std::string>& args,
                                                         int64_t def);

struct CurlOutput {
  std::optional<std::string> peer;  // the address of curl's last "Connected to" line
  Message request, response;
  Status error;
};
CurlOutput ReadCurlOutput(std::string_view trace, log::Logger* logger);

// curl's own report of its failure: the first line of its standard error
// that begins "curl: " ("curl: (7) Failed to connect ..."), without the line
// end; "" when there is none. The verbose trace around it is never such a line.
std::string CurlErrorLine(std::string_view stderrText);

// "HTTP/2 200" -> "HTTP/2.0 200 OK"; other lines unchanged.
std::string patchHttp2ResponseLine(const std::string& line);

collector::DecodeResponseFunc ResponseDecoder(const std::string& endpoint,
                                              std::shared_ptr<log::Logger> logger);

// One timing run of curl; threshold turns the measured time (ns) into the
// timespan threshold (ms) that the query then carries.
Status CurlPreflight(const std::function<double(double)>& threshold,
                     const std::vector<std::string>& args, const std::vector<std::string>& env,
                     collector::Collector& c, log::Logger* logger);

// The duration after marker on the text's last line ("total_time: 0,532s").
Result<int64_t> readCurlOutputForTiming(std::string_view text, const std::string& marker);

}  // namespace korvane::curl
