// Copyright korvane authors.
//
// Inside the trace intake: the per-credentials buckets and their manager.
// Locks: envManager::mutex guards the bucket map; bucket::mutex guards a
// bucket's changing fields. Order: the manager's lock before a bucket's; no
// code takes the manager's lock while holding a bucket's. Nothing here waits on
// a full queue while holding either lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "client/apm/apm.h"
#include "client/apm/env_config.h"
#include "client/apm/trace.h"
#include "client/http/signature.h"

namespace korvane::apm {

class envManager;

// One flush: pending traces leave the bucket in one of these. A trace is kept
// as its rendered block of the batch body: one allocation instead of a map.
struct tracesBatch {
  std::vector<std::string> traces;
  int64_t droppedCounter = 0;
  WallTime expiresAt;
};

class bucket : public std::enable_shared_from_this<bucket> {
 public:
  bucket(envManager* mgr, std::string credentials);

  // Never change after creation; read without the lock.
  const std::string credentials;
  std::string label;
  envManager* const mgr;
  std::shared_ptr<log::Logger> logger;

  std::mutex mutex;
  std::vector<std::string> traces;      // guarded by mutex; rendered blocks, oldest first
  int64_t droppedCounter = 0;           // guarded by mutex
  EnvConfig config;                     // guarded by mutex
  WallTime bannedUntil{};               // guarded by mutex; epoch: never banned
  WallTime lastActivity{};              // guarded by mutex; epoch: none yet
  bool closed = false;                  // guarded by mutex
  std::vector<http::Signature> profileQueries;  // guarded by mutex
  bool profileQueriesRequested = false;         // guarded by mutex
  Dice dice;                                    // guarded by mutex
  TimerService::TimerId flushTimer = 0, provisionTimer = 0;  // guarded by mutex

  void start();  // arms the periodic flush and query provisioning
  // block: the trace rendered (RenderTraceBlock); rendered again when re-sampling rewrites its rate.
  Status addTrace(Trace trace, std::string block);
  bool isBanned(WallTime now) const;  // REQUIRES: mutex held
  void ban(WallTime until);
  void flushPeriodic();
  void unsafeFlush();                 // REQUIRES: mutex held
  Status close();
  ProbeConfig getProbeConfigCopy(const Trace& trace);
  void touch();

  // Profiling queries.
  void provisionProfileQueries();
  void unsafeProvisionProfileQueries();  // REQUIRES: mutex held
  bool unsafeNeedProfileQueries();       // REQUIRES: mutex held
  std::string requestProfileQuery(const std::string& keyPageID, const std::string& uri, const std::string& method);
  void updateConfig(EnvConfig config, const std::string& version);
  void updateProfileQueries(std::vector<http::Signature> queries);

 private:
  void armFlushTimer();
  void armProvisionTimer();
};

// A flushed batch on its way to compression.
struct pendingBatch {
  std::string credentials, label;
  std::shared_ptr<log::Logger> logger;
  tracesBatch batch;
};

class envManager {
 public:
  envManager(APM* apm, std::shared_ptr<log::Logger> logger, int64_t tracesThreshold, Duration timeThreshold,
             APMOptions options);
  ~envManager();

  std::shared_ptr<bucket> getEnvBucket(const std::string& credentials);
  void runGC();
  void banCredentials(const std::string& credentials, std::optional<WallTime> until);
  std::pair<std::string, std::string> getBucketLabelAndVersion(const std::string& credentials);
  size_t size() const;

  // Hands a flushed batch to the compression workers without waiting.
  void forward(pendingBatch b);

  std::shared_ptr<log::Logger> logger;
  const int64_t tracesThreshold;
  const Duration timeThreshold;
  Channel<std::shared_ptr<http::APMTracesBatch>>* const chTracesBatch;
  Channel<std::string>* const chProfileQueriesRequest;
  TimerService* timers = nullptr;
  Clock* clock = nullptr;
  std::function<Dice()> newDice;

 private:
  std::shared_ptr<bucket> unsafeCreateBucket(const std::string& credentials);
  void armGC();
  void compressLoop();
  void sendTracesRequest(pendingBatch& b);

  std::unique_ptr<TimerService> own_timers_;
  Duration handOffWait_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<bucket>> buckets_;  // guarded by mutex_
  TimerService::TimerId gcTimer_ = 0;
  std::atomic<bool> stopping_{false};
  std::stop_source stop_;  // ends a hand-off wait when the manager goes
  Channel<pendingBatch> pending_;
  std::vector<std::thread> workers_;
};

// The gzip-compressed batch body of these rendered traces, in order.
Result<std::string> buildBatchBody(const std::vector<std::string>& blocks);

// The label of a bucket in log lines; a token shows at most 5 characters.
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

}  // namespace korvane::apm
