// Copyright korvane authors.
#include "client/app/spec.h"

#include <cmath>

#include "base/file.h"
#include "base/mutex.h"
#include "base/text.h"
#include "client/graph/anonymizer.h"
#include "client/graph/threshold_headers_transformer.h"
#include "client/graph/threshold_transformer.h"
#include "client/http/json.h"
#include "client/panichandler/panichandler.h"
#include "client/sign/sign.h"
#include "log/formatter.h"

namespace korvane::clientapp {

// Shared by the store and its timer callbacks, which hold it only weakly; mu guards every field
// but timers. current starts as an empty spec so Current never returns null, local stays null
// until SetLocal, timer is 0 until a refresh is first planned, and closed is set by the destructor
// so a refresh already running plans no other.
struct SpecStore::State {
  explicit State(TimerService* t) : timers(t) {}
  TimerService* const timers;
  mutable Mutex mu;
  std::shared_ptr<const SpecConfig> current KVN_GUARDED_BY(mu) = std::make_shared<SpecConfig>();
  std::shared_ptr<const SpecConfig> local KVN_GUARDED_BY(mu);
  TimerService::TimerId timer KVN_GUARDED_BY(mu) = 0;  // the planned refresh
  bool closed KVN_GUARDED_BY(mu) = false;              // no refresh is planned once set
};

// Each field is read in turn and the first error ends the decode; the tests show that names match
// in any case and that a missing member keeps the default.
Status PrunerConfig::DecodeJSON(const http::json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("keep", &Keep));
  KVN_RETURN_IF_ERROR(o.Field("Ratio", &Ratio));
  KVN_RETURN_IF_ERROR(o.Field("MaxEventsPerMetric", &MaxEventsPerMetric));
  return Status::OK();
}

Status LanguageConfig::DecodeJSON(const http::json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("pruner", &Pruner));
  KVN_RETURN_IF_ERROR(o.Field("fn-args", &InstrumentedFunctions));
  KVN_RETURN_IF_ERROR(o.Field("timespan", &TimespanSelectors));
  KVN_RETURN_IF_ERROR(o.Field("tags-rules", &Tags));
  KVN_RETURN_IF_ERROR(o.Field("configuration", &ConfigurationEntries));
  KVN_RETURN_IF_ERROR(o.Field("constants", &RuntimeConstants));
  return Status::OK();
}

// The languages member is not read through Field but found by scanning every member. A null
// languages member is skipped, a non-object one is a type error, a null entry is kept as a null
// pointer, and a later entry under a name already seen replaces the earlier one. Example:
// {"LANGUAGES":{"php":{}},"languages":{"js":null}} gives two entries, js held as null.
Status SpecConfig::DecodeJSON(const http::json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("master-public-key", &MasterPublicKey));
  KVN_RETURN_IF_ERROR(o.Field("DefaultPrunerRatio", &DefaultPrunerRatio));
  // Every member spelt "languages" in any case adds its entries to the same map.
  for (auto m = o.json().begin(); m != o.json().end(); ++m) {
    if (!text::EqualFold(m.key(), "languages") || m.value().is_null()) continue;
    const http::json::Json& languages = m.value();
    if (!languages.is_object()) return http::json::TypeError(languages, "object", "languages");
    for (auto it = languages.begin(); it != languages.end(); ++it) {
      if (it.value().is_null()) {
        Languages[it.key()] = nullptr;
        continue;
      }
      auto lang = std::make_shared<LanguageConfig>();
      KVN_RETURN_IF_ERROR(http::json::Decode(it.value(), lang.get(), "languages"));
      Languages[it.key()] = std::move(lang);
    }
  }
  return Status::OK();
}

// Null both for a name that is absent and for one held as a null entry, so callers treat the two
// alike.
const LanguageConfig* SpecConfig::language(const std::string& name) const {
  auto it = Languages.find(name);
  return it == Languages.end() ? nullptr : it->second.get();
}

