// Copyright korvane authors.
//
// The narrow view of the service's per-language spec, and of the graph's
// transformer and tagger facilities, that a project configuration needs. The
// program fills a Spec from the service's spec and turns a TransformerChain
// into graph transformers; this package only decides what the chain holds.
// Plain values, immutable once built, safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvane::configuration {

// Class name to its parent names, as the aggregated profile carries it.
using Hierarchy = std::map<std::string, std::vector<std::string>>;

class Tagger {
 public:
  virtual ~Tagger() = default;
  virtual std::vector<std::string> Tag(std::string_view function) const = 0;
};

// One tag function: the tag for a matching name, the empty text otherwise.
using TagFunc = std::function<std::string(std::string_view)>;
// Makes a tag function from a tag, a selector pattern and the class hierarchy.
using TagFuncMaker =
    std::function<Result<TagFunc>(const std::string&, const std::string&, const Hierarchy&)>;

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
  std::function<Result<std::shared_ptr<const Tagger>>(const std::string&, const Hierarchy&)>
      SpecTagger;

  const LanguageSpec* Language(const std::string& name) const;
  double GetPrunerRatio(const std::string& language) const;
  std::vector<std::string> GetPrunerKeep(const std::string& language) const;
  int64_t GetMaxEventsPerMetric(const std::string& language) const;
};

// One step of the chain a slot applies to its aggregated profile.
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
