// Copyright korvane authors.
//
// Request: the request lines of one profiler dialogue (query, credentials and
// feature list) with the accessors the agent reads, and ReadConfigYml, which
// unpacks the project YAML carried in the query. A Request is owned by its
// connection's ReadWriter and used by that connection's task only; the slot
// logic sets its flags while it holds the slot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/urlquery.h"
#include "client/probe/configuration/spec.h"
#include "log/limiter.h"
#include "log/logger.h"

namespace korvane::probe {

using ProtocolVersion = std::string;

// The error of every request that is not a profiler request.
Status ErrUnknownProtocol();  // "unknown protocol"

class Request {
 public:
  ProtocolVersion Version;
  bool Upload = false;
  bool ExpectYaml = false;
  bool ExpectComposerLock = false;
  bool SendTimespan = false;
  bool SendConfigGathering = false;

  std::string ProfileSlot() const { return value("profileSlot"); }
  std::string CollabToken() const { return value("collabToken"); }
  std::string Signature() const { return value("signature"); }
  std::string Expires() const { return value("expires"); }
  std::string UserID() const { return value("userId"); }
  std::string ProfileTitle() const { return value("profile_title"); }
  std::string SubProfile() const { return value("sub_profile"); }
  const std::string& ProbeID() const { return probeID_; }
  const std::string& ProbeSecret() const { return probeSecret_; }
  // The signed part of the query.
  const std::string& Signed() const { return verifiable_; }
  // "agentIds" split at ","; an absent key gives one empty id.
  std::vector<std::string> AgentIDs() const;
  // The value of "agentIds" as sent (empty when absent), without a copy:
  // valid while the request lives.
  std::string_view AgentIDsText() const;
  // Whether id is one of AgentIDs, read in place.
  bool Targets(std::string_view id) const;
  // Samples of the profile; absent, empty or not a number gives 1.
  int64_t AggregSamples() const;
  bool HasConfigYml() const;
  std::string ConfigYml() const { return value("config_yml"); }
  // The key of the request's profile slot.
  std::string UniqId() const { return Signature() + SubProfile(); }
  // A three-character tag that marks this dialogue's log lines.
  const std::string& ID();
  bool hasFeature(std::string_view name) const;
  bool isLanguage(std::string_view name) const;
  // The first language of the spec named by a feature; empty when none.
  std::string Language(const configuration::Spec& spec) const;
  // The features separated by blanks (for the log).
  std::string FeatureList() const;
  // What the request takes in memory, its own object included.
  size_t Footprint() const;

 private:
  friend Result<Request> NewRequest(const std::vector<std::string>& lines);
  friend Status parseQuery(Request*, std::string_view);
  friend Status parseAuth(Request*, std::string_view);
  friend Status parseFeatures(Request*, std::string_view);

  std::string value(const std::string& key) const;
  // Calls f with each feature until it returns true; whether one did.
  template <typename F>
  bool anyFeature(F f) const;

  // Of the query, the first value of each key that the agent reads: a query
  // of many pairs then takes no more than its text.
  std::optional<urlquery::Values> query_;
  std::string verifiable_;
  std::string id_;
  std::string probeID_;
  std::string probeSecret_;
  // The feature line as sent, read in place: split, a line of many empty
  // items would take many times its size.
  std::optional<std::string> features_;
};

// Parses the payload lines of a profiler dialogue.
Result<Request> NewRequest(const std::vector<std::string>& lines);

// Unpacks the query's config_yml (base64 of gzip) into *body. An absent or
// empty value succeeds without change. Decompression stops at
// kMaxProjectFileSize; a larger file is refused and leaves *body empty. Its
// failures go through lines (null: each is written).
Status ReadConfigYml(const Request& request, std::string* body, log::Logger* logger,
                     log::LineLimiter* lines = nullptr);

// The gzip-then-base64 decoding behind ReadConfigYml; on a read error after a
// good header, *out keeps what was read. `header_error` tells which kind failed.
Status DecodeGzipBase64(std::string_view encoded, std::string* out, size_t limit,
                        bool* header_error);

}  // namespace korvane::probe
