// Copyright korvane authors.

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <variant>

#include "agent/server/server.h"
#include "base/text.h"
#include "client/apm/trace_sender.h"
#include "client/app/keys.h"
#include "client/app/spec.h"
#include "client/graph/url.h"
#include "client/http/json.h"
#include "client/http/signature.h"
#include "client/memory/memory.h"
#include "client/panichandler/panichandler.h"
#include "client/probe/agent.h"
#include "client/statsd/statsd.h"
#include "console/startup.h"

namespace korvane::agentserver {

namespace {

struct ShutdownOrder {};
struct QueriesWanted {
  std::string credentials;
};
using Event =
    std::variant<ShutdownOrder, clientapp::PublicKeys, probe::PendingProfile, QueriesWanted>;

// The event loop waits on one queue; a forwarding task per source feeds it,
// so that the loop takes whichever event comes first.
Channel<Event>& events() {
  static auto* ch = new Channel<Event>(0);
  return *ch;
}

struct profileQueries {
  std::vector<http::Signature> Signatures;
  Status DecodeJSON(const http::json::Object& o) { return o.Field("signatures", &Signatures); }
};

// What the service runs; alive until the process ends.
struct Running {
  std::shared_ptr<statsd::Client> statsd;
  std::shared_ptr<apm::APM> apm;
  std::shared_ptr<probe::Agent> agent;
  std::shared_ptr<apm::TraceSender> sender;
  std::unique_ptr<memory::MemoryMonitor> monitor;
};

Running& running() {
  static auto* r = new Running;
  return *r;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

int64_t maxRetriesFromEnv() {
  const char* v = std::getenv("KORVANE_APM_MAX_RETRIES");
  if (!v) return -1;
  auto n = text::ParseInt(v);
  return n.ok() ? *n : -1;
}

void upload(Config& cfg, probe::PendingProfile req) {
  auto logger = console::DefaultLogger();
  auto shared = std::make_shared<probe::PendingProfile>(std::move(req));
  panichandler::Go(logger, [&cfg, shared, logger] {
    if (Status st = cfg.Api()->PostProfile(shared->get()); !st.ok()) {
      logger->Errorln("Error detected during profile upload:", st.message());
    } else {
      logger->Debugf("Profile uploaded to slot {}\n", (*shared)->slot);
    }
    shared->Done();
  });
}

void fetchProfileQueries(Config& cfg, std::shared_ptr<apm::APM> apm, std::string credentials) {
  auto logger = console::DefaultLogger();
  panichandler::Go(logger, [&cfg, apm, credentials, logger] {
    auto answer = cfg.Api()->RequestProfileQueries(credentials);
    if (!answer.ok()) {
      logger->Errorln("Error detected during profile queries request:", answer.status().message());
      apm->UpdateProfileQueries(credentials, {});
      return;
    }
    profileQueries decoded;
    if (Status st = http::json::Unmarshal(*answer, &decoded); !st.ok()) {
      logger->Errorln("Cannot decode profile queries:", st.message());
      decoded.Signatures.clear();
    } else {
      // Pre-signed queries are credentials for the customer's pages: only
      // their number reaches the log.
      logger->Debugln("Unmarshalled JSON result:", decoded.Signatures.size(), "signed queries");
    }
    apm->UpdateProfileQueries(credentials, std::move(decoded.Signatures));
  });
}

// After the shutdown order: profiles already finished are still uploaded,
// for at most kDrainTimeout, so that a restart does not drop them.
void drain(Config& cfg, const std::shared_ptr<probe::Agent>& agent) {
  auto logger = console::DefaultLogger();
  Clock* clock = Clock::Real();
  const MonoTime deadline = clock->Now() + kDrainTimeout;
  while (!agent->ProfilesWG.WaitFor(std::chrono::milliseconds(0))) {
    const MonoTime now = clock->Now();
    if (now >= deadline) {
      logger->Warning("Shutting down with profiles still pending: their upload did not end in time\n");
      return;
    }
    auto ev = events().ReceiveUntil(std::min(deadline, now + std::chrono::milliseconds(100)));
    if (!ev) continue;
    if (auto* p = std::get_if<probe::PendingProfile>(&*ev)) upload(cfg, std::move(*p));
  }
}

void eventLoop(Config& cfg) {
  auto& r = running();
  for (;;) {
    auto ev = events().Receive();
    if (!ev || std::holds_alternative<ShutdownOrder>(*ev)) break;
    if (auto* keys = std::get_if<clientapp::PublicKeys>(&*ev)) {
      r.agent->UpdatePublicKeys(std::move(*keys));
    } else if (auto* p = std::get_if<probe::PendingProfile>(&*ev)) {
      upload(cfg, std::move(*p));
    } else if (auto* q = std::get_if<QueriesWanted>(&*ev)) {
      fetchProfileQueries(cfg, r.apm, std::move(q->credentials));
    }
  }
  Status closed = r.agent->Close();
  drain(cfg, r.agent);
  (void)agentapp::ExitChan().Send(agentapp::NewExit(closed.ok() ? 0 : 1, closed));
}

}  // namespace

void serviceStop() { (void)agentapp::ShutdownChan().Send(true); }

int serviceStart(Config& cfg) {
  auto logger = console::DefaultLogger();
  auto& r = running();
  if (!cfg.StatsdHost.empty()) {
    if (auto u = graph::ParseURL(cfg.StatsdHost); !u.ok()) {
      logger->Errorf("Invalid statsd host: {}", u.status().message());
      return 78;
    }
    auto c = statsd::New(cfg.StatsdHost, cfg.StatsdPrefix, logger);
    if (!c.ok()) {
      logger->Errorf("Could not initialize statsd client: {}", c.status().message());
      return 1;
    }
    r.statsd = *c;
  }
  panichandler::Go(logger, [logger] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    logger->Debugf("Trapped signal '{}'. Ordering shutdown\n", signalName(sig));
    serviceStop();
    logger->Debug("Gracefully shutting down...\n");
  });
  cfg.Specs->Update(
      [&](clientapp::SpecConfig& spec) { spec.DefaultPrunerRatio = cfg.PrunerRatio; });
  auto keys = cfg.Keys->Updates().Receive();
  if (!keys) return 1;

