// Copyright korvane authors.
//
// Profile: one open profile slot, the state the agent keeps while the samples
// of one profile arrive on separate connections. Handle decides the reply to
// each sample; AggregateGraph hands a read sample to the slot's aggregation
// task, which merges every sample into one call graph and, once the last one
// is in, tags, transforms (failing closed around the anonymiser), writes it
// and queues it on the agent's Profiles for upload.
//
// Threading: the connection that holds the slot's lock (TryLockWithTimeout /
// Lock) calls Handle, ParseConfiguration and the body setters; the aggregation
// task reads only what the first sample set. state, length, wait and progress
// are atomics; the identity read by the slot table's credentials check has its
// own small lock. Each aggregation task owns its queue, so a task that is
// still winding down can never close the queue of its successor.
#pragma once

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
#include "client/panichandler/panichandler.h"
#include "client/probe/configuration/configuration.h"
#include "client/probe/pending.h"
#include "client/probe/request.h"
#include "client/probe/response.h"
#include "log/logger.h"

namespace korvane::probe {

class Agent;

// The agent's signature check: (signature, signed data) -> verified.
using Verifier = std::function<bool(const std::string&, const std::string&)>;

enum class profileState : uint8_t { kPending = 0, kClean = 1 };

// One sample waiting for aggregation.
struct Aggregation {
  io::ChunkedBuffer buf;   // the sample's profile text
  std::string requestID;   // the dialogue's log tag
  bool upload = false;     // this sample completes the profile
  PendingProfile pending;  // counted from here when upload is set
  const std::string& ID() const { return requestID; }
};

class Profile : public std::enable_shared_from_this<Profile> {
 public:
  // The aggregation task runs on tasks, which must outlive the slot's use.
  Profile(std::vector<std::string> acceptedServerIDs, Verifier verifier,
          std::shared_ptr<log::Logger> logger, panichandler::Tasks* tasks);
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  struct Handled {
    std::shared_ptr<const Response> response;
    bool final = false;
  };
  // start_aggregation is always true in the agent; tests may keep the task
  // from starting.
  Handled Handle(Request* request, bool start_aggregation) KVN_REQUIRES(mu_);

  // Queues a read sample for the aggregation task (never waits).
  void AggregateGraph(io::ChunkedBuffer buf, std::string requestID, bool upload);
  // Stops the aggregation; later samples get "Broken probe pipe". Never waits.
  void Cancel();
  // Builds the slot's configuration once; a failure still leaves one set.
  Status ParseConfiguration(std::shared_ptr<const configuration::Spec> spec,
                            const Request& request);

  void SetAgent(Agent* agent);
  Agent* agent() const;

  int64_t Remainder() const { return aggregSamples_.load() - length_.load(); }
  bool IsFull() const { return length_.load() >= aggregSamples_.load(); }
  bool IsEmpty() const { return length_.load() == 0; }
  // Doubles the back-off wait (0 becomes 1 s) and returns it; atomic.
  std::chrono::nanoseconds IncreaseWait();
  int64_t UpdateProgress();
  int64_t progress() const { return progress_.load(); }
  int64_t reqCount() const KVN_REQUIRES(mu_) { return reqCount_; }
  profileState state() const { return state_.load(); }
  bool aggregationRunning() const;
  const configuration::Configuration* Configuration() const { return configuration_.get(); }

  // Identity of the first sample; safe from any thread.
  struct Identity {
    std::string signature, probeID, probeSecret;
  };
  Identity identity() const;

  std::string CollabToken() const { return collabToken_; }
  const std::vector<std::string>& AgentIDs() const { return serverIDs_; }
  const std::string& ProfileTitle() const { return profileTitle_; }
  const std::string& UserID() const { return userID_; }
  const std::string& SubProfile() const { return subProfile_; }
  const std::string& Expires() const { return expires_; }
  const std::string& Slot() const { return slot_; }
  const std::string& SignedPart() const { return signedPart_; }
  std::string* YamlDotFileBody() { return &yamlDotFileBody_; }
  std::string* YamlRequestBody() { return &yamlRequestBody_; }
  std::string* ComposerLockBody() { return &composerLockBody_; }
  const Verifier& verifier() const { return verifier_; }
  void StateClean() { state_.store(profileState::kClean); }

  // The slot's lock: a dialogue holds it while it serves a sample; the one
  // that created the slot gets it held.
  bool TryLockWithTimeout(std::chrono::nanoseconds span) KVN_TRY_ACQUIRE(true, mu_) {
    return mu_.TryLockFor(span);
  }
  bool TryLock() KVN_TRY_ACQUIRE(true, mu_) { return mu_.TryLock(); }
  void Lock() KVN_ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() KVN_RELEASE(mu_) { mu_.Unlock(); }
  // Tells the analysis that the caller holds the slot's lock where it cannot
  // see so (a slot created on the caller's behalf); checks nothing.
  void AssertLocked() const KVN_ASSERT_CAPABILITY(mu_) {}

  // Where the truncation message points users; a build setting.
  static constexpr const char* kTroubleshootingURL = "https://korvane.example/docs/troubleshooting";

 private:
  struct Queue;
  void startAggregation();
  void runAggregation(const std::shared_ptr<Queue>& q, std::stop_token stop);
  // Merges, and on the last sample writes and queues; false ends the task.
  bool aggregateOne(Queue& q, Aggregation& sample);
  bool finish(const std::string& id, PendingProfile pending, std::stop_token stop);

  // Set by the first sample, read-only afterwards.
  std::vector<std::string> acceptedServerIDs_;
  Verifier verifier_;
  std::shared_ptr<log::Logger> logger_;
  std::string slot_, expires_, collabToken_, userID_;
  std::vector<std::string> serverIDs_;
  std::string profileTitle_, signedPart_, subProfile_;
  std::string yamlRequestBody_, yamlDotFileBody_, composerLockBody_;
  std::unique_ptr<configuration::Configuration> configuration_;
  panichandler::Tasks* tasks_;

  int64_t reqCount_ KVN_GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> length_{0};
  std::atomic<int64_t> aggregSamples_{0};
  std::atomic<profileState> state_{profileState::kPending};
  std::atomic<int64_t> progress_{0};
  std::atomic<int64_t> wait_{0};  // nanoseconds

  // Set by each dialogue; the trace intake reads the identity from any thread.
  mutable Mutex id_mu_;
  std::string signature_ KVN_GUARDED_BY(id_mu_);
  std::string probeID_ KVN_GUARDED_BY(id_mu_);
  std::string probeSecret_ KVN_GUARDED_BY(id_mu_);
  // The agent joins every aggregation task before it goes.
  Agent* agent_ KVN_GUARDED_BY(id_mu_) = nullptr;

  mutable Mutex q_mu_;
  std::shared_ptr<Queue> queue_ KVN_GUARDED_BY(q_mu_);  // the current task's queue

  // Owned by the aggregation task while it runs.
  std::unique_ptr<graph::Profile> aggreg_;

  TimedMutex mu_;
};

}  // namespace korvane::probe
