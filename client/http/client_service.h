// Copyright korvane authors.
//
// ClientService: the command-line client's endpoints of the service (the
// user's credentials, environments and their profile slots, agents, signed
// profiling queries, profile summaries and metadata, builds through an
// environment's webhook). Every request goes through the shared Client, which
// adds credentials, applies the rate limiter and turns a status above 299 into
// an error. Holds no mutable state, so calls may run in parallel; a Build is
// changed only by the task that triggers and waits for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "client/http/client.h"
#include "client/http/report.h"
#include "client/http/signature.h"

namespace korvane::http {

// The id of an environment's slot without a reference profile.
inline constexpr char kNoReferenceSlotID[] = "00000000-0000-0000-0000-000000000000";

struct ProfileSlot : Profile {
  bool Empty = false;
  int64_t Number = 0;
  std::string URL;
  std::string FailureReason;
  std::optional<ProfileSlotMetadata> Metadata;

  bool IsNoReference() const { return ID == kNoReferenceSlotID; }
  bool IsForNewReference() const { return Empty && !IsNoReference(); }
  std::string Title() const;
  std::string String() const;
  korvane::Status DecodeJSON(const json::Object& o);
};

struct CollabToken {
  std::string CollabToken;  // the environment id
  std::string Name;
  std::string Type;  // "personal" marks the user's own environment
  std::vector<std::string> SearchIdentifiers;
  std::vector<ProfileSlot> ProfileSlots;

  bool IsPersonal() const { return Type == "personal" || Name.empty(); }
  std::string Title() const { return IsPersonal() ? "Yours" : Name; }
  bool MatchSearch(const std::string& search) const;
  Status DecodeJSON(const json::Object& o);
};

struct CollabTokens {
  std::vector<CollabToken> Tokens;
  Status DecodeJSON(const json::Object& o);
};

struct Agent {
  std::string Id;
  std::string Token;
  Status DecodeJSON(const json::Object& o);
};

struct Agents {
  std::vector<std::optional<Agent>> List;
  // The first agent with that id, or null.
  const Agent* Get(const std::string& id) const;
  Status DecodeJSON(const json::Object& o);
};

struct BuildStatus {
  std::string Name;
  std::string FailureReason;
  Time UpdatedAt;
  korvane::Status DecodeJSON(const json::Object& o);
};

struct BuildReport {
  std::string State;
  Status DecodeJSON(const json::Object& o);
};

struct Build {
  std::string UUID;
  std::optional<BuildStatus> Status;
  LinksMap Links;
  std::optional<BuildReport> Report;
  std::string Endpoint, EnvToken, Env, Title, ExternalID, ExternalParentID, ExternalUrl,
      HttpUsername, HttpPassword, Ip;
  bool SslNoVerify = false;
  std::map<std::string, std::string> Metadata;

  korvane::Status DecodeJSON(const json::Object& o);
};

class ClientService {
 public:
  ClientService(std::string endpoint, std::shared_ptr<Client> client, Clock* clock = Clock::Real());

  Result<bool> Me();
  Result<Signature> Sign(const std::string& envID, const std::string& slotID);
  Result<CollabTokens> GetCollabTokens();
  Result<Agents> GetAgents();
  Result<bool> UpdateProfileMetadata(const std::string& profile,
                                     const std::map<std::string, std::string>& metadata);
  Result<LinksMap> PromoteProfileAsReference(const std::string& profile,
                                             const std::string& requestID,
                                             const std::string& slotID);
  Result<bool> UpdateProfileSlotLabel(const std::string& slotID, const std::string& label);

  struct ProfileAnswer {
    korvane::Status error;  // a decoding error comes with the body
    Profile profile;
    std::string body;  // only with the raw flag, or with a decoding error
  };
  ProfileAnswer GetProfile(const std::string& profile, bool raw = false);

  Status TriggerBuild(Build* build);
  // Polls the build until its status is final; returns the last answer's raw
  // body. onAnswer, when given, sees the build after each decoded answer (a
  // spinner reads the status from there rather than from build while it changes).
  Result<std::string> WaitForBuildStatus(
      Build* build, const std::function<void(const Build&)>& onAnswer = nullptr);

  // A profile given by id or by a service link, as an address on the base.
  std::string fixUrl(const std::string& value, const std::string& pathFormat) const;
  const std::string& endpoint() const { return endpoint_; }

 private:
  DoResult send(const std::string& method, const std::string& url, const json::Json* body);
  DoResult postForm(const std::string& url, const std::string& form, const std::string& envToken);

  std::string endpoint_;
  std::string scheme_, host_, path_;  // of the base
  std::shared_ptr<Client> client_;
  Clock* clock_;
};

}  // namespace korvane::http
