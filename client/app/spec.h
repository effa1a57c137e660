// Copyright korvane authors.
//
// The spec: the service's per-language profiling configuration (pruning,
// function arguments, timespans, tags, reported settings), merged with an
// optional local spec file. A program makes one SpecStore and passes it where
// the spec is needed. The store's current spec is replaced whole by each
// refresh or update and never changed once handed out, so readers keep using
// the one they took. Refreshes run on the store's TimerService, as the key
// store's do; destroying the store cancels the planned one, and the
// TimerService must outlive it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "client/graph/tagger.h"
#include "client/graph/transformer.h"
#include "client/http/agent_service.h"
#include "client/http/json_fwd.h"
#include "client/probe/configuration/spec.h"
#include "log/logger.h"

namespace korvane::clientapp {

struct PrunerConfig {
  std::vector<std::string> Keep;   // "keep"
  double Ratio = 0;                // "Ratio"; 0 or less: the default
  int64_t MaxEventsPerMetric = 0;  // "MaxEventsPerMetric"; 0 or less: 100
  Status DecodeJSON(const http::json::Object& o);
};

using InstrumentedFunctionsList = std::map<std::string, std::string>;
using TimespanSelectorList = std::vector<std::string>;
using TaggingRules = std::map<std::string, std::vector<std::string>>;

struct LanguageConfig {
  PrunerConfig Pruner;                              // "pruner"
  InstrumentedFunctionsList InstrumentedFunctions;  // "fn-args"
  TimespanSelectorList TimespanSelectors;           // "timespan"
  TaggingRules Tags;                                // "tags-rules"
  std::vector<std::string> ConfigurationEntries;    // "configuration"
  std::vector<std::string> RuntimeConstants;        // "constants"
  Status DecodeJSON(const http::json::Object& o);
};

class SpecConfig {
 public:
  std::string MasterPublicKey;  // "master-public-key"
  // "languages"; a null entry is held as a null pointer and counts as absent.
  std::map<std::string, std::shared_ptr<LanguageConfig>> Languages;
  double DefaultPrunerRatio = 0;  // "DefaultPrunerRatio"
  Duration lastMaxAge{0};

  Status DecodeJSON(const http::json::Object& o);

  Result<std::shared_ptr<const graph::Tagger>> Tagger(
      const std::string& language, std::shared_ptr<const graph::Hierarchy> hierarchy) const;
  // The anonymiser, the timespan-header filter, then the pruner.
  std::shared_ptr<const graph::Transformer> Transformer(const std::string& language) const;
  // The pruner settings of a language, read by configuration::Spec's rules (the
  // one place that gives their defaults and bounds).
  double GetPrunerRatio(const std::string& language) const;
  int GetMaxEventsPerMetric(const std::string& language) const;
  std::vector<std::string> GetPrunerKeep(const std::string& language) const;
  bool IsEmpty() const { return Languages.empty(); }
  void SyncWith(const SpecConfig* other);

 private:
  const LanguageConfig* language(const std::string& name) const;
  configuration::Spec languageView(const std::string& name) const;
};

// The view of a spec that project configurations and the agent read; its
// tagger keeps specs alive. Null specs give an empty view.
std::shared_ptr<const configuration::Spec> ProbeSpec(std::shared_ptr<const SpecConfig> specs);

Result<std::shared_ptr<SpecConfig>> ReadSpecFromFile(const std::string& path);
// Puts the spec's master key in force (nothing when it has none); a
// replacement is logged at WARNING when a logger is given.
Status UpdateMasterPublicKey(const SpecConfig& spec, log::Logger* logger = nullptr);
Result<double> ValidatePrunerRatio(double ratio);

class SpecStore {
 public:
  explicit SpecStore(TimerService* timers);
  ~SpecStore();
  SpecStore(const SpecStore&) = delete;
  SpecStore& operator=(const SpecStore&) = delete;

  // The current spec; never null (an empty spec before any retrieval).
  std::shared_ptr<const SpecConfig> Current() const;
  // Replaces the current spec by a changed copy of it.
  void Update(const std::function<void(SpecConfig&)>& change);
  // The local file's spec, merged into every spec retrieved after; null when none.
  std::shared_ptr<const SpecConfig> Local() const;
  // Keeps local for later retrievals and merges it into the current spec now.
  void SetLocal(std::shared_ptr<const SpecConfig> local);

  // Fetches the service's spec, merges the local one and plans the next
  // refresh after the spec's lifetime (a failure keeps the current spec).
  Status Retrieve(std::shared_ptr<http::AgentService> service, std::shared_ptr<log::Logger> logger);

 private:
  struct State;
  static Status retrieve(const std::shared_ptr<State>& s,
                         std::shared_ptr<http::AgentService> service,
                         std::shared_ptr<log::Logger> logger);
  static void planRefresh(const std::shared_ptr<State>& s,
                          std::shared_ptr<http::AgentService> service,
                          std::shared_ptr<log::Logger> logger);
  std::shared_ptr<State> state_;
};

}  // namespace korvane::clientapp
