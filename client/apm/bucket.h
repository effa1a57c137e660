// Copyright korvane authors.
//
// Inside the trace intake: the per-credentials buckets and their manager.
// Locks: envManager::mutex guards the bucket map; bucket::mutex guards a
// bucket's changing fields. Order: the manager's lock before a bucket's; no
// code takes the manager's lock while holding a bucket's. Nothing here waits on
// a full queue while holding either lock.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/callback_gate.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "client/apm/apm.h"
#include "client/apm/env_config.h"
#include "client/apm/trace.h"
#include "client/apm/trace_budget.h"
#include "client/http/signature.h"

namespace korvane::apm {

class envManager;

// One flush: pending traces leave the bucket in one of these. A trace is kept
// as its rendered block of the batch body (one allocation instead of a map),
// held in the trace budget.
struct tracesBatch {
  std::vector<TraceBudget::Trace> traces;
  int64_t droppedCounter = 0;
  WallTime expiresAt;
};

class bucket : public std::enable_shared_from_this<bucket> {
 public:
  bucket(envManager* mgr, std::string credentials, bool returned);

  // Never change after creation; read without the lock.
  const std::string credentials;
  std::string label;
  envManager* const mgr;
  // The string's previous bucket went at the cap holding traces.
  const bool returned;
  std::shared_ptr<log::Logger> logger;
  // The bucket's place in the trace budget: its standing with the service,
  // and the sampling counts of its batches dropped there.
  TraceBudget::BucketCharge charge;

  Mutex mutex;
  // Rendered blocks, oldest first; some may have been dropped at the bound since.
  std::vector<TraceBudget::Trace> traces KVN_GUARDED_BY(mutex);
  size_t tracesBytes KVN_GUARDED_BY(mutex) = 0;  // what they took of the budget as they came
  int64_t droppedCounter KVN_GUARDED_BY(mutex) = 0;
  EnvConfig config KVN_GUARDED_BY(mutex);
  WallTime lastActivity KVN_GUARDED_BY(mutex){};  // epoch: none yet
  bool closed KVN_GUARDED_BY(mutex) = false;
  size_t listed = 0;  // its place in the manager's list; under the manager's lock
  // Callers of the intake that hold it (heldBucket): taken under the
  // manager's lock, or before the bucket is in the map. A bucket held never
  // goes, so that the trace it was found or made for finds it open.
  std::atomic<int> users{0};
  std::vector<http::Signature> profileQueries KVN_GUARDED_BY(mutex);
  bool profileQueriesRequested KVN_GUARDED_BY(mutex) = false;
  Dice dice KVN_GUARDED_BY(mutex);
  TimerService::TimerId flushTimer KVN_GUARDED_BY(mutex) = 0;
  TimerService::TimerId provisionTimer KVN_GUARDED_BY(mutex) = 0;

  void start();  // arms the periodic flush and query provisioning
  // block: the trace rendered (RenderTraceBlock); rendered again when re-sampling rewrites its
  // rate. Both are left as they were when the bucket is closed.
  Status addTrace(Trace& trace, std::string& block);
  void flushPeriodic();
  void unsafeFlush() KVN_REQUIRES(mutex);
  Status close();
  // Nothing pending: no trace, no sampling count. Takes the counts of the
  // bucket's batches dropped in the budget.
  bool unsafeHoldsNothing() KVN_REQUIRES(mutex);
  ProbeConfig getProbeConfigCopy(const Trace& trace);
  void touch();

  // Profiling queries.
  void provisionProfileQueries();
  void unsafeProvisionProfileQueries() KVN_REQUIRES(mutex);
  bool unsafeNeedProfileQueries() KVN_REQUIRES(mutex);
  std::string requestProfileQuery(const std::string& keyPageID, const std::string& uri,
                                  const std::string& method);
  void updateConfig(EnvConfig config, const std::string& version);
  void updateProfileQueries(std::vector<http::Signature> queries);

 private:
  void armFlushTimer() KVN_REQUIRES(mutex);
  void armProvisionTimer() KVN_REQUIRES(mutex);
};

// A bucket as a caller of the intake holds it, from the search that found or
// made it until the caller is done with it.
class heldBucket {
 public:
  // Under the manager's lock, or before b is in the map: no pass sees b
  // unheld meanwhile.
  explicit heldBucket(std::shared_ptr<bucket> b) : b_(std::move(b)) {
    b_->users.fetch_add(1, std::memory_order_relaxed);
  }
  heldBucket(heldBucket&& other) noexcept = default;
  heldBucket& operator=(heldBucket&&) = delete;
  ~heldBucket() {
    if (b_) b_->users.fetch_sub(1, std::memory_order_release);
  }
  bucket* operator->() const { return b_.get(); }

