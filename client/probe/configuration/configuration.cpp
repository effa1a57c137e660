// Copyright korvane authors.

#include "client/probe/configuration/configuration.h"

#include <algorithm>
#include <set>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/footprint.h"
#include "base/text.h"
#include "client/graph/anonymizer.h"
#include "client/graph/threshold_headers_transformer.h"
#include "client/graph/threshold_transformer.h"

namespace korvane::configuration {
namespace {

// True for selectors that begin with '=' or '^', the two forms whose remaining text is kept as a
// name by the pruner or passed on whole as a timespan selector. An empty string is false, so s[0]
// is never read out of range.
bool hasPrefixSelector(const std::string& s) { return !s.empty() && (s[0] == '=' || s[0] == '^'); }

// The tags of the spec's rules, then those of the metrics.
class tagger final : public graph::Tagger {
 public:
  // Either part may be null: NewTagger passes a null original when the spec has no SpecTagger.
  tagger(std::shared_ptr<const graph::Tagger> original, std::shared_ptr<const graph::Tagger> custom)
      : original_(std::move(original)), custom_(std::move(custom)) {}

  // The original tagger's tags come first and the custom ones are appended after them, so the
  // spec's tags always precede the metrics' tags. A tag given by both parts appears twice.
  graph::Tags Tag(std::string_view function) const override {
    graph::Tags tags;
    if (original_) tags = original_->Tag(function);
    if (custom_) {
      for (auto& t : custom_->Tag(function)) tags.push_back(std::move(t));
    }
    return tags;
  }

