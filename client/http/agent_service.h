// Copyright korvane authors.
//
// AgentService: what an agent asks of the service and sends to it (public keys,
// spec, profile upload, trace batches, profiling queries), all through one
// shared Client. Holds no state beyond its settings, so several tasks may call
// it at once. ProfileRequest and APMTracesBatch are the records handed between
// tasks for upload; one task owns each at a time.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "client/http/client.h"
#include "client/http/keychain.h"

namespace korvane::http {

// The ids of an "agentIds" value, read in place from the text: they are
// separated by "," and an empty one names no agent. A value of many ","
// split into strings would take many times its size. Valid while the text
// lives and is left alone.
class AgentIDs {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    Iterator() = default;
    explicit Iterator(std::string_view text) : rest_(text), more_(true) { next(); }
    std::string_view operator*() const { return id_; }
    const std::string_view* operator->() const { return &id_; }
    Iterator& operator++() {
      next();
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      next();
      return was;
    }
    bool operator==(const Iterator& o) const {
      return end_ == o.end_ && (end_ || id_.data() == o.id_.data());
    }

   private:
    void next();
    std::string_view rest_, id_;
    bool more_ = false, end_ = true;
  };

  explicit AgentIDs(std::string_view text) : text_(text) {}
  Iterator begin() const { return Iterator(text_); }
  Iterator end() const { return Iterator(); }

 private:
  std::string_view text_;
};

class ProfileRequest {
 public:
  ProfileRequest(std::string body, std::string slot, std::string collabToken, std::string signature,
                 std::string subProfile, std::string userID, std::string expires,
                 std::string probeID, std::string probeSecret, std::string agentIds,
                 std::string queryString, std::string yamlDotFile, std::string yamlRequest,
                 std::string composerLock);

  // The agents the profile is for, as the upload names them.
  AgentIDs ServerIDs() const { return AgentIDs(agentIds); }
  // Reads from the body like a byte buffer; end of stream once nothing is unread.
  Result<size_t> Read(char* buf, size_t n);
  // The unread part of the body.
  std::string_view Unread() const { return std::string_view(body).substr(read_); }
  // Marks the whole body as read (the upload has consumed it).
  void Drain() {
    body.clear();
    read_ = 0;
  }

  std::string slot, collabToken, signature, userID, expires, probeID, probeSecret, queryString,
      subProfile;
  // "agentIds" as sent.
  std::string agentIds;
  std::string body;
  std::string yamlDotFile, yamlRequest, composerLock;

 private:
  size_t read_ = 0;
};

std::unique_ptr<ProfileRequest> NewProfileRequest(
    std::string body, std::string slot, std::string collabToken, std::string signature,
    std::string subProfile, std::string userID, std::string expires, std::string probeID,
    std::string probeSecret, std::string agentIds, std::string queryString, std::string yamlDotFile,
    std::string yamlRequest, std::string composerLock);

struct APMTracesBatch {
  std::string Credentials;
  std::string CompressedPayload;
  int64_t DroppedCounter = 0;
  WallTime ExpiresAt;
};

std::unique_ptr<APMTracesBatch> NewAPMTracesBatch(std::string credentials,
                                                  std::string compressedPayload,
                                                  int64_t droppedCounter, WallTime expiresAt);

// The longest a trace upload may take by default: a batch is small, and the
// senders are few, so a peer that drips its answer must not hold one for long.
inline constexpr Duration kDefaultAPMExchangeTimeout = std::chrono::minutes(2);

// The latest a Retry-After is followed to, from now.
inline constexpr Duration kMaxRetryAfter = std::chrono::hours(24);

struct APMTracesResult {
  std::optional<std::string> body;
  Status body_error;  // the answer's body could not be read whole (body is then empty)
  std::optional<WallTime> retry_after;  // never past kMaxRetryAfter from now, nor before 1970
  std::string config_version;
  Status error;
  int status = 0;
};

class AgentService {
 public:
  AgentService(std::string endpoint, std::string serverID, std::string serverToken,
               std::shared_ptr<Client> client);

  struct Fetched {
    std::string body;
    Duration max_age{0};
  };
  Result<Fetched> GetSpecs(const std::string& version);
  struct Keys {
    std::shared_ptr<Keychain> keychain;
    Duration max_age{0};
  };
  Result<Keys> GetPublicKeys();
  Status PostProfile(ProfileRequest* request);
  APMTracesResult PostAPMTraces(const APMTracesBatch& batch, const std::string& configVersion);
  Result<std::string> RequestProfileQueries(const std::string& credentials);

  const std::string& endpoint() const { return endpoint_; }
  const std::string& endpointAPM() const { return endpointAPM_; }
  // Time source of Retry-After in seconds; for tests.
  void SetClock(Clock* clock) { clock_ = clock; }
  // The limit of each trace upload's whole exchange; 0 or less: the client's
  // only. Set before the service is shared.
  void SetAPMExchangeTimeout(Duration d) { apmExchangeTimeout_ = d; }
  Duration apmExchangeTimeout() const { return apmExchangeTimeout_; }

 private:
  struct Got {
    std::shared_ptr<Response> response;
    std::string body;
  };
  Result<Got> get(const std::string& path, const std::string& what);

  std::string endpoint_;
  std::string endpointAPM_;
  std::string serverID_;
  std::string serverToken_;
  std::shared_ptr<Client> client_;
  Clock* clock_ = Clock::Real();
  Duration apmExchangeTimeout_ = kDefaultAPMExchangeTimeout;
};

std::shared_ptr<AgentService> NewAgentService(std::string endpoint, std::string serverID,
                                              std::string serverToken,
                                              std::shared_ptr<Client> client);

// Profiles of this many bytes or more are compressed at the best level.
constexpr size_t kBestCompressionThreshold = 20971520;
// Builds the multipart body of a profile upload; returns the body and its content type.
struct MultipartBody {
  std::string body;
  std::string content_type;
  int64_t compressed_payload = 0;
};
Result<MultipartBody> BuildProfileBody(ProfileRequest* request, log::Logger* logger);

// A short, non-secret mark of a signature or query for logs.
std::string Fingerprint(std::string_view secret);

}  // namespace korvane::http
