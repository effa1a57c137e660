// Copyright korvane authors.
#include "agent/cli/inprocess.h"

#include "client/apm/apm.h"
#include "client/app/keys.h"
#include "client/app/spec.h"

namespace korvane::cli {
namespace {

std::shared_ptr<probe::Agent> newInProcessAgent(Config& c, bool withSpec, int* code) {
  c.Logger->Debug("Retrieving public keys from API\n");
  if (Status s = c.Keys->Retrieve(c.AgentService(), c.Logger); !s.ok()) {
    c.Logger->Errorln("Error while retrieving public keys from API:", s.message());
    *code = agentapp::kExitIO;
    return nullptr;
  }
  if (withSpec) {
    if (Status s = c.Specs->Retrieve(c.AgentService(), c.Logger); !s.ok()) {
      c.Logger->Errorln("Error while retrieving specs from API:", s.message());
      *code = agentapp::kExitIO;
      return nullptr;
    }
  }
  c.Specs->Update([&](clientapp::SpecConfig& spec) { spec.DefaultPrunerRatio = c.PrunerRatio; });
  const std::vector<std::string> ids = c.ServerIDs();
  auto keys = c.Keys->Updates().Receive();
  probe::AgentOptions options;
  options.agentVersion = kVersion;
  options.workers = agentapp::ThreadLimit(c.Logger.get());
  auto agent = probe::NewAgent(ids, c.Specs->Current(), keys ? *keys : clientapp::PublicKeys{},
                               nullptr, c.Logger, std::move(options));
  if (!agent) {
    c.Logger->Error("The agent could not be created");
    *code = 1;
    return nullptr;
  }
  // One command's profiles never come near it: said only to those who debug.
  for (const std::string* said : {&agent->OpenFilesShort(), &agent->OpenFilesBound()}) {
    if (!said->empty()) c.Logger->Debugf("{}\n", *said);
  }
  *code = 0;
  return agent;
}

}  // namespace

LocalAgent::LocalAgent(Config& c, std::shared_ptr<probe::Agent> agent)
    : c_(c), agent_(std::move(agent)), tasks_(c.Logger) {}

std::unique_ptr<LocalAgent> LocalAgent::Start(Config& c, const probe::Source& source, bool withSpec,
                                              int* code) {
  auto agent = newInProcessAgent(c, withSpec, code);
  if (!agent) return nullptr;
  if (Status s = agent->Listen(source); !s.ok()) {
    c.Logger->Error(s.message());
    *code = 1;
    return nullptr;
  }
  c.Logger->Debugln("Agent listening on", agent->Addr());
  std::unique_ptr<LocalAgent> local(new LocalAgent(c, std::move(agent)));
  probe::Agent* a = local->agent_.get();
  // Nothing accumulates where the client uploads nothing.
  if (std::shared_ptr<apm::APM> intake = a->APM) {
    local->tasks_.Go([intake](std::stop_token stop) {
      while (intake->Traces.Receive(stop)) {
      }
    });
    local->tasks_.Go([intake](std::stop_token stop) {
      while (intake->ProfileQueriesRequest.Receive(stop)) {
      }
    });
  }
  local->tasks_.Go([a] { a->Accept(); });
  local->post();
  return local;
}

LocalAgent::~LocalAgent() {
  if (proxy_) {
    c_.Logger->Debug("Closing proxy\n");
    (void)proxy_->Close();
  }
  (void)agent_->Close();
  agent_->StopUploads();
  tasks_.Stop();
  tasks_.Wait();
}

void LocalAgent::Run(std::shared_ptr<probe::Proxy> proxy) {
  proxy_ = std::move(proxy);
  tasks_.Go([p = proxy_.get()] { p->Start(); });
}

void LocalAgent::FollowKeyRefreshes() {
  tasks_.Go([this](std::stop_token stop) {
    while (auto keys = c_.Keys->Updates().Receive(stop)) agent_->UpdatePublicKeys(std::move(*keys));
  });
}

void LocalAgent::post() {
  agent_->StartUploads([this](http::ProfileRequest& profile) {
    (void)items_.TrySend(true);
    if (Status s = c_.AgentPostProfile(&profile); !s.ok()) {
      agent_->Upload.fetch_sub(1);
      c_.Logger->Errorln("Error detected during upload:", s.message());
    }
  });
  tasks_.Go([this](std::stop_token stop) {
    while (auto err = agent_->Errors.Receive(stop)) {
      c_.Logger->DebugFn([&] { return "Error detected in Agent handling: " + err->message(); });
      (void)items_.TrySend(false);
    }
  });
}

}  // namespace korvane::cli