 private:
  std::shared_ptr<const graph::Tagger> original_;
  std::shared_ptr<const graph::Tagger> custom_;
};

// Builds one transformer per step, in the steps' order. Each step's fields beyond its kind are
// read only for the kind that uses them: maxEventsPerMetric for the headers step, and ratio, keep
// and minNodes for the pruner.
std::shared_ptr<const graph::Transformer> makeTransformer(const TransformerChain& steps) {
  std::vector<std::shared_ptr<const graph::Transformer>> chain;
  for (const auto& step : steps) {
    switch (step.kind) {
      case TransformerStep::Kind::kThresholdHeaders:
        chain.push_back(
            graph::NewThresholdHeadersTransformer(static_cast<int>(step.maxEventsPerMetric)));
        break;
      case TransformerStep::Kind::kAnonymizer:
        chain.push_back(graph::NewAnonymizerTransformer());
        break;
      case TransformerStep::Kind::kThresholdPruner:
        chain.push_back(graph::NewThresholdTransformer(step.ratio, step.keep, step.minNodes));
        break;
    }
  }
  // A profile whose anonymisation was asked for never leaves with raw values,
  // whichever step fails.
  return graph::NewFailClosedChain(std::move(chain));
}

// A tree costs a few hundred bytes per node, so a small document of many tiny
// nodes would cost far more than its size. The nodes are counted on the event
// stream, which holds nothing, before any tree is built.
constexpr int64_t kMaxYamlNodes = 100000;

// Thrown from inside the parser's callbacks to stop reading at once. decodeConfiguration catches
// it apart from YAML::Exception so that it can give its own message.
struct TooManyNodes {};

// Counts each null, alias, scalar, sequence start and mapping start as one node. Ends and document
// markers add nothing. An alias counts as one node, however large the node it names.
class NodeCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { count(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { count(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    count();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    count();
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    count();
  }
  void OnMapEnd() override {}

 private:
  void count() {
    // The count is pre-incremented, so the throw comes on node 100001 and a document of exactly
    // kMaxYamlNodes nodes passes.
    if (++nodes_ > kMaxYamlNodes) throw TooManyNodes{};
  }
  int64_t nodes_ = 0;
};

// A peer's project file holds as many metrics and selectors as it likes: each
// of these is a kind of line told at most once a second (Configuration::Lines),
// the names and selectors it quotes cut (text::CutValue).
using Names = log::LineKind<std::string, std::string>;
// Has the same text as kNoCallsError at a lower severity. The instrumented-functions walk warns,
// while the pruner and tagger walks report an error, so one missing language is told once per
// walk.
constexpr Names kNoCallsWarning{log::Severity::kWarning,
                                "No matching calls definition found for {} with language {}"};
constexpr Names kNoCallsError{log::Severity::kError,
                              "No matching calls definition found for {} with language {}"};
constexpr log::LineKind<std::string> kUnreadable{log::Severity::kError, "{}"};
constexpr Names kSelectorRefused{
    log::Severity::kError,
    "\"Only =-equals selectors are supported in the metrics.{}.matching_calls.{}...argument "
    "definition.\""};
constexpr log::LineKind<std::string, std::string, std::string> kCallerCallee{
    log::Severity::kWarning,
    "Encountered a [caller, callee] tagging rules, this is not supported yet: [{}, {}] in {}\n"};
constexpr log::LineKind<std::string, std::string, std::string> kTagPatterns{
    log::Severity::kError, "Error while processing tag patterns: {} - {}: {}\n"};

// Visits each metric's matching calls for the configuration's language, in the
// metrics' order; a metric that has none for it is logged as `miss` and skipped.
template <typename Visit>
void forEachMatchingCalls(const Configuration& c, const Names& miss, Visit visit) {
  // Metrics is a std::map, so the metrics' order here is their names' bytewise order.
  for (const auto& [name, metric] : c.Metrics) {
    // A metric without matching_calls is skipped silently and is not logged as missing.
    if (!metric.hasMatchingCalls) continue;
    if (const auto* calls = metric.getLanguage(c.Language)) {
      visit(name, *calls);
    } else {
      // The language is quoted, so the line reads, for example, with language "php".
      log::Limited(c.Lines, c.Logger.get(), miss, text::CutValue(name), text::Quote(c.Language));
    }
  }
}

}  // namespace

// The lookup is exact: a spec keyed "PHP" is not found for "php".
const LanguageSpec* Spec::Language(const std::string& name) const {
  auto it = Languages.find(name);
  return it == Languages.end() ? nullptr : &it->second;
}

double Spec::GetPrunerRatio(const std::string& language) const {
  const LanguageSpec* l = Language(language);
  // A missing language, or a ratio of zero or below, falls back to DefaultPrunerRatio. For
  // example, phpSpec in the tests sets no per-language ratio, so its pruner gets 0.5.
  return l != nullptr && l->PrunerRatio > 0 ? l->PrunerRatio : DefaultPrunerRatio;
}

std::vector<std::string> Spec::GetPrunerKeep(const std::string& language) const {
  const LanguageSpec* l = Language(language);
  // Returned in the spec's own order; newPruner sorts them and drops duplicates.
  return l != nullptr ? l->PrunerKeep : std::vector<std::string>{};
}

int Spec::GetMaxEventsPerMetric(const std::string& language) const {
  const LanguageSpec* l = Language(language);
  // A missing language or a value of zero or below gives 100. A larger value is clamped, so
  // 5000000000 becomes 2147483647.
  if (l == nullptr || l->MaxEventsPerMetric <= 0) return 100;
  return static_cast<int>(std::min<int64_t>(l->MaxEventsPerMetric, INT32_MAX));
}

// The heap of the values a configuration is made of (found by footprint::Heap).
size_t Heap(const Matcher& m) { return footprint::Heap(m.Selector) + footprint::Heap(m.Arguments); }
// Sums the heap of both matchers, each of which is its selectors plus its arguments.
size_t Heap(const MatchingCalls& c) { return Heap(c.Caller) + Heap(c.Callee); }
// Counts the key, the layer and the matching calls.
size_t Heap(const Metric& m) {
  return footprint::Heap(m.Key) + footprint::Heap(m.Layer) + footprint::Heap(m.Matchingcalls);
}
size_t Heap(const TransformerStep& s) { return footprint::Heap(s.keep); }

// Starts from sizeof(Configuration) because NewFromYaml allocates the object itself on the heap.
// keepList_ is counted here, and the pruner step's own copy of it is counted again in the loop.
size_t Configuration::Footprint() const {
  using footprint::Heap;
  size_t n = sizeof(Configuration) + Heap(Metrics) + Heap(InstrumentedFunctions) +
             Heap(TimespanSelectors) + Heap(TransformerSteps) + Heap(ConfigurationEntries) +
             Heap(RuntimeConstants) + Heap(Language) + Heap(keepList_);
  // The chain keeps its own steps, the pruner its own copy of the forced
  // names; each step's object is small.
  for (const auto& step : TransformerSteps) {
    // Each step adds a flat 256-byte block for its transformer object plus another copy of its
    // keep list. Only the pruner step built by newPruner has a non-empty keep.
    n += footprint::Block(256) + Heap(step.keep);
  }
  return n;
}

// Nothing derived is filled and Transformer stays null until build is called.
std::unique_ptr<Configuration> New() { return std::make_unique<Configuration>(); }

// Reads the text twice from one stream. First only the event stream is counted, with no tree
// built; then, if the count stays within kMaxYamlNodes, the tree is loaded.
Result<std::optional<Configuration>> decodeConfiguration(const std::string& body) {
  YAML::Node root;
  try {
    std::istringstream in(body);
    {
      YAML::Parser parser(in);
      NodeCounter counter;
      // Only the first document is counted, which is also the only one YAML::Load reads.
      parser.HandleNextDocument(counter);
    }
    // Read again from the same copy of the text.
    in.clear();
    // The clear before this line resets the eof or fail flags the counting pass may have left;
    // without it the rewind would fail and Load would see no text.
    in.seekg(0);
    root = YAML::Load(in);
  } catch (const TooManyNodes&) {
    return Error(fmt::format("yaml: document too large (more than {} nodes)", kMaxYamlNodes));
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  // An empty document, a comment-only document, "~", "null" or a bare "---" gives nullopt and not
  // an error.
  if (!root.IsDefined() || root.IsNull()) return std::optional<Configuration>();
  if (!root.IsMap()) {
    return Error(fmt::format("yaml: line {}: cannot unmarshal {} into Configuration",
                             root.Mark().line + 1, root.IsSequence() ? "!!seq" : "!!str"));
  }
  Configuration c;
  // Node access inside mappingValue and decodeMetrics can throw YAML exceptions. These are
  // reported with the same "yaml: " prefix as reading errors.
  try {
    KVN_ASSIGN_OR_RETURN(YAML::Node metrics, mappingValue(root, "metrics"));
    // An absent or null metrics key leaves no metrics. A document such as "tests: {}" therefore
    // gives an empty configuration rather than nullopt.
    if (metrics.IsDefined() && !metrics.IsNull())
      KVN_RETURN_IF_ERROR(decodeMetrics(metrics, &c.Metrics));
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  return std::optional<Configuration>(std::move(c));
}

std::pair<std::unique_ptr<Configuration>, Status> NewFromYaml(
    const std::optional<std::string>& config_yml, const std::optional<std::string>& project_file,
    std::shared_ptr<const configuration::Spec> spec, const std::string& language,
    std::shared_ptr<log::Logger> logger, bool no_pruning, bool no_anon, log::LineLimiter* lines) {
  if (!logger) logger = std::make_shared<log::Logger>("configuration");
  Status last_err;
  // Records the failing body's status in last_err. A body that decodes to nullopt records nothing.
  auto read = [&](const std::string& body) -> std::optional<Configuration> {
    auto decoded = decodeConfiguration(body);
    if (!decoded.ok()) {
      // The YAML reader's errors may quote the peer's text (a directive's).
      log::Limited(lines, logger.get(), kUnreadable,
                   text::CutValue(decoded.status().message(), text::kCutText));
      last_err = decoded.status();
      return std::nullopt;
    }
    return std::move(*decoded);
  };

  std::optional<Configuration> from_file, from_query;
  // The project file is read before the query. When both fail, last_err therefore holds the
  // query's error.
  if (project_file) {
    logger->Debugln("Reading YAML from .korvane.yml file");
    from_file = read(*project_file);
  }
  if (config_yml) {
    logger->Debugln("Reading YAML from config_yml parameter");
    from_query = read(*config_yml);
  }

  auto result = std::make_unique<Configuration>();
  Status err;
  // The file's configuration is the base, and each query metric replaces the file's metric of the
  // same name whole. For example, file a{timeline: true} and query a{layer: from-query} give an a
  // with only a layer.
  if (from_file && from_query) {
    logger->Debugln("Merging configuration from .korvane.yml file and config_yml parameter");
    *result = std::move(*from_file);
    for (auto& [name, metric] : from_query->Metrics) result->Metrics[name] = std::move(metric);
  } else if (from_file) {
    *result = std::move(*from_file);
  } else if (from_query) {
    *result = std::move(*from_query);
  } else {
    // Reached only when neither body produced a configuration. If both were absent or both decoded
    // to nullopt, last_err is still the default Status.
    err = last_err;
  }
  // build runs in every case, so even an unreadable body leaves the spec-derived fields filled.
  result->build(std::move(spec), language, std::move(logger), no_pruning, no_anon, lines);
  return {std::move(result), err};
}

void Configuration::build(std::shared_ptr<const configuration::Spec> spec,
                          const std::string& language, std::shared_ptr<log::Logger> logger,
                          bool no_pruning, bool no_anon, log::LineLimiter* lines) {
  // Language and Specs must be set first, because the list builders and newPruner below read them.
  Language = language;
  Logger = logger ? std::move(logger) : std::make_shared<log::Logger>("configuration");
  // The pointer is stored but not owned, so the limiter must outlive this configuration.
  Lines = lines;
  Specs = std::move(spec);

  // These read Metrics, which the caller must fill before build.
  InstrumentedFunctions = newInstrumentedFunctionsList();
  TimespanSelectors = newTimespanSelectorsList();

  // Clearing both first lets build run again without doubling the steps or the keep list.
  TransformerSteps.clear();
  keepList_.clear();
  // The headers step always comes first, then the anonymiser, then the pruner. For example,
  // no_anon alone gives headers followed by pruner.
  TransformerStep headers{TransformerStep::Kind::kThresholdHeaders};
  headers.maxEventsPerMetric = Specs ? Specs->GetMaxEventsPerMetric(Language) : 100;
  TransformerSteps.push_back(headers);
  if (!no_anon) TransformerSteps.push_back(TransformerStep{TransformerStep::Kind::kAnonymizer});
  // newPruner is what fills keepList_, so with no_pruning the list stays as cleared above.
  if (!no_pruning) TransformerSteps.push_back(newPruner());
  Transformer = makeTransformer(TransformerSteps);

  // With no spec or no entry for the language, both lists end up empty.
  const LanguageSpec* ls = Specs ? Specs->Language(Language) : nullptr;
  ConfigurationEntries = ls ? ls->ConfigurationEntries : std::vector<std::string>{};
  RuntimeConstants = ls ? ls->RuntimeConstants : std::vector<std::string>{};
}

// Each function's arguments are gathered in a std::set, which drops duplicates and sorts them
// bytewise.
std::map<std::string, std::string> Configuration::newInstrumentedFunctionsList() const {
  std::map<std::string, std::set<std::string>> sets;
  if (const LanguageSpec* ls = Specs ? Specs->Language(Language) : nullptr) {
    for (const auto& [fn, args] : ls->InstrumentedFunctions) {
      // A spec entry such as "2,1" adds "2" and "1" to the function's set.
      for (auto& a : text::Split(args, ",")) sets[fn].insert(a);
    }
  }
  forEachMatchingCalls(*this, kNoCallsWarning,
                       [&](const std::string& name, const std::vector<MatchingCalls>& calls) {
                         for (const auto& entry : calls) {
                           for (const Matcher* m : {&entry.Callee, &entry.Caller}) {
                             for (const auto& sel : m->Selector) {
                               // Arguments are taken only for '='-selectors. Any other selector,
                               // such as "^Foo", is logged and skipped when its matcher has
                               // arguments.
                               if (!m->Arguments.empty() && (sel.empty() || sel[0] != '=')) {
                                 log::Limited(Lines, Logger.get(), kSelectorRefused,
                                              text::CutValue(name), Language);
                                 continue;
                               }
                               // A selector with no arguments adds nothing, so a function appears
                               // only if the spec or some argument names it.
                               if (m->Arguments.empty()) continue;
                               // Drops the leading '=', so "=f" files its arguments under "f".
                               auto& set = sets[sel.substr(1)];
                               for (const auto& [arg, pattern] : m->Arguments) set.insert(arg);
                             }
                           }
                         }
                       });
  std::map<std::string, std::string> out;
  for (const auto& [fn, set] : sets) {
    // For example, spec "2,1" plus metric arguments "1" and "10" give {"1","10","2"}, which is
    // joined as "1,10,2".
    out[fn] = text::Join(std::vector<std::string>(set.begin(), set.end()), ",");
  }
  return out;
}

TransformerStep Configuration::newPruner() {
  TransformerStep step{TransformerStep::Kind::kThresholdPruner};
  // With no spec, the ratio is 0.
  step.ratio = Specs ? Specs->GetPrunerRatio(Language) : 0;
  std::set<std::string> keep;
  if (Specs) {
    for (auto& k : Specs->GetPrunerKeep(Language)) keep.insert(k);
  }
  forEachMatchingCalls(
      *this, kNoCallsError, [&](const std::string&, const std::vector<MatchingCalls>& calls) {
        for (const auto& entry : calls) {
          // A count-cost entry with no caller is left to the tagger and adds no names here. Every
          // other entry keeps its prefixed selectors.
          if (entry.Caller.Selector.empty() && entry.Contrib == Contrib::kCountCost) continue;
          for (const auto& callee : entry.Callee.Selector) {
            if (hasPrefixSelector(callee)) keep.insert(callee.substr(1));
            // Callers are added only inside the callee loop, so an entry without callee selectors
            // keeps none of its callers.
            for (const auto& caller : entry.Caller.Selector) {
              if (hasPrefixSelector(caller)) keep.insert(caller.substr(1));
            }
          }
        }
      });
  keepList_.assign(keep.begin(), keep.end());  // std::set is bytewise-sorted
  // The step gets its own copy of the list, which Footprint counts in addition to keepList_.
  step.keep = keepList_;
  step.minNodes = 100;
  return step;
}

std::vector<std::string> Configuration::newTimespanSelectorsList() const {
  std::vector<std::string> out;
  if (const LanguageSpec* ls = Specs ? Specs->Language(Language) : nullptr) {
    out = ls->TimespanSelectors;
  }
  for (const auto& [name, metric] : Metrics) {
    // A metric with an unset timeline takes the first set timeline along its chain of layers.
    Timeline timeline = metric.Timeline;
    std::string layer = metric.Layer;
    std::string current = name;
    std::set<std::string> passed{name};
    // The walk stops once a timeline is set, the layer is empty, or the layer names the current
    // metric; a metric layered on itself therefore stays unset.
    while (timeline == Timeline::kUnset && !layer.empty() && layer != current) {
      auto it = Metrics.find(layer);
      // A layer that is missing or already passed leaves the timeline unset. For example, c
      // layered on d and d on c both stay unset.
      if (it == Metrics.end() || passed.count(layer)) {
        timeline = Timeline::kUnset;
        break;
      }
      passed.insert(layer);
      current = layer;
      timeline = it->second.Timeline;
      layer = it->second.Layer;
    }
    // Only a timeline that is true, whether explicit or inherited, counts. The callees come from
    // the metric's own rules, not from its layer's.
    if (timeline != Timeline::kTrue || !metric.hasMatchingCalls) continue;
    const auto* calls = metric.getLanguage(Language);
    if (calls == nullptr) continue;
    for (const auto& entry : *calls) {
      for (const auto& callee : entry.Callee.Selector) {
        // The selector is pushed whole, prefix included; "/a3/" has neither prefix and is dropped.
        // The spec's selectors stay first in the list.
        if (hasPrefixSelector(callee)) out.push_back(callee);
      }
    }
  }
  return out;
}

Result<std::shared_ptr<const graph::Tagger>> Configuration::NewTagger(
    std::shared_ptr<const graph::Hierarchy> hierarchy) const {
  std::shared_ptr<const graph::Tagger> original;
  // The spec tagger is optional. Its error is returned before any metric is walked.
  if (Specs && Specs->SpecTagger) {
    KVN_ASSIGN_OR_RETURN(original, Specs->SpecTagger(Language, hierarchy));
  }
  std::vector<graph::TaggerFunc> custom;
  forEachMatchingCalls(
      *this, kNoCallsError, [&](const std::string& name, const std::vector<MatchingCalls>& calls) {
        for (const auto& entry : calls) {
          // Only count-cost entries make tags.
          if (entry.Contrib != Contrib::kCountCost) continue;
          for (const auto& callee : entry.Callee.Selector) {
            // An entry with callers logs one line per caller, for each callee, and makes no tag.
            if (!entry.Caller.Selector.empty()) {
              for (const auto& caller : entry.Caller.Selector) {
                log::Limited(Lines, Logger.get(), kCallerCallee, text::CutValue(caller),
                             text::CutValue(callee), text::CutValue(name));
              }
              continue;
            }
            // The metric's name is the tag given to functions the callee pattern matches.
            auto fn = graph::NewTaggerFunc(name, callee, hierarchy);
            if (!fn.ok()) {
              // A pattern's error may quote the pattern whole.
              log::Limited(Lines, Logger.get(), kTagPatterns, text::CutValue(name),
                           text::CutValue(callee),
                           text::CutValue(fn.status().message(), text::kCutText));
              continue;
            }
            custom.push_back(std::move(*fn));
          }
        }
      });
  // The custom tagger is built even when no function was collected.
  return std::shared_ptr<const graph::Tagger>(
      std::make_shared<tagger>(std::move(original), graph::NewTagger(std::move(custom))));
}

}  // namespace korvane::configuration