// A language that is absent, null or without tag rules gives a tagger with no functions. Every
// pattern of every tag becomes one function, and the first pattern that fails ends the whole call;
// the message lists all patterns of that tag joined by spaces and then the failing one, so
// ["=PDO::exec", ""] failing on "" reads "[=PDO::exec ] - : ...".
Result<std::shared_ptr<const graph::Tagger>> SpecConfig::Tagger(
    const std::string& language, std::shared_ptr<const graph::Hierarchy> hierarchy) const {
  std::vector<graph::TaggerFunc> funcs;
  if (const LanguageConfig* lang = this->language(language)) {
    for (const auto& [tag, patterns] : lang->Tags) {
      for (const std::string& pattern : patterns) {
        auto fn = graph::NewTaggerFunc(tag, pattern, hierarchy);
        if (!fn.ok()) {
          // The patterns come from the service, and the error ends in a log line.
          return Error(log::PeerText("Error while processing tag patterns: [" +
                                     text::Join(patterns, " ") + "] - " + pattern + ": " +
                                     fn.status().message()));
        }
        funcs.push_back(std::move(*fn));
      }
    }
  }
  return graph::NewTagger(std::move(funcs));
}

// The pruner settings come through the same getters as below, so they get configuration::Spec's
// defaults and bounds.
std::shared_ptr<const graph::Transformer> SpecConfig::Transformer(
    const std::string& language) const {
  // Anonymisation fails closed: a failing later step never lets raw values out.
  return graph::NewFailClosedChain({
      graph::NewAnonymizerTransformer(),
      graph::NewThresholdHeadersTransformer(GetMaxEventsPerMetric(language)),
      graph::NewThresholdTransformer(GetPrunerRatio(language), GetPrunerKeep(language), 100),
  });
}

namespace {

// Copies one language into configuration::Spec's form; the pruner's three settings become flat
// fields, so defaults and bounds are applied there, not here.
configuration::LanguageSpec languageSpec(const LanguageConfig& lang) {
  configuration::LanguageSpec l;
  l.InstrumentedFunctions = lang.InstrumentedFunctions;
  l.TimespanSelectors = lang.TimespanSelectors;
  l.ConfigurationEntries = lang.ConfigurationEntries;
  l.RuntimeConstants = lang.RuntimeConstants;
  l.PrunerKeep = lang.Pruner.Keep;
  l.PrunerRatio = lang.Pruner.Ratio;
  l.MaxEventsPerMetric = lang.Pruner.MaxEventsPerMetric;
  return l;
}

}  // namespace

// A view holding only the default ratio and the one language when present and not null, so each
// getter below asks configuration::Spec and answers as ProbeSpec's full view does.
configuration::Spec SpecConfig::languageView(const std::string& name) const {
  configuration::Spec view;
  view.DefaultPrunerRatio = DefaultPrunerRatio;
  if (const LanguageConfig* lang = language(name)) view.Languages[name] = languageSpec(*lang);
  return view;
}

// Builds a new view on every call, copying the language's lists each time.
double SpecConfig::GetPrunerRatio(const std::string& language) const {
  return languageView(language).GetPrunerRatio(language);
}

int SpecConfig::GetMaxEventsPerMetric(const std::string& language) const {
  return languageView(language).GetMaxEventsPerMetric(language);
}

std::vector<std::string> SpecConfig::GetPrunerKeep(const std::string& language) const {
  return languageView(language).GetPrunerKeep(language);
}

// A null spec gives a Spec with no languages and no tagger; null language entries are left out,
// which the getters treat as absent. The tagger captures the shared pointer, so the spec it reads
// stays alive as long as the view's tagger.
std::shared_ptr<const configuration::Spec> ProbeSpec(std::shared_ptr<const SpecConfig> specs) {
  auto out = std::make_shared<configuration::Spec>();
  if (!specs) return out;
  out->DefaultPrunerRatio = specs->DefaultPrunerRatio;
  for (const auto& [name, lang] : specs->Languages) {
    if (lang) out->Languages[name] = languageSpec(*lang);
  }
  out->SpecTagger = [specs](const std::string& language,
                            std::shared_ptr<const graph::Hierarchy> hierarchy) {
    return specs->Tagger(language, std::move(hierarchy));
  };
  return out;
}

