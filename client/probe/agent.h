// Copyright korvane authors.
//
// Agent: the agent core that both programs host. It listens on a unix or TCP
// socket, tells the three dialogues of each probe connection apart and drives
// them: the profiler dialogue through the slot table, the trace and
// profile-query dialogues through the trace intake. Finished profiles leave on
// Profiles (dropped, and logged, when it is full: no worker waits for room),
// which the agent's upload tasks hand to the program's upload; profiler
// failures are offered to Errors (dropped when it is full).
//
// Connections are served without a thread waiting on any peer: event loops
// (epoll) own every read and write of every dialogue at the peer's pace, and
// a fixed set of workers does the CPU work on bytes already received (reply
// building with its signature check, configuration, stream parsing and
// merging, writing profiles). A slot's lock is a token a dialogue holds across
// loop turns and jobs; waiting for it is a timer. Profile streams are parsed
// as they arrive, within a budget of unparsed bytes across all connections
// (past it the loops stop reading streams). Each phase that waits for the
// peer has its own deadline; the connections open at once are bounded
// (maxConnections): at the bound a connection that waits is closed to make
// room (one waiting for its request first, then one waiting for its peer or
// its slot, then the profile stream silent longest), and a new one is refused
// only while none can be.
//
// Life: NewAgent, Listen once, StartUploads, Accept on a task of the
// program's (it runs the loops and returns after Close), then Close. Close
// stops accepting, closes the connections that wait for a first byte or
// between dialogues, lets the dialogues under way finish for up to
// drainTimeout and cuts the rest; slots, their timers, aggregations and
// uploads go on, so a program that wants their profiles waits until none is
// pending (ProfilesWG; DrainProfiles, without uploads). Destroying the agent
// ends whatever still runs: open connections are cut, aggregations dropped,
// and every thread is joined.
//
// Thread-safe: UpdatePublicKeys and SetServerIDs swap whole values that each
// dialogue reads once; counters are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/net/net.h"
#include "base/status.h"
#include "client/apm/apm.h"
#include "client/app/keys.h"
#include "client/app/spec.h"
#include "client/http/agent_service.h"
#include "client/panichandler/panichandler.h"
#include "client/probe/configuration/spec.h"
#include "client/probe/held.h"
#include "client/probe/pending.h"
#include "client/probe/readwriter.h"
#include "client/probe/serve.h"
#include "client/probe/slots.h"
#include "client/probe/source.h"
#include "client/probe/strand.h"
#include "client/probe/stream_budget.h"
#include "client/probe/workers.h"
#include "client/statsd/statsd.h"
#include "log/limiter.h"
#include "log/logger.h"

namespace korvane::probe {

// What the agent needs of the trace intake (the APM, or a test's stand-in).
class TraceIntake {
 public:
  virtual ~TraceIntake() = default;
  struct Added {
    TraceReplyConfig config;
    std::string bucketLabel;
    bool noop = false;  // the probe listed the capability "noop"
    Status error;
  };
  virtual Added AddTrace(const std::vector<std::string>& lines) = 0;
  // A pre-signed profiling query, or "" when none is available.
  virtual std::string RequestProfileQuery(const std::vector<std::string>& lines) = 0;
};

using ProfileChecker = apm::ProfileChecker;
class Loop;
// Makes the intake from (logger, traces threshold, time threshold, checker).
using TraceIntakeFactory = std::function<std::shared_ptr<TraceIntake>(
    std::shared_ptr<log::Logger>, int64_t, std::chrono::nanoseconds, ProfileChecker)>;

// What the program sets the agent up with. The durations' defaults are the
// shipped ones; tests shorten them.
struct AgentOptions {
  static constexpr int64_t kDefaultMaxConnections = 4096;
  static constexpr size_t kDefaultProfileBufferLimit = size_t{256} << 20;
  static constexpr size_t kDefaultProfileGraphLimit = size_t{256} << 20;
  static constexpr int kMaxLoops = 4;  // when one per processor

