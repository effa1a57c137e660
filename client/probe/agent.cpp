// Copyright korvane authors.

#include "client/probe/agent.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/thread.h"
#include "client/probe/lines.h"
#include "client/probe/protocol.h"
#include "client/sign/sign.h"

namespace korvane::probe {
namespace {

using namespace std::chrono_literals;

std::string masked(const std::string& s) { return s.size() <= 4 ? s : s.substr(0, 4) + "****"; }

// Descriptors the agent keeps for its own use beyond those open when it is
// made, as the daemon uses them at its busiest: its listener; its loops (two
// each, at most AgentOptions::kMaxLoops); for each exchange with the service that may run at
// once (4 profile uploads, 4 profile-query fetches, 5 trace uploads, the key
// and spec refreshes) its connection and the two socket pairs libcurl makes,
// one to wake the transfer and one while it resolves the host name; and the
// few files it reads.
constexpr int64_t kExchanges = Agent::kUploaders + 4 + apm::kTraceUploads + 2;
constexpr int64_t kOwnDescriptors = 1 + 2 * AgentOptions::kMaxLoops + 5 * kExchanges + 4;
// Connections chosen to make room leave the count at once but hold their
// descriptors until their loops close them.
constexpr int64_t kClosingDescriptors = 16;
// The fewest connections it serves with, given its loops: one more than
// them. A loop settles each connection it admits before the next, but until
// then that connection cannot be chosen to make room; with one more than the
// loops, a newcomer always finds one past its admission, which makes room when
// it waits.
int64_t fewestConnections(int loops) { return int64_t{loops} + 1; }

// The open-files limit, and how many connections it leaves room for: each is
// a descriptor, and one accepted past the limit fails before it can be
// refused or make room. Connections whose descriptors are open, counted or
// closing, stay under `descriptors`, which always leaves one past the
// connection bound.
struct FilesRoom {
  int64_t limit = std::numeric_limits<int64_t>::max();
  int64_t connections = std::numeric_limits<int64_t>::max();
  int64_t descriptors = std::numeric_limits<int64_t>::max();
  // When the limit leaves no room for the fewest connections and one more
  // accepted past them to make room, the least one that does, given those
  // open now; else 0.
  int64_t least = 0;
};

FilesRoom connectionsFilesAllow(int loops) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return {};
  int64_t open = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) open += e->d_name[0] != '.';
    ::closedir(d);
  }
  FilesRoom room;
  room.limit =
      static_cast<int64_t>(std::min<rlim_t>(lim.rlim_cur, std::numeric_limits<int64_t>::max()));
  const int64_t left = room.limit - open - kOwnDescriptors;
  const int64_t fewest = fewestConnections(loops);
  if (left < fewest + 1) room.least = open + kOwnDescriptors + fewest + 1;
  room.descriptors = std::max(left, fewest + 1);
  room.connections = std::max(left - kClosingDescriptors, fewest);
  return room;
}

int64_t envInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return 0;
  auto n = text::ParseInt(v, 10, 64);
  return n.ok() ? *n : 0;
}

// The process's APM behind the agent's view of a trace intake.
class ApmIntake final : public TraceIntake {
 public:
  explicit ApmIntake(std::shared_ptr<apm::APM> apm) : apm_(std::move(apm)) {}
  Added AddTrace(const std::vector<std::string>& lines) override {
    apm::ProbeConfig pc;
    Added a;
    a.error = apm_->AddTrace(lines, &pc);
    a.bucketLabel = pc.BucketLabel;
    a.noop = pc.HasCapability("noop");
    TraceReplyConfig& c = a.config;
    c.ProbeConfigVersion = pc.ProbeConfigVersion;
    c.AgentConfigVersion = pc.AgentConfigVersion;
    for (const auto& page : pc.KeyPages.Pages) {
      c.KeyPages.push_back(
          {page.ID, page.HttpMethod, page.MatcherType, page.MatcherPattern, page.CanProfile()});
    }
    c.Timespans = pc.Timespans;
    c.FunctionArgs = pc.FunctionArgs;
    c.SampleRate = pc.SampleRate;
    c.ExtendedSampleRate = pc.ExtendedSampleRate;
    c.SpanTimeThreshold = pc.SpanTimeThreshold;
    c.BrowserKey = pc.BrowserKey;
    return a;
  }
  std::string RequestProfileQuery(const std::vector<std::string>& lines) override {
    return apm_->RequestProfileQuery(lines);
  }

 private:
  std::shared_ptr<apm::APM> apm_;
};

}  // namespace

