// Copyright korvane authors.

#include "client/probe/profile.h"

#include <fmt/format.h>

#include "base/footprint.h"
#include "base/text.h"
#include "client/probe/agent.h"
#include "client/probe/lines.h"
#include "client/probe/protocol.h"

namespace korvane::probe {

namespace {

// Slot keys begin with the query's signature: logs keep a prefix only.
std::string masked(const std::string& s) { return s.size() <= 4 ? s : s.substr(0, 4) + "****"; }

}  // namespace

Profile::Profile(std::vector<std::string> acceptedServerIDs, Verifier verifier,
                 std::shared_ptr<log::Logger> logger, const Aggregator::Env* env)
    : acceptedServerIDs_(std::move(acceptedServerIDs)),
      verifier_(std::move(verifier)),
      logger_(std::move(logger)),
      env_(env),
      files_(std::make_shared<ProjectFiles>()) {}

Profile::~Profile() {
  // A slot that leaves without being cancelled (blacklisted, say) drops its
  // aggregation too: its graph goes on a worker, and its place in the budget.
  if (run_) run_->Cancel();
}

std::shared_ptr<ProjectFiles> Profile::Files() const {
  MutexLock lock(id_mu_);
  return files_;
}

void Profile::KeepFile(std::string ProjectFiles::*which, std::string body,
                       HeldBytes::Charge charge) {
  std::shared_ptr<ProjectFiles> files = Files();
  if (!files) return;  // cut or cancelled meanwhile: both go here
  (*files).*which = std::move(body);
  if (charge.size() > 0) files->charges.emplace_back(which, std::move(charge));
}

void Profile::DropFiles() {
  std::shared_ptr<ProjectFiles> gone;
  std::shared_ptr<const configuration::Configuration> parsed;
  {
    MutexLock lock(id_mu_);
    gone = std::move(files_);
    parsed = std::move(configuration_);
  }
}

std::shared_ptr<const configuration::Configuration> Profile::Configuration() const {
  MutexLock lock(id_mu_);
  return configuration_;
}

bool Profile::TakeToken(uint64_t waiter, std::function<void()> granted) {
  MutexLock lock(mu_);
  if (!held_) {
    held_ = true;
    return true;
  }
  waiters_.push_back(Waiter{waiter, std::move(granted)});
  return false;
}

bool Profile::Withdraw(uint64_t waiter) {
  MutexLock lock(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [waiter](const Waiter& w) { return w.id == waiter; });
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

void Profile::ReleaseToken() {
  std::function<void()> next;
  {
    MutexLock lock(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Handed over: the token stays held, by the next in the queue.
    next = std::move(waiters_.front().granted);
    waiters_.pop_front();
  }
  if (next) next();
}

std::shared_ptr<Aggregator> Profile::run() const {
  MutexLock lock(mu_);
  return run_;
}

bool Profile::FirstSample() const {
  MutexLock lock(mu_);
  return reqCount_ == 0;
}

void Profile::SetAgent(Agent* agent) {
  MutexLock lock(id_mu_);
  agent_ = agent;
}

Agent* Profile::agent() const {
  MutexLock lock(id_mu_);
  return agent_;
}

std::chrono::nanoseconds Profile::IncreaseWait() {
  int64_t cur = wait_.load();
  for (;;) {
    int64_t next = NextBackoffWait(std::chrono::nanoseconds(cur)).count();
    if (wait_.compare_exchange_weak(cur, next)) return std::chrono::nanoseconds(next);
  }
}

int64_t Profile::UpdateProgress() {
  int64_t p = Progress(length_.load(), aggregSamples_.load());
  progress_.store(p);
  return p;
}

bool Profile::aggregationRunning() const {
  auto r = run();
  return r && r->Running();
}

http::AgentIDs Profile::AgentIDs() const { return http::AgentIDs(agentIds_); }

std::array<std::string*, 11> Profile::queryFieldsLocked() {
  return {&slot_,       &expires_,    &collabToken_, &userID_,  &agentIds_,   &profileTitle_,
          &signedPart_, &subProfile_, &signature_,   &probeID_, &probeSecret_};
}

void Profile::releaseQuery() {
  MutexLock lock(id_mu_);
  (void)kept_.Resize(0);
}

Profile::Identity Profile::identity() const {
  MutexLock lock(id_mu_);
  return Identity{signature_, probeID_, probeSecret_};
}

Profile::Handled Profile::Handle(Request* request, HeldBytes* held) {
  const std::string& id = request->ID();
  MutexLock lock(mu_);
  if (reqCount_ == 0) {
    std::vector<std::string> targets = acceptedServerIDs_;
    if (!request->ProbeID().empty() && !request->ProbeSecret().empty())
      targets = {request->ProbeID()};
    // The ids joined by "," are the value as sent.
    const std::string_view given = request->AgentIDsText();
    logger_->Debugf("[{}] Checking if agents '{}' are targeted by request serverIDs '{}'", id,
                    text::Join(targets, ","), given);
    bool targeted = false;
    for (const auto& t : targets) targeted = targeted || request->Targets(t);
    if (!targeted) {
      log::Limited(env_->lines, logger_.get(), kinds::kNotTargeted, id);
      return {std::make_shared<responseError>(
                  204, fmt::format("Agents '{}' are not targeted, '{}' given",
                                   text::Join(targets, ","), given)),
              true};
    }
    if (request->hasFeature("noop")) {
      logger_->Debugf("[{}] Nothing to do. Abort the mission\n", id);
      return {std::make_shared<responseAborted>(), true};
    }
    size_t kept = 0;
    {
      MutexLock lock(id_mu_);
      slot_ = request->ProfileSlot();
      aggregSamples_.store(request->AggregSamples());
      profileTitle_ = request->ProfileTitle();
      signature_ = request->Signature();
      expires_ = request->Expires();
      collabToken_ = request->CollabToken();
      userID_ = request->UserID();
      agentIds_ = given;
      probeID_ = request->ProbeID();
      probeSecret_ = request->ProbeSecret();
      signedPart_ = request->Signed();
      subProfile_ = request->SubProfile();
      // Kept for as long as the slot, up to a day, and the fields after the
      // signature are the peer's to set: they take their place in the bound.
      for (const std::string* s : queryFieldsLocked()) kept += footprint::Heap(*s);
      kept_ = HeldBytes::Charge(held);
      if (kept_.Resize(kept)) {
        kept = 0;
      } else {
        for (std::string* s : queryFieldsLocked()) std::string().swap(*s);
      }
    }
    if (kept > 0) {
      log::Limited(env_->lines, logger_.get(), kinds::kAcquireFailed, id,
                   fmt::format("the profile would keep {} bytes of its query: the request lines "
                               "and project files the agent holds would pass {} MiB",
                               kept, held->limit() >> 20));
      return {std::make_shared<responseError>(204, "Impossible to acquire profile"), true};
    }
    logger_->Debugf("[{}] Verifying request signature\n", id);
    const std::string signature = request->Signature();
    if (!verifier_ || !verifier_(signature, signedPart_)) {
      log::Limited(env_->lines, logger_.get(), kinds::kBadSignature, id, masked(signature));
      releaseQuery();
      return {
          std::make_shared<responseError>(205, fmt::format("Signature '{}' is invalid", signature)),
          true};
    }
    logger_->Debugf("[{}] Iterating over features [{}]\n", id, request->FeatureList());
    if (request->HasConfigYml()) logger_->Debugf("[{}] config_yml received\n", id);
    if (request->hasFeature("korvane_yml")) {
      logger_->Debugf("[{}] Activating korvane_yml\n", id);
      request->ExpectYaml = true;
    }
    if (request->hasFeature("composer_lock")) {
      logger_->Debugf("[{}] Activating composer_lock\n", id);
      request->ExpectComposerLock = true;
    }
    if (request->hasFeature("timespan")) {
      logger_->Debugf("[{}] Activating timespan\n", id);
      request->SendTimespan = true;
    }
    if (request->hasFeature("config")) {
      logger_->Debugf("[{}] Activating runtime configuration gathering\n", id);
      request->SendConfigGathering = true;
    }
    // A fresh aggregation per first sample: a cancelled predecessor that is
    // still winding down drops only its own. Its graph waits with its query's
    // under the signed part, the bytes the signature covers, checked byte for
    // byte: the signature itself has many texts that verify (line breaks
    // skipped, the last character's unused bits, bytes past the record).
    auto fresh = std::make_shared<Aggregator>(*env_, weak_from_this(), signedPart_);
    if (env_->all) env_->all->Track(fresh);
    run_ = std::move(fresh);
  } else if (state_.load() == profileState::kPending) {
    logger_->Debugf("[{}] Previous requests have failed. Rejecting this request.\n", id);
    return {std::make_shared<responseError>(206, "Broken probe pipe"), true};
  }

  if (request->AggregSamples() < 1) {
    logger_->Debugf("[{}] Probe cancelled the profile '{}'. Notifying the probe.\n", id,
                    masked(request->UniqId()));
    if (reqCount_ == 0) releaseQuery();
    return {std::make_shared<responseError>(207, "Cancelling as requested"), true};
  }

  const int64_t length = length_.load();
  if (length < aggregSamples_.load()) {
    ++reqCount_;
    state_.store(profileState::kPending);
    aggregSamples_.store(request->AggregSamples());
    auto reply = std::make_shared<responseContinue>();
    reply->FeatureYml = request->ExpectYaml;
    reply->FeatureComposerLock = request->ExpectComposerLock;
    reply->FirstSample = length == 0;
    if (aggregSamples_.load() - length < 2) {
      logger_->Debugf("[{}] Profile '{}' is full. Notifying the probe.\n", id,
                      masked(request->UniqId()));
      request->Upload = true;
      reply->Continue = false;
      reply->Progress = 100;
      return {reply, true};
    }
    reply->Continue = true;
    reply->Progress = std::clamp<int64_t>(UpdateProgress(), 0, 100);
    reply->Wait = std::chrono::nanoseconds(wait_.load());
    return {reply, false};
  }
  log::Limited(env_->lines, logger_.get(), kinds::kBufferFull, id, masked(request->UniqId()));
  return {std::make_shared<responseError>(206, "Buffer already full"), false};
}

std::shared_ptr<SampleInput> Profile::OpenSample(std::string tag, std::function<void()> wake) {
  auto r = run();
  if (!r) {
    auto none = std::make_shared<Aggregator>(*env_);
    none->Cancel();
    r = none;
  }
  return r->Open(shared_from_this(), std::move(tag), std::move(wake));
}

void Profile::SampleReceived(SampleInput* in, bool upload) {
  if (in->refused()) return;  // its own text was refused: logged already
  auto r = run();
  PendingProfile pending;
  if (upload && r && r->Running()) {
    if (Agent* owner = agent()) pending = PendingProfile(&owner->ProfilesWG);
  }
  // Counted and marked clean in the same step as the hand-over, so that a
  // cancel can never be overtaken by it.
  auto handed = [this] {
    ++length_;
    state_.store(profileState::kClean);
  };
  if (!r || !r->End(in, upload, std::move(pending), handed)) {
    log::Limited(env_->lines, logger_.get(), kinds::kAggregationDone);
  }
}

void Profile::Cancel() {
  if (auto r = run()) {
    r->Cancel([this] { state_.store(profileState::kPending); });
  } else {
    state_.store(profileState::kPending);
  }
  // Nothing will upload them: they leave the bound now, not when the slot
  // leaves the table.
  DropFiles();
}

namespace {

// A configuration and its place in the agent's bound, which it gives back
// when its last reader is done.
struct ChargedConfiguration {
  configuration::Configuration c;
  HeldBytes::Charge held;
};

}  // namespace

Status Profile::ParseConfiguration(std::shared_ptr<const configuration::Spec> spec,
                                   const Request& request, HeldBytes* held,
                                   const std::string& tag) {
  if (configured_) return Status::OK();
  configured_ = true;
  const std::string language = request.Language(*spec);
  const bool noPruning = request.hasFeature("no_pruning");
  const bool noAnon = request.hasFeature("no_anon");
  if (noPruning) logger_->Debugln("Pruning is disabled");
  if (noAnon) logger_->Debugln("Anonymization is disabled");
  auto keep = [this](std::shared_ptr<const configuration::Configuration> c) {
    MutexLock lock(id_mu_);
    // Cancelled meanwhile: it goes here.
    if (files_) configuration_ = std::move(c);
  };
  std::shared_ptr<ProjectFiles> files = Files();
  if (files && (!files->yamlRequest.empty() || !files->yamlDotFile.empty())) {
    // Lent, not copied: a project file may be large.
    std::optional<std::string> query, file;
    if (!files->yamlRequest.empty()) query = std::move(files->yamlRequest);
    if (!files->yamlDotFile.empty()) file = std::move(files->yamlDotFile);
    auto [config, err] = configuration::NewFromYaml(query, file, spec, language, logger_, noPruning,
                                                    noAnon, env_->lines);
    if (query) files->yamlRequest = std::move(*query);
    if (file) files->yamlDotFile = std::move(*file);
    // Kept with the slot, it takes many times the size of its text.
    const size_t parsed = config->Footprint();
    HeldBytes::Charge charge(held);
    if (charge.Resize(parsed)) {
      auto kept = std::make_shared<ChargedConfiguration>(
          ChargedConfiguration{std::move(*config), std::move(charge)});
      keep(std::shared_ptr<const configuration::Configuration>(kept, &kept->c));
      logger_->Debugln("Configuration parsed from Korvane specs and user data");
      return err;
    }
    // As a project file that finds no room: the profile goes on without them.
    const size_t text = files->yamlRequest.size() + files->yamlDotFile.size();
    log::Limited(env_->lines, logger_.get(), kinds::kConfigurationSkipped, tag, text, parsed,
                 held->limit() >> 20);
    config.reset();
    std::string().swap(files->yamlRequest);
    std::string().swap(files->yamlDotFile);
    std::erase_if(files->charges, [](const auto& c) {
      return c.first == &ProjectFiles::yamlRequest || c.first == &ProjectFiles::yamlDotFile;
    });
  }
  auto config = std::make_shared<configuration::Configuration>();
  config->build(spec, language, logger_, noPruning, noAnon, env_->lines);
  keep(std::move(config));
  logger_->Debugln("Configuration parsed from Korvane specs");
  return Status::OK();
}

std::unique_ptr<http::ProfileRequest> Profile::NewProfileRequest(std::string body) {
  const Identity who = identity();
  // Moved into the request: the slot is done with them, and their charges go.
  std::shared_ptr<ProjectFiles> files;
  std::shared_ptr<const configuration::Configuration> parsed;
  {
    MutexLock lock(id_mu_);
    files = std::move(files_);
    parsed = std::move(configuration_);
  }
  // The upload keeps its own copies of the query's fields.
  releaseQuery();
  ProjectFiles none;
  ProjectFiles& f = files ? *files : none;
  return http::NewProfileRequest(std::move(body), slot_, collabToken_, who.signature, subProfile_,
                                 userID_, expires_, who.probeID, who.probeSecret, agentIds_,
                                 signedPart_, std::move(f.yamlDotFile), std::move(f.yamlRequest),
                                 std::move(f.composerLock));
}

}  // namespace korvane::probe