 private:
  std::shared_ptr<bucket> b_;
};

// A flushed batch on its way to compression.
struct pendingBatch {
  std::string credentials, label;
  std::shared_ptr<log::Logger> logger;
  tracesBatch batch;
};

class envManager {
 public:
  envManager(APM* apm, std::shared_ptr<log::Logger> logger, int64_t tracesThreshold,
             Duration timeThreshold, APMOptions options);
  ~envManager();

  // Makes the bucket when absent: for a trace or a request of the extension only.
  heldBucket getEnvBucket(const std::string& credentials);
  // The bucket, or null when there is none: what the service answers never
  // makes one (a bucket removed meanwhile asks again when it traces again).
  std::shared_ptr<bucket> findEnvBucket(const std::string& credentials) const;
  void runGC();
  void banCredentials(const std::string& credentials, std::optional<WallTime> until);
  void acceptCredentials(const std::string& credentials);
  std::pair<std::string, std::string> getBucketLabelAndVersion(const std::string& credentials);
  size_t size() const;
  // Whether credentials the service has not accepted may have their key
  // pages' queries fetched now: a peer makes those up at will, and each fetch
  // is a request to the service. A rate shared by all of them.
  bool takeUnacceptedFetch();

  // Hands a flushed batch to the compression workers without waiting.
  void forward(pendingBatch b);
  // Every byte of trace held, from a bucket to the end of an upload.
  TraceBudget* budget() const { return budget_.get(); }
  // fn, for a timer of the manager's: it runs only while the manager lives, and the
  // manager's end waits for it once begun (the timer service may outlive the
  // manager, and its Stop does not wait for a callback under way).
  std::function<void()> gated(std::function<void()> fn) const { return gate_.Wrap(std::move(fn)); }

  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<log::LineLimiter> lines;  // never null
  const int64_t tracesThreshold;
  const Duration timeThreshold;
  Channel<std::shared_ptr<http::APMTracesBatch>>* const chTracesBatch;
  Channel<std::string>* const chProfileQueriesRequest;
  TimerService* timers = nullptr;
  Clock* clock = nullptr;
  std::function<Dice()> newDice;

 private:
  // Keeps at most `keep` buckets, within the budget's bound on their number,
  // which leaves the next trace its share. At the cap itself (for a maker)
  // any bucket may go, in the order of their standings: a sixteenth of the
  // cap at once from the new bucket's standing and below, and from a higher
  // standing, or of accepted credentials holding traces whatever the new
  // bucket's standing, only what the cap needs, counting as gone the buckets
  // of lower standings that callers hold at that instant (the one being made
  // included) or that the pass finds in use. A new bucket thus never pushes
  // out one of a higher standing while those of lower standings, held or
  // not, fill its place: the pass stops short, and the cap is passed by those
  // held, one per caller, until the next pass. Ahead of the cap only buckets that hold nothing go,
  // of credentials the service has not accepted (one it accepted would come back for its next trace
  // without the configuration, key page locks and queries it had). A bucket held by a caller never
  // goes. One pass at a time; the buckets' lock only to copy their list and to remove those that
  // go. False when more than `keep` stay.
  struct maker {
    TraceBudget::Standing standing;
    bool returned;  // its string's previous bucket went at the cap holding traces
    size_t most;    // the cap
  };
  bool makeBucketRoom(size_t keep, const maker* making);
  // Of these buckets, the first n that may go, in the order they go (and a
  // few more, for those a caller takes meanwhile): of the lowest standing,
  // those that hold nothing first, then of those accepted last; for a string
  // that comes back after its bucket went at the cap holding traces, the
  // buckets of other such strings, so that the same few take turns past the
  // cap; then those idle longest (a string a peer made up and left). A bucket
  // in use at that moment holds traces and is not idle. Reads every bucket
  // once, and the budget once.
  struct candidate {
    bucket* b;
    TraceBudget::Standing standing;
    bool holds;  // traces, a sampling count, or in use
  };
  struct eviction {
    std::vector<candidate> order;
    // Buckets that callers held as they were read, by standing: not candidates.
    std::array<size_t, 3> held{};
  };
  eviction chooseForEviction(const std::vector<bucket*>& all, size_t n, bool atCap,
                             bool returning) const;
  void unsafeUnlist(bucket* b) KVN_REQUIRES(mutex_);
  // Closes buckets taken out of the map, their traces dropped, and reports
  // those that held any. Outside the manager's lock.
  void retire(std::vector<std::shared_ptr<bucket>> gone);
  // What passes dropped since the last warning. A peer's new credentials
  // bring passes as fast as it sends: one warning a second at most tells
  // them all.
  struct roomReport {
    size_t passes = 0, buckets = 0, holding = 0;
    int64_t traces = 0, discarded = 0;
    std::vector<std::string> labels;  // the first few that held any
  };
  void reportRoom(const roomReport& pass);
  // Strings whose bucket went holding traces, until their next bucket is
  // made: a bounded memory, by a hash of the string, the oldest forgotten
  // first (a peer's made-up strings never come back).
  static size_t lostKey(const std::string& credentials);
  void rememberLost(const std::vector<size_t>& keys);
  bool takeLost(const std::string& credentials);
  void warnRoom();
  // The periodic clean-up, on a gated timer (the timer service may not be the
  // manager's own).
  void armGC();
  void compressLoop();
  void sendTracesRequest(pendingBatch& b);
  // A re-sampling count whose batch lost every trace at the bound rides on
  // the bucket's next batch.
  void giveBackDropped(const std::string& credentials, int64_t droppedCounter);