// Merges other into this spec: a non-empty master key replaces ours, a language we lack or hold as
// null takes their entry, and a language both hold gets a copy of ours with each non-empty list of
// theirs put in its place. Their pruner ratio and event limit never replace ours, and languages
// they lack stay as they are. Example: ours php Ratio 2 with constants k1, theirs php Ratio 10
// with constants k2, gives Ratio 2 with constants k2.
void SpecConfig::SyncWith(const SpecConfig* other) {
  if (other == nullptr) return;
  if (!other->MasterPublicKey.empty()) MasterPublicKey = other->MasterPublicKey;
  for (const auto& [name, theirs] : other->Languages) {
    auto mine = Languages.find(name);
    if (mine == Languages.end()) {
      Languages[name] = theirs;  // shared: nothing changes an entry once made
      continue;
    }
    if (theirs == nullptr) continue;
    if (mine->second == nullptr) {
      mine->second = theirs;
      continue;
    }
    // Copy before changing: the entry may be shared with another spec.
    auto merged = std::make_shared<LanguageConfig>(*mine->second);
    if (!theirs->Pruner.Keep.empty()) merged->Pruner.Keep = theirs->Pruner.Keep;
    if (!theirs->InstrumentedFunctions.empty())
      merged->InstrumentedFunctions = theirs->InstrumentedFunctions;
    if (!theirs->TimespanSelectors.empty()) merged->TimespanSelectors = theirs->TimespanSelectors;
    if (!theirs->Tags.empty()) merged->Tags = theirs->Tags;
    if (!theirs->ConfigurationEntries.empty())
      merged->ConfigurationEntries = theirs->ConfigurationEntries;
    if (!theirs->RuntimeConstants.empty()) merged->RuntimeConstants = theirs->RuntimeConstants;
    mine->second = std::move(merged);
  }
}

// A missing file gives kNotFound, other read failures such as a directory give kIO, and content
// that is read but not decodable gives kInvalidArgument.
Result<std::shared_ptr<SpecConfig>> ReadSpecFromFile(const std::string& path) {
  // An empty file is read fine and then fails to decode, like any other bad document.
  auto content = io::ReadRegularFile(path);
  if (!content.ok()) {
    if (content.status().IsNotFound())
      return Status(StatusCode::kNotFound, "File '" + path + "' does not exist");
    return Status(StatusCode::kIO, "Unable to read spec file: " + content.status().message());
  }
  auto spec = std::make_shared<SpecConfig>();
  Status s = http::json::Unmarshal(*content, spec.get());
  if (!s.ok())
    return Status(StatusCode::kInvalidArgument, "Unable to decode spec file: " + s.message());
  return spec;
}

// An empty key changes nothing and logs nothing; a key the signer rejects gives an error naming
// that key and the reason, and no warning.
Status UpdateMasterPublicKey(const SpecConfig& spec, log::Logger* logger) {
  if (spec.MasterPublicKey.empty()) return Status::OK();
  Status s = sign::UpdateMasterPublicKey(spec.MasterPublicKey);
  if (!s.ok()) {
    return Status(StatusCode::kConfiguration,
                  "Error while replacing default master public key with '" + spec.MasterPublicKey +
                      "': " + s.message());
  }
  // Trust now rests on a key from a local file: make that visible.
  if (logger != nullptr) {
    logger->Warningf("The built-in master public key was replaced by the local spec's key '{}'",
                     spec.MasterPublicKey);
  }
  return Status::OK();
}

// The range excludes 0 and includes 50: 0 and 50.5 fail, 0.5 and 50 pass. NaN fails both
// comparisons, so it is rejected too.
Result<double> ValidatePrunerRatio(double ratio) {
  if (ratio > 0 && ratio <= 50) return ratio;
  return Status(StatusCode::kConfiguration, text::FormatFloat(ratio) +
                                                " is not a correct pruner ratio configuration "
                                                "value. The value should be in the range ]0, 50]");
}

SpecStore::SpecStore(TimerService* timers) : state_(std::make_shared<State>(timers)) {}

// Setting closed and stopping the timer under mu means a refresh callback already running can
// finish its fetch but finds closed set in planRefresh and plans no next one; timer 0 means none
// was ever planned.
SpecStore::~SpecStore() {
  MutexLock lock(state_->mu);
  state_->closed = true;
  if (state_->timer != 0) state_->timers->Stop(state_->timer);
}

// Hands out the shared pointer itself; the spec behind it is never changed, since every change
// builds a new one.
std::shared_ptr<const SpecConfig> SpecStore::Current() const {
  MutexLock lock(state_->mu);
  return state_->current;
}