std::shared_ptr<Agent> NewAgent(std::vector<std::string> serverIDs,
                                std::shared_ptr<const clientapp::SpecConfig> specs,
                                clientapp::PublicKeys keys,
                                std::shared_ptr<statsd::Client> statsdClient,
                                std::shared_ptr<log::Logger> logger, AgentOptions options) {
  if (!specs) return nullptr;
  std::shared_ptr<Agent> a(new Agent());
  a->options_ = std::move(options);
  AgentOptions& o = a->options_;
  o.maxConnections = std::max<int64_t>(o.maxConnections, 1);
  a->logger_ = std::move(logger);
  a->uploads_ = std::make_unique<panichandler::Tasks>(a->logger_);
  const int cpus = static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
  if (o.loops < 1) o.loops = std::min(cpus, AgentOptions::kMaxLoops);
  const FilesRoom files = connectionsFilesAllow(o.loops);
  a->descriptorCap_ = files.descriptors;
  if (files.least > 0) {
    a->filesShort_ = fmt::format(
        "Cannot serve: the open files limit ({}) leaves no room for {} connections and one more "
        "to make room beside the agent's own descriptors; it must be at least {}",
        files.limit, fewestConnections(o.loops), files.least);
  }
  if (files.connections < o.maxConnections) {
    a->filesBound_ = fmt::format(
        "Serving at most {} connections at once, not {} (max-connections): the open files limit "
        "({}) leaves no more room beside the agent's own descriptors",
        files.connections, o.maxConnections, files.limit);
    o.maxConnections = files.connections;
    a->boundBy_ = "the open files limit";
  }
  if (o.workers < 1) o.workers = std::max(cpus - 1, 1);
  a->specs_ = specs;
  a->probeSpec_ = clientapp::ProbeSpec(specs);
  a->statsd_ = std::move(statsdClient);
  a->UpdatePublicKeys(std::move(keys));
  a->SetServerIDs(std::move(serverIDs));
  TimerService* timers = a->options_.timers;
  if (timers == nullptr) {
    a->ownTimers_ = std::make_unique<TimerService>();
    timers = a->ownTimers_.get();
  }
  a->lines_ = o.lines ? o.lines : std::make_shared<log::LineLimiter>(a->logger_, timers);
  std::weak_ptr<Agent> weak = a;
  Verifier verifier = [weak](const std::string& sig, const std::string& data) {
    auto self = weak.lock();
    return self && self->validate(sig, data);
  };
  a->pool_ = std::make_unique<WorkerPool>(o.workers, a->logger_);
  a->largeConfigs_ = std::make_unique<Strand>(a->pool_.get());
  a->budget_ = std::make_unique<StreamBudget>(o.profileBufferLimit, o.workers,
                                              kWaitingGraphs * o.profileGraphLimit);
  a->held_ = std::make_unique<HeldBytes>(o.profileBufferLimit);
  a->env_ = Aggregator::Env{.pool = a->pool_.get(),
                            .budget = a->budget_.get(),
                            .all = &a->aggregations_,
                            .logger = a->logger_,
                            .graphLimit = o.profileGraphLimit,
                            .lines = a->lines_.get()};
  a->slots_ = std::make_shared<Slots>(verifier, a->logger_, timers, &a->env_, o.tombLife);
  const int64_t traces = envInt("KORVANE_APM_TRACES_THRESHOLD");
  const auto window = std::chrono::seconds(envInt("KORVANE_APM_TIME_THRESHOLD"));
  std::weak_ptr<Slots> slots = a->slots_;
  ProfileChecker checker = [slots](const std::string& id, const std::string& token) {
    auto s = slots.lock();
    return s && s->HasProfileByCredentials(id, token);
  };
  if (a->options_.intake) {
    a->intake_ = a->options_.intake(a->logger_, traces, window, checker);
  } else {
    apm::APMOptions apmOptions;
    apmOptions.timers = timers;
    apmOptions.heldTraceLimit = o.profileBufferLimit;
    apmOptions.statsd = a->statsd_;
    apmOptions.lines = a->lines_;
    a->APM = apm::NewAPM(a->logger_, traces, window, checker, apmOptions);
    a->intake_ = std::make_shared<ApmIntake>(a->APM);
  }
  return a;
}

std::shared_ptr<const clientapp::PublicKeys> Agent::keys() const {
  MutexLock lock(mu_);
  return pks_;
}

std::vector<std::string> Agent::serverIDs() const {
  MutexLock lock(mu_);
  return serverIDs_;
}

void Agent::UpdatePublicKeys(clientapp::PublicKeys keys) {
  auto next = std::make_shared<const clientapp::PublicKeys>(std::move(keys));
  MutexLock lock(mu_);
  pks_ = std::move(next);
}

void Agent::SetServerIDs(std::vector<std::string> ids) {
  MutexLock lock(mu_);
  serverIDs_ = std::move(ids);
}

bool Agent::validate(const std::string& signature, const std::string& data) const {
  auto pks = keys();
  logger_->Debugln("starting data verification with", pks->Keys.size(), "keys and data=", data);
  if (signature.empty()) {
    logger_->Debugln("Signature empty, skipping");
    return false;
  }
  for (const auto& key : pks->Keys) {
    logger_->Debugln("Verifying signature key=", key.Key, "signature=", masked(signature));
    if (sign::VerifyWithPublicKeyBase64(key.Key, signature, data)) return true;
  }
  return false;
}

