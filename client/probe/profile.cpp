// Copyright korvane authors.

#include "client/probe/profile.h"

#include <fmt/format.h>

#include "base/text.h"
#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/osversion/osversion.h"
#include "client/panichandler/panichandler.h"
#include "client/probe/agent.h"
#include "client/probe/protocol.h"

namespace korvane::probe {

namespace {

// Slot keys begin with the query's signature: logs keep a prefix only.
std::string masked(const std::string& s) { return s.size() <= 4 ? s : s.substr(0, 4) + "****"; }

}  // namespace

// One aggregation task's inbox: samples and the cancel signal. The task that
// made it is the only one that closes it.
struct Profile::Queue {
  Mutex mu;
  CondVar cv;
  std::deque<Aggregation> samples KVN_GUARDED_BY(mu);
  bool canceled KVN_GUARDED_BY(mu) = false;
  bool closed KVN_GUARDED_BY(mu) = false;
};

Profile::Profile(std::vector<std::string> acceptedServerIDs, Verifier verifier,
                 std::shared_ptr<log::Logger> logger, panichandler::Tasks* tasks)
    : acceptedServerIDs_(std::move(acceptedServerIDs)),
      verifier_(std::move(verifier)),
      logger_(std::move(logger)),
      tasks_(tasks) {}

Profile::~Profile() = default;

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
  MutexLock lock(q_mu_);
  if (!queue_) return false;
  MutexLock ql(queue_->mu);
  return !queue_->closed;
}

Profile::Identity Profile::identity() const {
  MutexLock lock(id_mu_);
  return Identity{signature_, probeID_, probeSecret_};
}

