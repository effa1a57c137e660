// Copyright korvane authors.
//
// Profile: one open profile slot, the state the agent keeps while the samples
// of one profile arrive on separate connections. Handle decides the reply to
// each sample; each accepted sample's profile text goes to the slot's
// aggregation (aggregation.h), opened by OpenSample and handed over by
// SampleReceived once its stream ended; the aggregation merges every sample
// into one call graph and, once the last one is in, queues the profile on the
// agent's Profiles for upload.
//
// The slot's token lets one dialogue at a time past the reply: a dialogue
// takes it (TakeToken), or queues for it and is granted it in turn when the
// holder releases it (ReleaseToken), or withdraws when its wait ends first.
// The token is protocol state held across event-loop turns and jobs, not a
// lock held by a thread: nothing ever blocks on it. Handle, OpenSample,
// SampleReceived, ParseConfiguration and KeepFile are for the token's holder
// (REQUIRES below means that). mu_ guards the token and the fields only the
// holder changes; state, length, wait and progress are atomics; the identity
// read by the slot table's credentials check, and the project files that a
// cancel lets go from any thread, have their own small lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chunked_buffer.h"
#include "base/mutex.h"
#include "base/status.h"
#include "client/graph/profile.h"
#include "client/probe/aggregation.h"
#include "client/probe/configuration/configuration.h"
#include "client/probe/held.h"
#include "client/probe/pending.h"
#include "client/probe/request.h"
#include "client/probe/response.h"
#include "log/logger.h"

namespace korvane::probe {

class Agent;

// The agent's signature check: (signature, signed data) -> verified.
using Verifier = std::function<bool(const std::string&, const std::string&)>;

enum class profileState : uint8_t { kPending = 0, kClean = 1 };

// The project files a profile's first sample brings (config_yml, .korvane.yml,
// composer.lock), each with its place in the agent's bound on held bytes.
struct ProjectFiles {
  std::string yamlRequest, yamlDotFile, composerLock;
  // Each file's charge, by the file it is for.
  std::vector<std::pair<std::string ProjectFiles::*, HeldBytes::Charge>> charges;
};

class Profile : public std::enable_shared_from_this<Profile> {
 public:
  // Its aggregations run in env, which must outlive the slot's use.
  Profile(std::vector<std::string> acceptedServerIDs, Verifier verifier,
          std::shared_ptr<log::Logger> logger, const Aggregator::Env* env);
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  struct Handled {
    std::shared_ptr<const Response> response;
    bool final = false;
  };
  // REQUIRES: the token. A slot's first sample starts a new aggregation. What
  // the slot keeps of its query is charged to held until the profile is
  // handed to its upload, its first sample is refused, or the slot goes (a
  // cancelled one stays until its query expires): the first sample is
  // refused when it finds no room there.
  Handled Handle(Request* request, HeldBytes* held = nullptr);
  // REQUIRES: the token; true while no sample of the slot was accepted.
  bool FirstSample() const;

  // REQUIRES: the token. The accepted sample's profile text, behind the
  // slot's earlier samples; wake resumes its connection's reading.
  std::shared_ptr<SampleInput> OpenSample(std::string tag, std::function<void()> wake);
  // REQUIRES: the token. The stream of `in` ended: the sample is handed over,
  // counted among the profiles in flight when it completes the profile.
  void SampleReceived(SampleInput* in, bool upload);
  // Stops the aggregation and lets the project files and the configuration
  // go; later samples get "Broken probe pipe". Never waits.
  void Cancel();
  // The aggregation stopped on its own: later samples are refused. Lock-free.
  void MarkBroken() { state_.store(profileState::kPending); }
  bool aggregationRunning() const;
  // REQUIRES: the token. Builds the slot's configuration once; a failure
  // still leaves one set. One built from project files is charged to held
  // for as long as the slot keeps it; when it finds no room there, the files
  // are left out (logged under tag) and the configuration is the spec's.
  Status ParseConfiguration(std::shared_ptr<const configuration::Spec> spec, const Request& request,
                            HeldBytes* held = nullptr, const std::string& tag = "");

  // The token. TakeToken gives it now (true) or queues waiter, whose granted
  // runs (on the releasing thread, without the slot's lock) when it is its
  // turn. Withdraw takes a waiter out of the queue: false when it was
  // granted meanwhile (its granted runs or ran).
  bool TakeToken(uint64_t waiter, std::function<void()> granted);
  bool Withdraw(uint64_t waiter);
  void ReleaseToken();

  void SetAgent(Agent* agent);
  Agent* agent() const;

