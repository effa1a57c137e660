// Copyright korvane authors.
//
// APM: the agent's trace intake. AddTrace parses a trace message, files it in
// the bucket of its credentials (one bucket per credentials string, the empty
// one included), re-samples it against the rate the service set for that
// environment, and every 100 traces (or every 20 seconds) the bucket's pending
// traces become one gzip-compressed batch on the Traces queue, which the
// TraceSender drains. Each bucket also carries its environment's configuration
// (returned with every trace as a ProbeConfig) and a stock of signed profiling
// queries, asked for on ProfileQueriesRequest and handed out by
// RequestProfileQuery.
//
// Threads: AddTrace, RequestProfileQuery, UpdateProfileQueries and the sender's
// calls may come from any number of tasks. Lock order: the manager's lock
// before a bucket's lock; compression and the hand-off to Traces run on the
// intake's own workers outside every lock, so intake never waits for gzip or
// for the uploader. Where nobody drains Traces, a batch that finds it full
// waits briefly and is then discarded with a log line. Every byte of trace
// held, from a bucket to the end of its batch's upload, counts in one bound
// (heldTraceLimit, TraceBudget), and so do the buckets, kept to a sixteenth of
// it: at it, room is made from the credentials that the service refused, then
// from those it has not accepted, then from those it accepted, holding the
// most, oldest first. What the service made of a credentials string (its
// standing, a ban's end) outlives its bucket. Buckets are made by the
// extension's messages only, never by the service's answers. Timers (flushes,
// the 5-minute collection of idle buckets, key-page locks) run on a
// TimerService, so tests drive them with a FakeClock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/status.h"
#include "client/apm/env_config.h"
#include "client/apm/trace_budget.h"
#include "client/http/agent_service.h"
#include "client/http/signature.h"
#include "client/statsd/statsd.h"
#include "log/limiter.h"
#include "log/logger.h"

namespace korvane::apm {

// (probe id, probe token) -> true while a profile of those credentials is open.
using ProfileChecker = std::function<bool(const std::string& id, const std::string& token)>;
// A uniform draw from 0 to 100000 inclusive.
using Dice = std::function<int64_t()>;

// Key pages' query fetches of credentials the service has not accepted: this
// many at once, then one per interval, across all of them. Accepted ones are
// not counted, and fetch as soon as the service accepts them.
inline constexpr int kUnacceptedFetchBurst = 10;
inline constexpr Duration kUnacceptedFetchInterval = std::chrono::seconds(2);

// The longest credentials string (the "korvane-auth" line's value) the
// intake takes: an id and a token of 255 bytes each and their colon, the
// longest the extension's profiling path accepts (its tracing path checks no
// length, and stops tracing for a while once a trace is refused). Every bucket, batch and request
// for queries keeps copies of its string: a flat charge per bucket covers them only up to a length,
// and a peer would choose any. A longer one is refused, its trace or request
// with it.
inline constexpr size_t kMaxCredentials = 511;
// Fails with "Invalid APM payload: 'korvane-auth' may hold at most 511
// bytes, this one N" for a longer string.
Status checkCredentials(const std::string& credentials);

struct APMOptions {
  TimerService* timers = nullptr;  // null: the APM makes one on the real clock
  // Makes each new bucket's dice; null: a generator seeded with the creation time.
  std::function<Dice()> newDice;
  // Tasks that gzip batches and hand them to Traces; at most kTraceCompressors
  // (the trace bound's share rule).
  int compressWorkers = kTraceCompressors;
  // How long a finished batch waits for room on a full Traces before it is discarded.
  Duration tracesHandOffWait = std::chrono::seconds(5);
  // Bytes of traces held, across credentials, uncompressed or compressed until
  // their upload ends (the agent's profile-buffer-limit). 0: no bound.
  size_t heldTraceLimit = 0;
  // Counts the traces dropped at that bound; may be null.
  std::shared_ptr<statsd::Client> statsd;
  // Where the lines a peer can provoke go (each trace, credentials string or
  // answer to them may bring one), at most one a second of each kind; null:
  // each is written.
  std::shared_ptr<log::LineLimiter> lines;
};

class envManager;

class APM {
 public:
  static constexpr size_t kQueueCapacity = 100;

  APM(std::shared_ptr<log::Logger> logger, int64_t tracesThreshold, Duration timeThreshold,
      ProfileChecker profileChecker, APMOptions options = {});
  ~APM();  // stops the timers and the compression workers; pending batches are lost
  APM(const APM&) = delete;
  APM& operator=(const APM&) = delete;

  // Finished compressed batches; drained by the TraceSender's feeder.
  Channel<std::shared_ptr<http::APMTracesBatch>> Traces{kQueueCapacity};
  // Credentials whose bucket needs profiling queries; drained by the daemon.
  Channel<std::string> ProfileQueriesRequest{kQueueCapacity};

  // Files one trace message (its lines, without the ending empty line). *config
  // is always set to the configuration copy of the credentials' bucket, also on
  // failure. Fails with "Invalid APM payload: ...", the ban error or the
  // trace bound's (a trace past its share); a trace discarded by re-sampling
  // and a "noop" configuration request are no error.
  Status AddTrace(const std::vector<std::string>& lines, ProbeConfig* config);

  // A profiling query for a key page that asks for one, or "" (see the log
  // line of the step that said no). Never fails otherwise.
  std::string RequestProfileQuery(const std::vector<std::string>& lines);
  // The queries fetched for these credentials; an empty list (a failed fetch)
  // only marks the request as answered. Nothing when their bucket is gone.
  void UpdateProfileQueries(const std::string& credentials, std::vector<http::Signature> queries);

  // For the TraceSender. None of these makes a bucket.
  // The service refused the credentials' traces (4xx). until: none bans for
  // 10 minutes. Their traces, and their bucket, go first at the trace bound.
  void banCredentials(const std::string& credentials, std::optional<WallTime> until);
  // The service took the credentials' traces (2xx): their traces, and their
  // bucket, go last at the trace bound, those of credentials taken earlier
  // last of all; their key pages' queries are fetched at once.
  void acceptCredentials(const std::string& credentials);
  // The label and configuration version of the credentials' bucket; without
  // one, the label and the default version.
  std::pair<std::string, std::string> getBucketLabelAndVersion(const std::string& credentials);
  // Nothing when the credentials have no bucket.
  void updateEnvConfig(const std::string& credentials, EnvConfig config,
                       const std::string& version);

  const std::shared_ptr<log::Logger>& logger() const { return logger_; }
  Clock* clock() const;
  // Buckets alive; for tests and benchmarks.
  size_t bucketCount() const;
  // Bytes of trace held in the bound, and of the buckets, which count in it
  // too; the most buckets kept; the standings kept; for tests.
  size_t heldTraceBytes() const;
  size_t heldBucketBytes() const;
  size_t bucketsMax() const;
  size_t standingsKept() const;
  // Batches dropped at the bound whose records are still referenced (by the
  // send queue, a retry): the sender sweeps them out of its queue.
  size_t droppedBatchesHeld() const;
  // One pass of the idle-bucket collection (it also runs every 5 minutes).
  void runGC();

 private:
  std::shared_ptr<log::Logger> logger_;
  ProfileChecker profileChecker_;
  std::unique_ptr<envManager> envManager_;
};

// tracesThreshold <= 0 becomes 100; timeThreshold <= 0 becomes 20 seconds.
std::shared_ptr<APM> NewAPM(std::shared_ptr<log::Logger> logger, int64_t tracesThreshold,
                            Duration timeThreshold, ProfileChecker profileChecker,
                            APMOptions options = {});

}  // namespace korvane::apm
