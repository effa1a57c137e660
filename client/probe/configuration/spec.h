// Copyright korvane authors.
//
// The narrow view of the service's per-language spec that a project
// configuration needs (the program fills it from the service's spec), and the
// description of the transformer chain a configuration builds. Plain values,
// immutable once built, safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/graph/tagger.h"

namespace korvane::configuration {

struct LanguageSpec {
  std::map<std::string, std::string> InstrumentedFunctions;  // "fn-args"
  std::vector<std::string> TimespanSelectors;                // "timespan"
  std::vector<std::string> ConfigurationEntries;             // "configuration"
  std::vector<std::string> RuntimeConstants;                 // "constants"
  std::vector<std::string> PrunerKeep;                       // pruner "keep"
  double PrunerRatio = 0;
  int64_t MaxEventsPerMetric = 0;
};

struct Spec {
  std::map<std::string, LanguageSpec> Languages;
  double DefaultPrunerRatio = 0;
  // The spec's own tagger of a language (its tag rules); none means no tags.
  std::function<Result<std::shared_ptr<const graph::Tagger>>(
      const std::string&, std::shared_ptr<const graph::Hierarchy>)>
      SpecTagger;

  const LanguageSpec* Language(const std::string& name) const;
  double GetPrunerRatio(const std::string& language) const;
  std::vector<std::string> GetPrunerKeep(const std::string& language) const;
  // 100 when unset or not positive; at most INT32_MAX (what a transformer takes).
  int GetMaxEventsPerMetric(const std::string& language) const;
};

// One step of the chain a slot applies to its aggregated profile, as data (the
// chain itself is Configuration::Transformer).
struct TransformerStep {
  enum class Kind { kThresholdHeaders, kAnonymizer, kThresholdPruner };
  Kind kind;
  int64_t maxEventsPerMetric = 0;  // kThresholdHeaders
  double ratio = 0;                // kThresholdPruner
  std::vector<std::string> keep;   // kThresholdPruner: forced names
  int minNodes = 0;                // kThresholdPruner
};
using TransformerChain = std::vector<TransformerStep>;

}  // namespace korvane::configuration