  // The "Agent-Version" line of the profiles it writes.
  std::string agentVersion = "Unknown";
  // How long a dialogue waits for a busy slot's token: timed on the slot
  // timers' clock, and the phase's deadline on its loop as well.
  std::chrono::nanoseconds lockWait = std::chrono::seconds(1);
  std::chrono::nanoseconds tombLife = std::chrono::seconds(30);
  // The bound on a connection's whole life.
  std::chrono::nanoseconds connDeadline = std::chrono::hours(1);
  // Without a byte from the peer for this long, a connection is closed: while
  // its request lines come, and while its size blocks come or a line of its
  // profile stream stays unfinished. A profile stream between lines waits for
  // the profiled request (and a later body) within connDeadline only.
  std::chrono::nanoseconds payloadTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds blockTimeout = std::chrono::seconds(30);
  // A reply or header section the peer does not read for this long.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  // A profile stream being parsed whose peer sent nothing for this long gives
  // its turn to one that waits (its graph waits with it).
  std::chrono::nanoseconds streamYield = std::chrono::seconds(1);
  // A profile stream is read at most this much per loop turn, so that one
  // fast peer never holds its loop's other connections up.
  size_t streamTurn = size_t{1} << 20;
  // How long Close lets dialogues under way finish.
  std::chrono::nanoseconds drainTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds zombieDial = std::chrono::milliseconds(200);
  // Slot timers and the slot's lock wait; null: the agent's own service on
  // the real clock.
  TimerService* timers = nullptr;
  // The trace intake; empty: a new APM (on the slot timers' service).
  TraceIntakeFactory intake;
  // The lines a peer can provoke at will, at most one a second of each kind
  // (log/limiter.h): the program's, shared with its other parts; null: the
  // agent's own, on the slot timers' service. The new APM takes it too.
  std::shared_ptr<log::LineLimiter> lines;
  // Connections open at once (at least 1). Where the open-files limit leaves
  // room for fewer (beside the agent's own descriptors), fewer: said once,
  // as a WARNING, when the agent is made.
  int64_t maxConnections = kDefaultMaxConnections;
  // Event loops serving connections; 0: one per processor, at most kMaxLoops.
  int loops = 0;
  // Workers (threads of CPU work), which is also how many profile streams are
  // parsed at once; 0: one per processor less one, at least one. The programs
  // pass the process's thread limit.
  int workers = 0;
  // Profile-stream bytes received and not yet parsed (unfinished lines
  // included), across connections; and apart, as much again for request lines
  // past each connection's first kFreeRequestBytes and the project files of
  // open profiles (HeldBytes), and again for the traces the APM holds,
  // uncompressed or compressed until their upload ends.
  size_t profileBufferLimit = kDefaultProfileBufferLimit;
  // What one profile's graph and headers may take in memory, all its samples
  // merged; past it the profile is dropped. The graphs of profiles waiting
  // for their PHP side take kWaitingGraphs times as much together; past that
  // the one waiting longest is dropped.
  size_t profileGraphLimit = kDefaultProfileGraphLimit;
};

class Agent {
 public:
  using ProfileQueue = Channel<PendingProfile>;

  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Opens the listening socket; the error's text is the one to report.
  Status Listen(const Source& source);
  // Serves connections until Close; run it on a task of its own.
  void Accept();
  // Stops accepting (the listener is closed), closes the connections that
  // wait for a first byte or between dialogues, gives the others up to
  // drainTimeout, cuts what is left and ends Accept.
  Status Close();
  // The listener's address ("tcp://:0" gives the chosen port).
  std::string Addr() const;

  void UpdatePublicKeys(clientapp::PublicKeys keys);
  void SetServerIDs(std::vector<std::string> ids);
  // The verifier of every slot: some current key verifies signature over data.
  bool validate(const std::string& signature, const std::string& data) const;

  // Takes profiles off Profiles and hands each to handle (which owns it then),
  // until no profile is pending; each leaves ProfilesWG once handled.
  void DrainProfiles(const std::function<void(std::unique_ptr<http::ProfileRequest>)>& handle);