Status Agent::Listen(const Source& source) {
  const std::string addr = source.Addr();
  if (source.IsUnixSocketAddr()) {
    struct stat st {};
    if (::lstat(addr.c_str(), &st) == 0) {
      logger_->Debugf("Socket '{}' already exists. Determining if it's a zombie\n", addr);
      auto c = net::Dial("unix", addr, std::chrono::steady_clock::now() + options_.zombieDial);
      // A listener whose backlog is full is alive too.
      if (c.ok() || c.status().code() == StatusCode::kUnavailable) {
        if (c.ok()) (*c)->Close();
        return Error(fmt::format(
            "Socket '{}' already exists and a process is already listening on it. Aborting.\n",
            addr));
      }
      // Only a socket may be replaced: a mistaken path must never cost a file.
      if (!S_ISSOCK(st.st_mode)) {
        return Error(
            fmt::format("Socket '{}' already exists and is not a socket. Aborting.\n", addr));
      }
      logger_->Debugf("Socket '{}' looks like a zombie. Deleting the file\n", addr);
      if (::unlink(addr.c_str()) != 0 && errno != ENOENT) {
        return Error(fmt::format("Error while trying to remove existing socket '{}': {}\n",
                                 source.String(), std::strerror(errno)));
      }
    }
  }
  logger_->Debugf("Listening for connections on '{}://{}'\n", source.Protocol(), addr);
  Result<std::unique_ptr<net::Listener>> l =
      source.IsUnixSocketAddr() ? net::ListenUnix0666(addr) : net::Listen(source.Protocol(), addr);
  if (!l.ok()) {
    if (l.status().code() == StatusCode::kPermissionDenied) {
      return Error(fmt::format("Error while trying to chmod socket at '{}': {}\n", source.String(),
                               l.status().message()));
    }
    return Error(fmt::format("Error while trying to listen for connections on '{}://{}': {}\n",
                             source.Protocol(), addr, l.status().message()));
  }
  l_ = std::move(*l);
  return Status::OK();
}

std::string Agent::Addr() const { return l_ ? l_->Addr() : ""; }

Agent::Next Agent::handleProtocol(ReadWriter& rw, const std::vector<std::string>& payload) {
  auto proto = rw.DetectProtocol(payload);
  if (!proto.ok()) {
    lines_->Log(kinds::kProtocolUnknown, proto.status().message());
    return Next::kEnd;
  }
  if (*proto == kProtocolApm) {
    logger_->Debugln("APM protocol detected");
    handleAPMProtocol(rw, payload);
    return Next::kEnd;
  }
  if (*proto == kProtocolApmRequestProfileQuery) {
    logger_->Debugln("APM request profile query protocol detected");
    // A peer may repeat failed requests on one connection for as long as it
    // likes: each is one step, never a recursion.
    return handleAPMRequestProfileQueryProtocol(rw, payload);
  }
  logger_->Debugln("Profiler protocol detected");
  return Next::kProfile;
}

void Agent::handleAPMProtocol(ReadWriter& rw, const std::vector<std::string>& payload) {
  TraceIntake::Added added = intake_->AddTrace(payload);
  if (!added.error.ok()) {
    lines_->Log(kinds::kTraceRefused, added.bucketLabel, added.error.message());
  }
  if (statsd_ && !added.noop) {
    Status st = statsd_->Inc(statsd::kAPMTrace, 1, 1);
    if (!st.ok()) lines_->Log(kinds::kStatsdFailed, st.message());
  }
  (void)rw.WriteAPMResponse(added.config, added.error);
}

Agent::Next Agent::handleAPMRequestProfileQueryProtocol(ReadWriter& rw,
                                                        const std::vector<std::string>& payload) {
  std::string query = intake_->RequestProfileQuery(payload);
  if (!rw.WriteAPMRequestProfileQueryResponse(query).ok()) return Next::kEnd;
  return query.empty() ? Next::kAnotherPayload : Next::kEnd;
}

void Agent::offerError(const std::string& tag, const Status& st) {
  logger_->Debugf("[{}] Notifying error to listeners: {}\n", tag, st.message());
  (void)Errors.TrySend(st);
}

void Agent::DrainProfiles(
    const std::function<void(std::unique_ptr<http::ProfileRequest>)>& handle) {
  // Every queued profile is counted, so once none is pending none is queued
  // either: the watcher then ends the wait for the next one.
  std::stop_source idle;
  std::jthread watcher = StartThread<std::jthread>([this, &idle](std::stop_token stop) {
    if (ProfilesWG.Wait(stop)) idle.request_stop();
  });
  while (auto p = Profiles.Receive(idle.get_token())) handle(std::move(p->request));
}

void Agent::StartUploads(Uploader upload) {
  auto shared = std::make_shared<const Uploader>(std::move(upload));
  for (int i = 0; i < kUploaders; ++i) {
    uploads_->Go([this, shared](std::stop_token stop) {
      while (auto p = Profiles.Receive(stop)) {
        // The program is going: what is still queued goes with it.
        if (stop.stop_requested()) return;
        (*shared)(*p->request);
        p->Done();
      }
    });
  }
}

void Agent::StopUploads() {
  uploads_->Stop();
  uploads_->Wait();
}

}  // namespace korvane::probe
