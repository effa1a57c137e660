// Copyright korvane authors.

#include <csignal>
#include <cstdlib>
#include <semaphore>
#include <stop_token>

#include "agent/server/server.h"
#include "base/text.h"
#include "client/collector/signals.h"
#include "client/graph/url.h"
#include "client/http/json.h"
#include "client/http/signature.h"
#include "console/startup.h"

namespace korvane::agentserver {

namespace {

struct profileQueries {
  std::vector<http::Signature> Signatures;
  Status DecodeJSON(const http::json::Object& o) { return o.Field("signatures", &Signatures); }
};

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

int64_t maxRetriesFromEnv() {
  const char* v = std::getenv("KORVANE_APM_MAX_RETRIES");
  if (!v) return -1;
  auto n = text::ParseInt(v);
  return n.ok() ? *n : -1;
}

// A peer's signed profiles and made-up credentials bring as many of these as
// it likes: at most one line a second of each kind.
constexpr log::LineKind<std::string> kUploadFailed{log::Severity::kError,
                                                   "Error detected during profile upload: {}\n"};
constexpr log::LineKind<std::string> kQueriesFailed{
    log::Severity::kError, "Error detected during profile queries request: {}\n"};
constexpr log::LineKind<std::string> kQueriesUnread{log::Severity::kError,
                                                    "Cannot decode profile queries: {}\n"};

// Waits on a stop token alone.
void waitForStop(std::stop_token stop) {
  std::binary_semaphore stopped(0);
  std::stop_callback wake(stop, [&] { stopped.release(); });
  stopped.acquire();
}

}  // namespace

void serviceStop(std::stop_token stop) { (void)agentapp::ShutdownChan().Send(true, stop); }

Service::Service(Config& cfg) : cfg_(cfg), logger_(console::DefaultLogger()), tasks_(logger_) {}

Service::~Service() {
  // Nothing waits for the service's answers any more, and every task ends.
  cfg_.CancelExchanges();
  tasks_.Stop();
  if (agent_) {
    (void)agent_->Close();
    agent_->StopUploads();
  }
  tasks_.Wait();
  // The sender and the agent share the trace intake, whose timers run on the
  // agent's service: the sender goes first.
  sender_.reset();
  monitor_.reset();
  apm_.reset();
  agent_.reset();
  statsd_.reset();
  // The counts still held are told before the program's last lines.
  cfg_.Lines->Flush();
}

int Service::Start() {
  if (!cfg_.StatsdHost.empty()) {
    if (auto u = graph::ParseURL(cfg_.StatsdHost); !u.ok()) {
      logger_->Errorf("Invalid statsd host: {}", u.status().message());
      return 78;
    }
    auto c = statsd::New(cfg_.StatsdHost, cfg_.StatsdPrefix, logger_);
    if (!c.ok()) {
      logger_->Errorf("Could not initialize statsd client: {}", c.status().message());
      return 1;
    }
    statsd_ = *c;
  }
  watchSignals();
  cfg_.Specs->Update(
      [&](clientapp::SpecConfig& spec) { spec.DefaultPrunerRatio = cfg_.PrunerRatio; });
  auto keys = cfg_.Keys->Updates().Receive();
  if (!keys) return 1;

  probe::AgentOptions options;
  options.agentVersion = kVersion;
  options.maxConnections = cfg_.MaxConnections;
  options.profileBufferLimit = static_cast<size_t>(cfg_.ProfileBufferLimitMB) << 20;
  options.profileGraphLimit = static_cast<size_t>(cfg_.ProfileGraphLimitMB) << 20;
  // The workers that run the agent's CPU work follow the process's thread limit.
  options.workers = agentapp::ThreadLimit(logger_.get());
  options.timers = cfg_.AgentTimers.get();
  options.lines = cfg_.Lines;
  agent_ = probe::NewAgent({cfg_.ServerID}, cfg_.Specs->Current(), std::move(*keys), statsd_,
                           logger_, std::move(options));
  apm_ = agent_->APM;
  // Serving one connection that no other can make room from is not serving:
  // the operator raises the limit (a service manager's LimitNOFILE).
  if (const std::string& refusal = agent_->OpenFilesShort(); !refusal.empty()) {
    logger_->Errorf("{}\n", refusal);
    return agentapp::kExitConfig;
  }
  if (const std::string& bound = agent_->OpenFilesBound(); !bound.empty()) {
    logger_->Warningf("{}\n", bound);
  }
  logger_->Infof("Listening on {}\n", cfg_.Socket);
  if (Status st = agent_->Listen(probe::Source(cfg_.Socket)); !st.ok()) {
    logger_->Error(st.message());
    return 1;
  }
  agent_->Collector = cfg_.Collector;
  sender_ = apm::NewTraceSender(apm_, cfg_.Api(), statsd_, logger_, maxRetriesFromEnv(),
                                apm::SenderOptions{.lines = cfg_.Lines});
  sender_->StartWithWorkerCount(apm::kTraceUploads);
  if (cfg_.MemoryLimitMB > 0) {
    monitor_ =
        std::make_unique<memory::MemoryMonitor>(static_cast<uint64_t>(cfg_.MemoryLimitMB) << 20);
    auto logger = logger_;
    auto sender = sender_;
    monitor_->Subscribe([logger, sender](uint64_t alloc, uint64_t limit) {
      logger->Warningf(
          "Memory usage at {} (max allowed {}). Evicting oldest {}% of unsent APM traces", alloc,
          limit, 30);
      sender->EvictOldestPercent(30);
    });
    monitor_->SetUpdateInterval(std::chrono::seconds(10));
  }
  startEventTasks();
  tasks_.Go([this] { agent_->Accept(); });
  tasks_.Go([this](std::stop_token stop) { shutdownOnOrder(stop); });
  if (!cfg_.CmdTest) return -1;
  serviceStop();
  (void)agentapp::ExitChan().Receive();
  return 0;
}

int Service::Wait() {
  auto exit = agentapp::ExitChan().Receive();
  if (exit && !exit->Err().ok()) logger_->Error(exit->Error());
  return exit ? exit->Code() : 1;
}

void Service::watchSignals() {
  // SIGHUP too: a closed terminal ends the daemon in order, never at once.
  // Subscribed before the socket exists, so that a signal sent as soon as the
  // daemon answers already orders a shutdown instead of killing it.
  auto subscribed = collector::Subscribe({SIGINT, SIGTERM, SIGHUP});
  if (!subscribed.ok()) {
    logger_->Errorln("Signals cannot order the shutdown:", subscribed.status().message());
    return;
  }
  std::shared_ptr<collector::SignalSubscription> sigs = std::move(*subscribed);
  tasks_.Go([this, sigs](std::stop_token stop) {
    auto sig = sigs->C().Receive(stop);
    if (!sig) return;
    logger_->Debugf("Trapped signal '{}'. Ordering shutdown\n", signalName(*sig));
    serviceStop(stop);
    logger_->Debug("Gracefully shutting down...\n");
    // Later signals of these kinds are held, and ignored, while the service ends.
    waitForStop(stop);
  });
}

// The events of the running daemon, each served by tasks of its own: key
// refreshes go to the agent, finished profiles to the upload tasks, requests
// for profile queries to the fetchers; the shutdown order to shutdownOnOrder.
void Service::startEventTasks() {
  tasks_.Go([this](std::stop_token stop) {
    while (auto k = cfg_.Keys->Updates().Receive(stop)) agent_->UpdatePublicKeys(std::move(*k));
  });
  agent_->StartUploads([this](http::ProfileRequest& profile) { upload(profile); });
  for (int i = 0; i < kQueryFetchers; ++i) {
    tasks_.Go([this](std::stop_token stop) {
      while (auto c = apm_->ProfileQueriesRequest.Receive(stop)) {
        if (!closing_.load()) fetchProfileQueries(*c);
      }
    });
  }
}

void Service::shutdownOnOrder(std::stop_token stop) {
  (void)agentapp::ShutdownChan().Receive(stop);
  // Shutting down starts no thread: under a limit on processes and threads
  // that the running daemon reaches, a refused one would end it before the
  // drain. The upload tasks go on taking the profiles that the last
  // dialogues finish while the agent closes.
  closing_ = true;
  const Status closed = agent_->Close();
  drain(stop);
  (void)agentapp::ExitChan().Send(agentapp::NewExit(closed.ok() ? 0 : 1, closed), stop);
}

void Service::upload(http::ProfileRequest& profile) {
  if (Status st = cfg_.Api()->PostProfile(&profile); !st.ok()) {
    cfg_.Lines->Log(kUploadFailed, st.message());
  } else {
    logger_->Debugf("Profile uploaded to slot {}\n", profile.slot);
  }
}

void Service::fetchProfileQueries(const std::string& credentials) {
  auto answer = cfg_.Api()->RequestProfileQueries(credentials);
  if (!answer.ok()) {
    cfg_.Lines->Log(kQueriesFailed, answer.status().message());
    apm_->UpdateProfileQueries(credentials, {});
    return;
  }
  // An answer here does not accept the credentials' traces: a service may
  // answer this route for any credentials.
  profileQueries decoded;
  if (Status st = http::json::Unmarshal(*answer, &decoded); !st.ok()) {
    // The reason may quote the service's text: the line keeps its start.
    cfg_.Lines->Log(kQueriesUnread, text::CutValue(st.message(), text::kCutText));
    decoded.Signatures.clear();
  } else {
    // Pre-signed queries are credentials for the customer's pages: only
    // their number reaches the log.
    logger_->Debugln("Unmarshalled JSON result:", decoded.Signatures.size(), "signed queries");
  }
  apm_->UpdateProfileQueries(credentials, std::move(decoded.Signatures));
}

// After the shutdown order: the upload tasks go on with the profiles already
// finished, for at most kDrainTimeout, so that a restart does not drop them.
void Service::drain(std::stop_token stop) {
  if (agent_->ProfilesWG.WaitUntil(std::chrono::steady_clock::now() + kDrainTimeout, stop) ||
      stop.stop_requested()) {
    return;
  }
  logger_->Warning("Shutting down with profiles still pending: their upload did not end in time\n");
}

}  // namespace korvane::agentserver