  std::unique_ptr<TimerService> own_timers_;
  Duration handOffWait_;
  // Before the buckets and batches that hold traces in it; finished batches
  // hold it themselves.
  std::shared_ptr<TraceBudget> budget_;
  Mutex makeMu_;                         // held while a bucket is made; before roomMu_
  Mutex roomMu_;                         // held while buckets leave the map; before mutex_
  std::atomic<bool> roomQueued_{false};  // a pass waits for the timers' task
  // Before then no pass ahead of the cap is queued: the last found too few
  // buckets that may go (under a flood of new credentials each holds its
  // trace), and each reads them all.
  std::atomic<int64_t> aheadAfter_{0};  // the clock's time, in ns
  mutable SharedMutex mutex_;
  // Keyed by a view of the bucket's own string: one copy of the credentials.
  std::unordered_map<std::string_view, std::shared_ptr<bucket>> buckets_ KVN_GUARDED_BY(mutex_);
  // The same buckets, for a pass over them that copies them at once.
  std::vector<bucket*> listed_ KVN_GUARDED_BY(mutex_);
  // The timer callbacks (the buckets' and the clean-up's). One may hold its
  // bucket, whose traces go back to the budget as it goes: they end before
  // the buckets and the budget do.
  CallbackGate gate_;
  std::atomic<TimerService::TimerId> gcTimer_{0};  // the clean-up's next
  std::stop_source stop_;                          // ends a hand-off wait when the manager goes
  Mutex reportMu_;
  roomReport report_ KVN_GUARDED_BY(reportMu_);
  MonoTime lastReport_ KVN_GUARDED_BY(reportMu_){};  // epoch: none yet
  bool reportArmed_ KVN_GUARDED_BY(reportMu_) = false;
  Mutex lostMu_;
  std::unordered_map<size_t, uint64_t> lost_ KVN_GUARDED_BY(lostMu_);  // hash -> its entry's order
  std::deque<std::pair<size_t, uint64_t>> lostOrder_ KVN_GUARDED_BY(lostMu_);
  uint64_t lostNext_ KVN_GUARDED_BY(lostMu_) = 0;
  Mutex fetchMu_;
  int fetchTokens_ KVN_GUARDED_BY(fetchMu_) = kUnacceptedFetchBurst;
  MonoTime fetchRefilled_ KVN_GUARDED_BY(fetchMu_){};
  Channel<pendingBatch> pending_;
  std::vector<std::thread> workers_;
};

// The gzip-compressed batch body of these rendered traces, in order.
Result<std::string> buildBatchBody(const std::vector<std::string>& blocks);

// The label of a bucket in log lines; a token shows at most 5 characters,
// an id at most text::kCutValue bytes and its length.
std::string bucketLabel(const std::string& credentials, bool* warn);
// Shortest plain decimal form of a rate ("0.25", "1", "0.0001").
std::string formatRate(double v);
// Date, time of day and zone of a ban's end.
std::string formatTime(WallTime t);

inline constexpr Duration kGCInterval = std::chrono::minutes(5);
inline constexpr Duration kIdleBucket = std::chrono::hours(12);
inline constexpr Duration kProvisionInterval = std::chrono::minutes(10);
inline constexpr Duration kKeyPageLock = std::chrono::minutes(10);
inline constexpr Duration kDefaultBan = std::chrono::minutes(10);
inline constexpr size_t kPendingBatches = 1000;
inline constexpr Duration kRoomReportInterval = std::chrono::seconds(1);
inline constexpr Duration kAheadRetryInterval = std::chrono::seconds(1);
// Strings remembered as having lost their bucket at the cap, per bucket the
// cap allows: past the cap, up to this many times the cap take turns.
inline constexpr size_t kLostPerBucket = 2;

}  // namespace korvane::apm