  // The program's upload of one finished profile; the profile leaves
  // ProfilesWG once it returns.
  using Uploader = std::function<void(http::ProfileRequest& profile)>;
  // Starts the kUploaders tasks that take profiles off Profiles and hand each
  // to upload, one at a time each, until StopUploads. Once, when the program
  // starts: its shutdown and drain then start no thread.
  void StartUploads(Uploader upload);
  // Asks the upload tasks to end and joins them: an upload under way ends
  // first, a profile still queued is dropped. The program calls it before
  // what upload uses goes; the agent's end calls it too.
  void StopUploads();

  std::string Collector;  // set by the daemon; not read here
  // Returns of the listener's accept, failed ones included; `run` reads it to
  // tell whether any probe connected.
  std::atomic<int64_t> AcceptsReturned{0};
  std::atomic<int64_t> Upload{0};
  // Profiles in flight (see PendingProfile): declared before the queue that
  // holds some of them, so that it outlives them.
  WaitGroup ProfilesWG;
  ProfileQueue Profiles{100};
  // Tasks that upload what Profiles holds (StartUploads), one profile at a
  // time each. A task per profile let a service that does not answer hold a
  // thread (and the profile) for each, and the queue never filled: with a
  // few, profiles wait on the queue, whose bound applies.
  static constexpr int kUploaders = 4;
  Channel<Status> Errors{10};
  // The trace intake; its queues are the program's to drain. Null only when
  // the options gave a stand-in. Its timers run on the agent's service: it
  // must not outlive the agent.
  std::shared_ptr<apm::APM> APM;

  TraceIntake* intake() const { return intake_.get(); }
  Slots* slots() const { return slots_.get(); }
  const std::shared_ptr<const configuration::Spec>& probeSpec() const { return probeSpec_; }
  const std::shared_ptr<log::Logger>& logger() const { return logger_; }
  const std::shared_ptr<log::LineLimiter>& lines() const { return lines_; }
  const AgentOptions& options() const { return options_; }
  // Where the open-files limit leaves room for fewer connections than
  // maxConnections, which bound is in force and why (the program says it);
  // else "".
  const std::string& OpenFilesBound() const { return filesBound_; }
  // Where the open-files limit leaves no room for a connection and one more
  // that makes room, why, and the least limit that does (a program refuses
  // to serve); else "". The agent then serves one connection at a time.
  const std::string& OpenFilesShort() const { return filesShort_; }
  // Connections in service (tests).
  int64_t InService() const { return inService_.load(); }
  // Workers, and the most profile-stream bytes held unparsed at once (tests).
  int Workers() const { return pool_->size(); }
  size_t StreamBytesHighWater() const { return budget_->HighWater(); }
  // Request and project-file bytes held now, and at most at once (tests).
  size_t HeldBytesNow() const { return held_->Held(); }
  size_t HeldBytesHighWater() const { return held_->HighWater(); }
  // The most the graphs of profiles waiting for their PHP side held at once,
  // as profile-graph-limit measures them (tests).
  size_t WaitingGraphBytesHighWater() const { return budget_->WaitingGraphsHighWater(); }

 private:
  friend std::shared_ptr<Agent> NewAgent(std::vector<std::string>,
                                         std::shared_ptr<const clientapp::SpecConfig>,
                                         clientapp::PublicKeys, std::shared_ptr<statsd::Client>,
                                         std::shared_ptr<log::Logger>, AgentOptions);
  Agent();

  friend class Loop;
  friend class Served;

  // What a dialogue step leaves: the connection's end, a wait for another
  // payload on it (after a profile-query reply without a query), or a
  // profiler dialogue to run.
  enum class Next { kEnd, kAnotherPayload, kProfile };
  Next handleProtocol(ReadWriter& rw, const std::vector<std::string>& payload);
  void handleAPMProtocol(ReadWriter& rw, const std::vector<std::string>& payload);
  Next handleAPMRequestProfileQueryProtocol(ReadWriter& rw,
                                            const std::vector<std::string>& payload);
  void offerError(const std::string& tag, const Status& st);
  std::shared_ptr<const clientapp::PublicKeys> keys() const;
  std::vector<std::string> serverIDs() const;