  int64_t Remainder() const { return aggregSamples_.load() - length_.load(); }
  bool IsFull() const { return length_.load() >= aggregSamples_.load(); }
  bool IsEmpty() const { return length_.load() == 0; }
  // Doubles the back-off wait (0 becomes 1 s) and returns it; atomic.
  std::chrono::nanoseconds IncreaseWait();
  int64_t UpdateProgress();
  int64_t progress() const { return progress_.load(); }
  profileState state() const { return state_.load(); }
  // REQUIRES: the token. Whether ParseConfiguration ran (the first sample's).
  bool Configured() const { return configured_; }
  // The configuration, for as long as the caller holds it; none before
  // ParseConfiguration, and once the profile was cancelled or written.
  std::shared_ptr<const configuration::Configuration> Configuration() const;

  // Identity of the first sample; safe from any thread.
  struct Identity {
    std::string signature, probeID, probeSecret;
  };
  Identity identity() const;

  std::string CollabToken() const { return collabToken_; }
  // The query's agent ids, as the upload names them, read in place.
  http::AgentIDs AgentIDs() const;
  const std::string& ProfileTitle() const { return profileTitle_; }
  const std::string& UserID() const { return userID_; }
  const std::string& SubProfile() const { return subProfile_; }
  const std::string& Expires() const { return expires_; }
  const std::string& Slot() const { return slot_; }
  const std::string& SignedPart() const { return signedPart_; }
  // The project files the slot keeps for its upload, for as long as a reader
  // holds them; none once the profile was cut or cancelled, or written.
  // Their contents are the token holder's (the first sample stores and reads
  // them) and then the aggregation's (the last sample's upload takes them).
  std::shared_ptr<ProjectFiles> Files() const;
  // REQUIRES: the token. Keeps body as *which, and its charge; a profile cut
  // or cancelled meanwhile lets both go at once.
  void KeepFile(std::string ProjectFiles::*which, std::string body, HeldBytes::Charge charge);
  // The files and their charges go now, or when their last reader is done.
  void DropFiles();
  const Verifier& verifier() const { return verifier_; }
  void StateClean() { state_.store(profileState::kClean); }
  // The upload of the finished profile, with the first sample's identity; the
  // project files go with it.
  std::unique_ptr<http::ProfileRequest> NewProfileRequest(std::string body);

  // Where the truncation message points users; a build setting.
  static constexpr const char* kTroubleshootingURL = "https://korvane.example/docs/troubleshooting";

 private:
  struct Waiter {
    uint64_t id;
    std::function<void()> granted;
  };
  std::shared_ptr<Aggregator> run() const;

  // Set by the first sample, read-only afterwards.
  std::vector<std::string> acceptedServerIDs_;
  Verifier verifier_;
  std::shared_ptr<log::Logger> logger_;
  std::string slot_, expires_, collabToken_, userID_;
  // "agentIds" as sent: split only for the upload.
  std::string agentIds_;
  std::string profileTitle_, signedPart_, subProfile_;
  bool configured_ = false;
  const Aggregator::Env* env_;

  std::atomic<int64_t> length_{0};
  std::atomic<int64_t> aggregSamples_{0};
  std::atomic<profileState> state_{profileState::kPending};
  std::atomic<int64_t> progress_{0};
  std::atomic<int64_t> wait_{0};  // nanoseconds

  // Set by each dialogue; the trace intake reads the identity from any thread,
  // and a cancel from any thread lets the files go.
  mutable Mutex id_mu_;
  std::string signature_ KVN_GUARDED_BY(id_mu_);
  std::string probeID_ KVN_GUARDED_BY(id_mu_);
  std::string probeSecret_ KVN_GUARDED_BY(id_mu_);
  // The agent outlives every aggregation of its slots.
  Agent* agent_ KVN_GUARDED_BY(id_mu_) = nullptr;
  std::shared_ptr<ProjectFiles> files_ KVN_GUARDED_BY(id_mu_);
  // With its charge, when built from project files: both go with its last
  // reader once the profile is cancelled or written.
  std::shared_ptr<const configuration::Configuration> configuration_ KVN_GUARDED_BY(id_mu_);
  // The place in the agent's bound of what the slot keeps of its query.
  HeldBytes::Charge kept_ KVN_GUARDED_BY(id_mu_);
  // The fields the slot keeps of its query.
  std::array<std::string*, 11> queryFieldsLocked() KVN_REQUIRES(id_mu_);
  // They leave the bound: the slot leaves the table (a first sample refused)
  // or its profile goes to its upload. What is left goes with the last
  // dialogue that holds the slot.
  void releaseQuery();

  mutable Mutex mu_;
  bool held_ KVN_GUARDED_BY(mu_) = false;  // the token
  std::deque<Waiter> waiters_ KVN_GUARDED_BY(mu_);
  int64_t reqCount_ KVN_GUARDED_BY(mu_) = 0;
  std::shared_ptr<Aggregator> run_ KVN_GUARDED_BY(mu_);  // the current aggregation
};

}  // namespace korvane::probe
