// Copyright korvane authors.
//
// Probe: the probe side of the profiler dialogue, written in the client, so
// that upload can replay a saved profile through the client's own agent as if
// the extension had sent it. One task uses a Probe.
#pragma once

#include <memory>
#include <string>

#include "base/net/net.h"
#include "base/status.h"
#include "client/probe/response.h"

namespace korvane::probe {

class Probe {
 public:
  Probe(std::string network, std::string address)
      : network_(std::move(network)), address_(std::move(address)) {}

  // Connects, sends the request lines and reads the reply line. An error reply
  // is a reply, not a failure.
  Result<std::shared_ptr<const Response>> SendSignature(const std::string& query,
                                                        const std::string& features);
  Result<std::shared_ptr<const Response>> ReadResponse();
  // Drops the header section; an agent that closes before its end is a
  // failure (it takes no profile then).
  Status ReadHeaders();
  Status Write(std::string_view data);
  Status Close();
  // Connect, request, reply, header section, the profile text, close. An
  // error reply and an agent that closes early are failures.
  Status Send(std::string_view profile, const std::string& query);

 private:
  Status dial();
  Status writeQuery(const std::string& query, const std::string& features);

  std::string network_, address_;
  std::unique_ptr<net::Conn> conn_;
  std::unique_ptr<net::BufferedReader> cr_;
};

std::unique_ptr<Probe> NewProbe(std::string network, std::string address);

}  // namespace korvane::probe