Profile::Handled Profile::Handle(Request* request, bool start_aggregation) {
  const std::string& id = request->ID();
  if (reqCount_ == 0) {
    std::vector<std::string> targets = acceptedServerIDs_;
    if (!request->ProbeID().empty() && !request->ProbeSecret().empty())
      targets = {request->ProbeID()};
    const std::vector<std::string> given = request->AgentIDs();
    logger_->Debugf("[{}] Checking if agents '{}' are targeted by request serverIDs '{}'", id,
                    text::Join(targets, ","), text::Join(given, ","));
    bool targeted = false;
    for (const auto& t : targets) targeted = targeted || request->Targets(t);
    if (!targeted) {
      logger_->Infof(
          "[{}] Agent is not targeted. Please ensure that the user is a member of this "
          "environment.\n",
          id);
      return {std::make_shared<responseError>(
                  204, fmt::format("Agents '{}' are not targeted, '{}' given",
                                   text::Join(targets, ","), text::Join(given, ","))),
              true};
    }
    if (request->hasFeature("noop")) {
      logger_->Debugf("[{}] Nothing to do. Abort the mission\n", id);
      return {std::make_shared<responseAborted>(), true};
    }
    {
      MutexLock lock(id_mu_);
      slot_ = request->ProfileSlot();
      aggregSamples_.store(request->AggregSamples());
      profileTitle_ = request->ProfileTitle();
      signature_ = request->Signature();
      expires_ = request->Expires();
      collabToken_ = request->CollabToken();
      userID_ = request->UserID();
      serverIDs_ = given;
      probeID_ = request->ProbeID();
      probeSecret_ = request->ProbeSecret();
      signedPart_ = request->Signed();
      subProfile_ = request->SubProfile();
    }
    logger_->Debugf("[{}] Verifying request signature\n", id);
    const std::string signature = request->Signature();
    if (!verifier_ || !verifier_(signature, signedPart_)) {
      logger_->Warningf("[{}] Request signature '{}' cannot be validated\n", id, masked(signature));
      return {
          std::make_shared<responseError>(205, fmt::format("Signature '{}' is invalid", signature)),
          true};
    }
    logger_->Debugf("[{}] Iterating over features [{}]\n", id,
                    text::Join(request->features(), " "));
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
    // A fresh queue per task: a cancelled predecessor that is still winding
    // down closes only its own.
    auto fresh = std::make_shared<Queue>();
    if (!start_aggregation) {
      MutexLock lock(fresh->mu);
      fresh->closed = true;
    }
    {
      MutexLock lock(q_mu_);
      queue_ = std::move(fresh);
    }
    if (start_aggregation) startAggregation();
  } else if (state_.load() == profileState::kPending) {
    logger_->Debugf("[{}] Previous requests have failed. Rejecting this request.\n", id);
    return {std::make_shared<responseError>(206, "Broken probe pipe"), true};
  }

  if (request->AggregSamples() < 1) {
    logger_->Debugf("[{}] Probe cancelled the profile '{}'. Notifying the probe.\n", id,
                    masked(request->UniqId()));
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
  logger_->Errorf(
      "[{}] Received new profile for '{}' whereas the buffer is full. Client probably didn't stop. "
      "Notifying the "
      "probe.\n",
      id, masked(request->UniqId()));
  return {std::make_shared<responseError>(206, "Buffer already full"), false};
}

void Profile::startAggregation() {
  std::shared_ptr<Queue> q;
  {
    MutexLock lock(q_mu_);
    q = queue_;
  }
  auto self = shared_from_this();
  // The queue is open from here, so the starter never sees a task that is not
  // yet running.
  tasks_->Go([self, q](std::stop_token stop) { self->runAggregation(q, stop); });
}

void Profile::AggregateGraph(io::ChunkedBuffer buf, std::string requestID, bool upload) {
  std::shared_ptr<Queue> q;
  {
    MutexLock lock(q_mu_);
    q = queue_;
  }
  if (q) {
    MutexLock lock(q->mu);
    if (!q->closed) {
      Aggregation sample{std::move(buf), std::move(requestID), upload, {}};
      if (upload) {
        if (Agent* owner = agent()) sample.pending = PendingProfile(&owner->ProfilesWG);
      }
      q->samples.push_back(std::move(sample));
      ++length_;
      state_.store(profileState::kClean);
      q->cv.NotifyOne();
      return;
    }
  }
  logger_->Errorln("Received an aggregation request whereas aggregation is done.");
}

void Profile::Cancel() {
  state_.store(profileState::kPending);
  std::shared_ptr<Queue> q;
  {
    MutexLock lock(q_mu_);
    q = queue_;
  }
  if (!q) return;
  MutexLock lock(q->mu);
  if (q->closed) return;
  q->canceled = true;
  q->cv.NotifyOne();
}

Status Profile::ParseConfiguration(std::shared_ptr<const configuration::Spec> spec,
                                   const Request& request) {
  if (configuration_) return Status::OK();
  const std::string language = request.Language(*spec);
  const bool noPruning = request.hasFeature("no_pruning");
  const bool noAnon = request.hasFeature("no_anon");
  if (noPruning) logger_->Debugln("Pruning is disabled");
  if (noAnon) logger_->Debugln("Anonymization is disabled");
  if (!yamlRequestBody_.empty() || !yamlDotFileBody_.empty()) {
    std::optional<std::string> query, file;
    if (!yamlRequestBody_.empty()) query = yamlRequestBody_;
    if (!yamlDotFileBody_.empty()) file = yamlDotFileBody_;
    auto [config, err] =
        configuration::NewFromYaml(query, file, spec, language, logger_, noPruning, noAnon);
    configuration_ = std::move(config);
    logger_->Debugln("Configuration parsed from Korvane specs and user data");
    return err;
  }
  configuration_ = configuration::New();
  configuration_->build(spec, language, logger_, noPruning, noAnon);
  logger_->Debugln("Configuration parsed from Korvane specs");
  return Status::OK();
}

void Profile::runAggregation(const std::shared_ptr<Queue>& q, std::stop_token stop) {
  // An agent that goes away cancels what is still being aggregated.
  std::stop_callback cancelOnStop(stop, [&q] {
    MutexLock lock(q->mu);
    q->canceled = true;
    q->cv.NotifyOne();
  });
  for (;;) {
    Aggregation sample;
    {
      MutexLock lock(q->mu);
      q->cv.Wait(q->mu, [&]() KVN_REQUIRES(q->mu) { return q->canceled || !q->samples.empty(); });
      // A pending cancel wins over a queued sample.
      if (q->canceled) {
        lock.Unlock();
        // A program that failed or was stopped ends its profile this way: no error.
        logger_->Debugln("Aggregation canceled.");
        break;
      }
      sample = std::move(q->samples.front());
      q->samples.pop_front();
    }
    logger_->TraceFn(
        [&] { return fmt::format("[{}] Graph: {} bytes\n", sample.ID(), sample.buf.size()); });
    if (!aggregateOne(*q, sample)) break;
    if (sample.upload) {
      (void)finish(sample.ID(), std::move(sample.pending), stop);
      break;
    }
  }
  // Clean-up: nothing can be queued from here on; dropping the samples left
  // also drops their place among the profiles in flight.
  std::deque<Aggregation> left;
  {
    MutexLock lock(q->mu);
    q->closed = true;
    left.swap(q->samples);
  }
  aggreg_.reset();
}

bool Profile::aggregateOne(Queue& q, Aggregation& sample) {
  (void)q;
  if (!aggreg_) {
    Status osErr;
    std::string header = osversion::GetOSHeader(&osErr);
    if (!osErr.ok()) logger_->Errorf("Could not fetch full OS info. {}\n", osErr.message());
    if (header.empty()) header = "unknown";
    std::shared_ptr<const graph::Transformer> transformer;
    if (configuration_) transformer = configuration_->Transformer;
    aggreg_ = graph::NewProfile(transformer, header);
  }
  logger_->Debugf("[{}] Aggregating graph\n", sample.ID());
  // The sample's blocks are freed as they are read.
  Status st = graph::UnmarshallReader(std::move(sample.buf), aggreg_.get(), logger_.get());
  if (!st.ok()) {
    Lock();
    logger_->Debugf("[{}] Error while unmarshalling graph. {}\n", sample.ID(), st.message());
    logger_->Errorf("Profile data is truncated. Please check {}\n", kTroubleshootingURL);
    // Cancelled before the error is offered: whoever sees the error sees a
    // broken slot.
    Cancel();
    if (Agent* owner = agent()) (void)owner->Errors.TrySend(st);
    Unlock();
    return false;
  }
  aggreg_->HeadersLocked = true;
  if (!profileTitle_.empty()) aggreg_->Header["profile-title"] = profileTitle_;
  return true;
}

bool Profile::finish(const std::string& id, PendingProfile pending, std::stop_token stop) {
  logger_->Debugf("[{}] Tag graph.\n", id);
  auto hierarchy = std::make_shared<const graph::Hierarchy>(aggreg_->GetHierarchy());
  auto tagger = configuration_
                    ? configuration_->NewTagger(hierarchy)
                    : Result<std::shared_ptr<const graph::Tagger>>(Error("no configuration"));
  if (!tagger.ok()) {
    logger_->Errorf("[{}] Impossible to create a tagger from the configuration. {}\n", id,
                    tagger.status().message());
    return false;
  }
  if (*tagger) aggreg_->Tag(**tagger);
  logger_->Debugf("[{}] Transform graph.\n", id);
  // The chain fails closed around the anonymiser, so its error leaves nothing raw.
  Status tst = aggreg_->Transform();
  if (!tst.ok())
    logger_->Errorf("[{}] Error while transforming the graph. {}\n", id, tst.message());
  graph::MarshallOptions written;
  if (Agent* owner = agent()) written.AgentVersion = owner->options().agentVersion;
  auto text = graph::Marshall(*aggreg_, written);
  if (!text.ok()) {
    logger_->Errorf("[{}] Impossible to marshall profile. {}\n", id, text.status().message());
    return false;
  }
  aggreg_.reset();
  logger_->Debugf("[{}] Uploading profile.\n", id);
  const Identity who = identity();
  auto request =
      http::NewProfileRequest(std::move(*text), slot_, collabToken_, who.signature, subProfile_,
                              userID_, expires_, who.probeID, who.probeSecret, serverIDs_,
                              signedPart_, yamlDotFileBody_, yamlRequestBody_, composerLockBody_);
  Agent* owner = agent();
  if (!owner) return false;
  pending.request = std::move(request);
  // Counted only when a profile is really handed over (Profiles is never
  // closed; only the agent's end stops the wait): a program that sees the
  // counter rise can rely on a profile to upload. Counted first so that
  // whoever takes the profile already sees it.
  ++owner->Upload;
  if (owner->Profiles.Send(std::move(pending), stop)) return true;
  --owner->Upload;
  return false;
}

}  // namespace korvane::probe