  probe::AgentOptions options;
  options.agentVersion = kVersion;
  options.maxConnections = cfg.MaxConnections;
  r.agent = probe::NewAgent({cfg.ServerID}, cfg.Specs->Current(), std::move(*keys), r.statsd,
                            logger, std::move(options));
  r.apm = r.agent->APM;
  logger->Infof("Listening on {}\n", cfg.Socket);
  if (Status st = r.agent->Listen(probe::Source(cfg.Socket)); !st.ok()) {
    logger->Error(st.message());
    return 1;
  }
  r.agent->Collector = cfg.Collector;
  r.sender = apm::NewTraceSender(r.apm, cfg.Api(), r.statsd, logger, maxRetriesFromEnv());
  r.sender->StartWithWorkerCount(5);
  if (cfg.MemoryLimitMB > 0) {
    r.monitor = std::make_unique<memory::MemoryMonitor>(static_cast<uint64_t>(cfg.MemoryLimitMB) << 20);
    auto sender = r.sender;
    r.monitor->Subscribe([logger, sender](uint64_t alloc, uint64_t limit) {
      logger->Warningf("Memory usage at {} (max allowed {}). Evicting oldest {}% of unsent APM traces", alloc, limit,
                       30);
      sender->EvictOldestPercent(30);
    });
    r.monitor->SetUpdateInterval(std::chrono::seconds(10));
  }
  // Forwarders into the event loop's one queue.
  panichandler::Go(logger, [] {
    if (agentapp::ShutdownChan().Receive()) (void)events().Send(ShutdownOrder{});
  });
  panichandler::Go(logger, [&cfg] {
    while (auto k = cfg.Keys->Updates().Receive()) {
      if (!events().Send(std::move(*k))) return;
    }
  });
  auto agent = r.agent;
  panichandler::Go(logger, [agent] {
    while (auto p = agent->Profiles.Receive()) {
      if (!events().Send(std::move(*p))) return;
    }
  });
  auto apmIntake = r.apm;
  panichandler::Go(logger, [apmIntake] {
    while (auto c = apmIntake->ProfileQueriesRequest.Receive()) {
      if (!events().Send(QueriesWanted{std::move(*c)})) return;
    }
  });
  panichandler::Go(logger, [agent] { agent->Accept(); });
  panichandler::Go(logger, [&cfg] { eventLoop(cfg); });
  if (!cfg.CmdTest) return -1;
  serviceStop();
  (void)agentapp::ExitChan().Receive();
  return 0;
}

}  // namespace korvane::agentserver