  // Serving (agent_serve.cpp).
  // Counts a new connection in service; null when it was refused.
  std::unique_ptr<Served> admit(std::unique_ptr<net::Conn> conn);
  // A connection ends; counted: it had not left the count before.
  void connectionEnded(bool counted);
  // A connection chosen to make room leaves the count before it closes.
  void leaveCount();
  void stopServing();
  // Posts task to every loop.
  void postAll(const std::function<void(Loop&)>& task);

  AgentOptions options_;
  std::shared_ptr<log::Logger> logger_;
  std::unique_ptr<TimerService> ownTimers_;
  // After the timers it runs on; written out when the agent ends.
  std::shared_ptr<log::LineLimiter> lines_;
  std::shared_ptr<const clientapp::SpecConfig> specs_;
  std::shared_ptr<const configuration::Spec> probeSpec_;
  std::shared_ptr<statsd::Client> statsd_;
  // The upload tasks (StartUploads).
  std::unique_ptr<panichandler::Tasks> uploads_;
  // Before all that may keep a charge of it (slots, connections, jobs).
  std::unique_ptr<HeldBytes> held_;
  std::unique_ptr<WorkerPool> pool_;
  // Configurations of large project files, one at a time.
  std::unique_ptr<Strand> largeConfigs_;
  std::unique_ptr<StreamBudget> budget_;
  Aggregations aggregations_;
  Aggregator::Env env_;
  std::shared_ptr<Slots> slots_;
  std::shared_ptr<TraceIntake> intake_;
  Evictables evictables_;

  mutable Mutex mu_;
  std::shared_ptr<const clientapp::PublicKeys> pks_ KVN_GUARDED_BY(mu_);
  std::vector<std::string> serverIDs_ KVN_GUARDED_BY(mu_);
  bool accept_ KVN_GUARDED_BY(mu_) = true;

  std::unique_ptr<net::Listener> l_;
  WaitGroup wg_;
  std::atomic<int64_t> inService_{0};
  // Connection numbers, shared by the loops (0 and 1 tag a loop's listener
  // and task queue).
  std::atomic<uint64_t> nextConn_{2};

  Mutex serve_mu_;
  bool serving_ KVN_GUARDED_BY(serve_mu_) = false;  // Accept ran
  bool closed_ KVN_GUARDED_BY(serve_mu_) = false;   // Close ran
  std::vector<std::unique_ptr<Loop>> loops_ KVN_GUARDED_BY(serve_mu_);

  // What sets the connection bound in force, as its log lines name it.
  const char* boundBy_ = "max-connections";
  std::string filesBound_;
  std::string filesShort_;
  // Connections whose descriptors are open, those chosen to make room and
  // not closed yet included: at descriptorCap_ the loops wait for closes
  // before they accept, so that an accept never fails for want of one.
  std::atomic<int64_t> descriptors_{0};
  int64_t descriptorCap_ = std::numeric_limits<int64_t>::max();
  // At the connection bound: set by the first connection it cost, cleared
  // once the connections in service fall below the bound again.
  std::atomic<bool> atBound_{false};
  std::atomic<int64_t> evicted_{0}, refused_{0};
};

// Null when specs is null. statsdClient may be null (no counters). Reads
// KORVANE_APM_TRACES_THRESHOLD and KORVANE_APM_TIME_THRESHOLD for the trace intake.
std::shared_ptr<Agent> NewAgent(std::vector<std::string> serverIDs,
                                std::shared_ptr<const clientapp::SpecConfig> specs,
                                clientapp::PublicKeys keys,
                                std::shared_ptr<statsd::Client> statsdClient,
                                std::shared_ptr<log::Logger> logger, AgentOptions options = {});

}  // namespace korvane::probe
