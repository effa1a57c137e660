// Copyright korvane authors.
//
// DemoService: turns a stand-in into a small working service for end-to-end
// runs: it signs profiling queries and key lists with keys made at start,
// lists one personal environment and one agent, accepts profile uploads and
// answers the client's status polls with the envelope (the root's costs) of
// the profile it received; the summary's graph link shows that profile as
// text (its headers and heaviest calls). Test-only; never installed.
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tools/signer/signer.h"
#include "tools/standin/standin.h"

namespace korvane::standin {

class DemoService {
 public:
  static constexpr char kAgentID[] = "demo-agent";
  static constexpr char kAgentToken[] = "demo-agent-token";
  static constexpr char kEnvID[] = "demo-env";

  // Installs its routes on s, which must outlive it.
  explicit DemoService(StandIn* s);

  // A spec file text whose master key vouches for this service's signing key.
  std::string SpecJSON() const;
  // The root's costs ("ct", "wt", "cpu", "mu", "pmu") of the profile uploaded
  // for a request id; empty when none arrived.
  std::map<std::string, int64_t> Envelope(const std::string& requestID) const;

 private:
  Reply sign(const Recorded& r);
  Reply upload(const Recorded& r);
  Reply profile(const Recorded& r);
  Reply graph(const Recorded& r);

  StandIn* s_;
  signer::KeyPair master_, signing_;
  mutable Mutex mu_;
  int next_ KVN_GUARDED_BY(mu_) = 1;
  std::map<std::string, std::map<std::string, int64_t>> envelopes_ KVN_GUARDED_BY(mu_);
  std::map<std::string, std::string> graphs_ KVN_GUARDED_BY(mu_);  // the page per request id
};

}  // namespace korvane::standin