// The change runs on a copy while mu is held, then the copy replaces current; earlier holders of
// Current keep the old spec.
void SpecStore::Update(const std::function<void(SpecConfig&)>& change) {
  MutexLock lock(state_->mu);
  auto next = std::make_shared<SpecConfig>(*state_->current);
  change(*next);
  state_->current = std::move(next);
}

std::shared_ptr<const SpecConfig> SpecStore::Local() const {
  MutexLock lock(state_->mu);
  return state_->local;
}

// The lock is released before Update, which takes mu itself; local is stored first so every
// retrieval from then on merges it as well.
void SpecStore::SetLocal(std::shared_ptr<const SpecConfig> local) {
  {
    MutexLock lock(state_->mu);
    state_->local = local;
  }
  Update([&](SpecConfig& spec) { spec.SyncWith(local.get()); });
}

Status SpecStore::Retrieve(std::shared_ptr<http::AgentService> service,
                           std::shared_ptr<log::Logger> logger) {
  return retrieve(state_, std::move(service), std::move(logger));
}

// On a failed fetch or an undecodable body the current spec stays, and planRefresh reuses its
// lifetime: the last success's, or 0 before any success, which plans nothing. On success the local
// spec is read under the lock, merged outside it, and the result replaces current before the next
// refresh is planned from its new lifetime.
Status SpecStore::retrieve(const std::shared_ptr<State>& s,
                           std::shared_ptr<http::AgentService> service,
                           std::shared_ptr<log::Logger> logger) {
  logger->DebugFn([] { return "Retrieving specs from the API\n"; });
  auto fetched = service->GetSpecs("v3");
  if (!fetched.ok()) {
    logger->Info(
        "Unable to retrieve specs v3. If you are using an On-premise version of Korvane. Please "
        "upgrade your "
        "setup, or downgrade your agent to version 1.27.");
    planRefresh(s, service, logger);
    return fetched.status();
  }
  auto spec = std::make_shared<SpecConfig>();
  Status st = http::json::Unmarshal(fetched->body, spec.get());
  if (!st.ok()) {
    planRefresh(s, service, logger);
    return st;
  }
  logger->Debug("Merging spec from the API and local spec");
  std::shared_ptr<const SpecConfig> local;
  {
    MutexLock lock(s->mu);
    local = s->local;
  }
  spec->SyncWith(local.get());
  // A max-age below one tick, as with no Cache-Control header in the tests, becomes 24 hours;
  // max-age=600 gives 10 minutes.
  spec->lastMaxAge =
      fetched->max_age >= Duration(1) ? fetched->max_age : Duration(std::chrono::hours(24));
  {
    MutexLock lock(s->mu);
    s->current = spec;
  }
  logger->DebugFn([&] {
    return "New value of DefaultSpec.LastMaxAge: " + text::FormatDuration(spec->lastMaxAge.count());
  });
  planRefresh(s, service, logger);
  return Status::OK();
}

// Takes the delay from the current spec, so a new spec must be stored before this is called; a
// delay under one tick or a closed store plans nothing. The new timer's id replaces the stored
// one.
void SpecStore::planRefresh(const std::shared_ptr<State>& s,
                            std::shared_ptr<http::AgentService> service,
                            std::shared_ptr<log::Logger> logger) {
  MutexLock lock(s->mu);
  const Duration lifetime = s->current->lastMaxAge;
  if (lifetime < Duration(1) || s->closed) return;
  // The timer holds the state weakly: a store destroyed meanwhile refreshes nothing.
  std::weak_ptr<State> weak = s;
  // Runs on the TimerService's thread; the lock on weak fails once the store is gone. The
  // retrieval it runs calls planRefresh once on every path, so each fired timer plans at most one
  // successor.
  s->timer = s->timers->AfterFunc(lifetime, [weak, service, logger] {
    std::shared_ptr<State> alive = weak.lock();
    if (!alive) return;
    // No caller receives this refresh's status, so an error is logged here; a panic goes to
    // RunAndLogPanic with the same logger.
    panichandler::RunAndLogPanic(logger.get(), [&] {
      Status e = retrieve(alive, service, logger);
      if (!e.ok()) logger->Errorln("Error while retrieving specs from API:", e);
    });
  });
}

}  // namespace korvane::clientapp
