// Copyright korvane authors.
//
// Configuration: what one profile slot derives from the project's YAML file,
// the query's config_yml and the spec of the profile's language: the lines of
// the header section (INI names, constants, instrumented functions, timespan
// selectors), the transformer chain and, on the last sample, the tagger.
// Built once by the task that holds the slot on its first sample, read-only
// afterwards and then safe to read from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/graph/tagger.h"
#include "client/graph/transformer.h"
#include "client/probe/configuration/metric.h"
#include "client/probe/configuration/spec.h"
#include "log/limiter.h"
#include "log/logger.h"

namespace korvane::configuration {

class Configuration {
 public:
  std::map<std::string, Metric> Metrics;
  // Function name to its sorted, comma-separated argument specifications.
  std::map<std::string, std::string> InstrumentedFunctions;
  std::vector<std::string> TimespanSelectors;
  // The chain that runs before upload; it fails closed around the anonymiser.
  std::shared_ptr<const graph::Transformer> Transformer;
  // The same chain as data, in order.
  TransformerChain TransformerSteps;
  std::vector<std::string> ConfigurationEntries;
  std::vector<std::string> RuntimeConstants;
  std::string Language;
  std::shared_ptr<log::Logger> Logger;
  // Where the lines a project file provokes go (see build); null: each is written.
  log::LineLimiter* Lines = nullptr;
  std::shared_ptr<const configuration::Spec> Specs;

  // The pruner's forced names (empty when pruning is off).
  const std::vector<std::string>& keepList() const { return keepList_; }
  // What the configuration takes in memory, its own object and its
  // transformer chain included (the logger and the spec are shared).
  size_t Footprint() const;

  // Fills every derived field from the metrics, the spec and the flags. lines,
  // when given, must outlive the configuration.
  void build(std::shared_ptr<const configuration::Spec> spec, const std::string& language,
             std::shared_ptr<log::Logger> logger, bool no_pruning, bool no_anon,
             log::LineLimiter* lines = nullptr);

  // The tagger of the last sample: the spec's tags, then the metrics' tags.
  // Fails with the spec tagger's error.
  Result<std::shared_ptr<const graph::Tagger>> NewTagger(
      std::shared_ptr<const graph::Hierarchy> hierarchy) const;

 private:
  std::map<std::string, std::string> newInstrumentedFunctionsList() const;
  std::vector<std::string> newTimespanSelectorsList() const;
  TransformerStep newPruner();

  std::vector<std::string> keepList_;
};

// An empty configuration (no metrics).
std::unique_ptr<Configuration> New();

// Decodes one YAML document; nullopt for a document without content (empty,
// comments only, null). The error is the reader's text or one of the metric
// errors.
Result<std::optional<Configuration>> decodeConfiguration(const std::string& body);

// Builds the configuration of a slot's first sample; absent bodies are
// std::nullopt. Never returns null; the error says that no given body could be
// read, and the configuration is usable all the same.
std::pair<std::unique_ptr<Configuration>, Status> NewFromYaml(
    const std::optional<std::string>& config_yml, const std::optional<std::string>& project_file,
    std::shared_ptr<const configuration::Spec> spec, const std::string& language,
    std::shared_ptr<log::Logger> logger, bool no_pruning, bool no_anon,
    log::LineLimiter* lines = nullptr);

}  // namespace korvane::configuration
