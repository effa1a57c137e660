// Copyright korvane authors.

#include "client/probe/configuration/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/graph/profile.h"
#include "testing/testing.h"

namespace korvane::configuration {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Reads a file under this package's testdata directory.
std::string fixture(const std::string& name) {
  return testing::ReadFixture("client/probe/configuration/testdata/" + name);
}

// Each case is a document that decodeConfiguration must refuse, paired with the exact message it
// must give.
TEST(Decode, RefusedDocuments) {
  const std::pair<std::string, std::string> cases[] = {
      {"metrics:\n  - label: x\n", "The attribute \"key\" must be set for path \"metrics\""},
      {"metrics:\n  - key: ''\n", "The attribute \"key\" must be set for path \"metrics\""},
      {"metrics:\n  - key: a\n  - key: b\n  - key: a\n", "An entry already exists for key \"a\""},
      {"metrics:\n  a:\n    timeline: yes\n", "\"yes\" is not a valid timeline value"},
      {"metrics:\n  a:\n    timeline: True\n", "\"True\" is not a valid timeline value"},
      {"metrics:\n  a:\n    matching_calls:\n      php:\n        - contrib: all\n",
       "\"all\" is not a valid contribution type"},
      {"metrics:\n  a:\n    matching_calls:\n      php:\n        - contrib: \"\"\n",
       "\"\" is not a valid contribution type"},
      // A list entry that fails otherwise gives the error of the map form.
      {"metrics:\n  - key: a\n    timeline: maybe\n",
       "yaml: line 2: cannot unmarshal !!seq into map[string]Metric"},
      {"metrics:\n  a:\n    matching_calls:\n      php:\n        - callee: {selector: {x: 1}}\n",
       "yaml: line 5: cannot unmarshal !!map into []string"},
      {"metrics:\n  a: [1, 2]\n", "yaml: line 2: cannot unmarshal !!seq into Metric"},
      {"just text\n", "yaml: line 1: cannot unmarshal !!str into Configuration"},
      // A matcher is a text or a mapping, never a list.
      {"metrics:\n  a:\n    matching_calls:\n      php:\n        - caller: [\"=a\"]\n",
       "yaml: line 5: cannot unmarshal !!seq into Matcher"},
  };
  // The message must match whole, so a change in wording or line numbers fails here.
  for (const auto& [yaml, want] : cases) {
    auto c = decodeConfiguration(yaml);
    ASSERT_FALSE(c.ok()) << yaml;
    EXPECT_EQ(c.status().message(), want) << yaml;
  }
  // An unclosed flow sequence is a reader error, so only the "yaml: " prefix is checked; the rest
  // is the reader's own text.
  auto bad = decodeConfiguration("metrics: [\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().message(), StartsWith("yaml: "));
}

TEST(Decode, DocumentsWithoutContent) {
  // Each of these has no content and must decode to an empty optional, not to an error.
  for (const std::string yaml : {"", "# only a comment\n", "~\n", "null\n", "---\n"}) {
    auto c = decodeConfiguration(yaml);
    ASSERT_TRUE(c.ok()) << yaml;
    EXPECT_FALSE(c->has_value()) << yaml;
  }
  // A mapping without metrics is content, so it gives a configuration that has no metrics.
  auto c = decodeConfiguration("tests: {}\n");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->has_value());
  EXPECT_THAT((*c)->Metrics, IsEmpty());
}

// Covers the map form: a key field inside a metric, a false timeline, a single selector given as a
// string, selector lists, argument maps, and nulls that keep defaults.
TEST(Decode, MetricForms) {
  auto c = decodeConfiguration(R"(
metrics:
  plain:
    label: ignored
    key: ignored-too
    timeline: false
    matching_calls:
      php:
        - callee: "=strlen"
        - contrib: cost-only
          caller: {selector: ["=a", "^b"]}
          callee:
            selector: "=c"
            argument: {"1": "x", "2.url": "y"}
        - contrib:
          timeline: ~
  nulls:
    timeline:
    layer: plain
  boolean:
    timeline: true
)");
  ASSERT_TRUE(c.ok()) << c.status().message();
  const auto& m = (*c)->Metrics;
  ASSERT_EQ(m.size(), 3u);
  const Metric& plain = m.at("plain");
  // The key field inside the body is decoded, even though the metric stays filed under its map
  // name.
  EXPECT_EQ(plain.Key, "ignored-too");
  EXPECT_EQ(plain.Timeline, Timeline::kFalse);
  // "PHP" finds the rules written under "php"; LanguageKeysAreLowerCase below pins this lookup
  // down.
  const auto* php = plain.getLanguage("PHP");
  ASSERT_NE(php, nullptr);
  ASSERT_EQ(php->size(), 3u);
  EXPECT_THAT((*php)[0].Callee.Selector, ElementsAre("=strlen"));
  EXPECT_EQ((*php)[0].Contrib, Contrib::kCountCost);
  EXPECT_EQ((*php)[1].Contrib, Contrib::kCostOnly);
  EXPECT_THAT((*php)[1].Caller.Selector, ElementsAre("=a", "^b"));
  EXPECT_THAT((*php)[1].Callee.Selector, ElementsAre("=c"));
  EXPECT_EQ((*php)[1].Callee.Arguments.size(), 2u);
  EXPECT_EQ((*php)[2].Contrib, Contrib::kCountCost);  // a null keeps the default
  EXPECT_THAT((*php)[2].Callee.Selector, IsEmpty());
  // A null timeline is unset, neither true nor false.
  EXPECT_EQ(m.at("nulls").Timeline, Timeline::kUnset);
  EXPECT_EQ(m.at("nulls").Layer, "plain");
  // A metric without matching_calls reports none, which the rule walks skip without logging.
  EXPECT_FALSE(m.at("nulls").hasMatchingCalls);
  EXPECT_EQ(m.at("boolean").Timeline, Timeline::kTrue);
  EXPECT_EQ(String(Contrib::kCountOnly), "count-only");
}

// Covers YAML merge keys at metric, matching-calls, matcher and argument level, and at the
// document root.
TEST(Decode, MergeKeys) {
  auto c = decodeConfiguration(R"(
defaults: &defaults
  timeline: true
  layer: base
calls: &calls
  php:
    - contrib: count-only
      callee: &callee {selector: "=f", argument: {"1": x}}
metrics:
  a:
    <<: *defaults
    layer: own
    matching_calls:
      <<: *calls
  b:
    <<: [{timeline: false}, *defaults]
    matching_calls:
      php:
        - callee: {<<: *callee, argument: {<<: {"2": y}, "3": z}}
  "<<": {key: quoted}
)");
  ASSERT_TRUE(c.ok()) << c.status().message();
  const auto& m = (*c)->Metrics;
  ASSERT_EQ(m.size(), 3u);
  // Explicit keys win over merged ones; earlier merged mappings over later ones.
  EXPECT_EQ(m.at("a").Timeline, Timeline::kTrue);
  EXPECT_EQ(m.at("a").Layer, "own");
  ASSERT_NE(m.at("a").getLanguage("php"), nullptr);
  EXPECT_EQ(m.at("a").getLanguage("php")->at(0).Contrib, Contrib::kCountOnly);
  EXPECT_EQ(m.at("b").Timeline, Timeline::kFalse);
  EXPECT_EQ(m.at("b").Layer, "base");
  const Matcher& callee = m.at("b").getLanguage("php")->at(0).Callee;
  EXPECT_THAT(callee.Selector, ElementsAre("=f"));
  // "argument" is given explicitly, so it replaces the merged argument map; its own nested merge
  // supplies "2" and it adds "3".
  EXPECT_EQ(callee.Arguments.size(), 2u);  // its own argument mapping replaces the merged one
  EXPECT_EQ(callee.Arguments.count("2") + callee.Arguments.count("3"), 2u);
  // A quoted "<<" is an ordinary name.
  EXPECT_EQ(m.at("<<").Key, "quoted");

  // Also at the top of the document.
  c = decodeConfiguration("shared: &shared\n  metrics: {m: {layer: l}}\n<<: *shared\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ((*c)->Metrics.at("m").Layer, "l");

  // A merge of a scalar is refused with the merge error alone, without the "yaml: " prefix.
  auto bad = decodeConfiguration("metrics:\n  a:\n    <<: text\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "map merge requires map or sequence of maps as the value");
}

TEST(Decode, AliasExpansionIsBounded) {
  // 400 entries named 400 times each would decode 160000 entries.
  std::string yaml = "base: &calls\n";
  // 400 callee entries under one anchor.
  for (int i = 0; i < 400; i++) yaml += "  - callee: \"=f" + std::to_string(i) + "\"\n";
  yaml += "metrics:\n";
  // 400 metrics each alias the anchor; 400 × 400 = 160000 entries is over the 100000 limit.
  for (int i = 0; i < 400; i++)
    yaml += "  m" + std::to_string(i) + ": {matching_calls: {php: *calls}}\n";
  auto c = decodeConfiguration(yaml);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "yaml: document too large (more than 100000 values)");
  // Merged lists of aliases count as what they expand to.
  yaml = "a0: &a0 {}\na1: &a1 {<<: [";
  // a1 merges 2001 references to a0, and m then merges 2001 references to a1.
  for (int i = 0; i < 2000; i++) yaml += "*a0, ";
  yaml += "*a0]}\nmetrics:\n  m: {<<: [";
  for (int i = 0; i < 2000; i++) yaml += "*a1, ";
  yaml += "*a1]}\n";
  c = decodeConfiguration(yaml);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "yaml: document too large (more than 100000 values)");
  // Many tiny nodes are refused before a tree is built for them.
  std::string nulls = "metrics: [";
  // 100002 nulls in one flow sequence, plus the key and containers, exceed 100000 nodes on the
  // event stream.
  for (int i = 0; i < 100001; i++) nulls += "~,";
  nulls += "~]\n";
  c = decodeConfiguration(nulls);
  ASSERT_FALSE(c.ok());
  // This refusal comes from the node counter, hence "nodes" rather than "values".
  EXPECT_EQ(c.status().message(), "yaml: document too large (more than 100000 nodes)");
  // A document of ordinary size is read whole.
  yaml =
      "base: &calls\n  - callee: \"=f\"\nmetrics:\n  a: {matching_calls: {php: *calls}}\n"
      "  b: {matching_calls: {php: *calls}}\n";
  c = decodeConfiguration(yaml);
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ((*c)->Metrics.size(), 2u);
}

// The fixture uses the list form with key fields; its metrics must end up filed under those keys.
TEST(Decode, ListFormFixture) {
  auto c = decodeConfiguration(fixture("list_form.yaml"));
  ASSERT_TRUE(c.ok()) << c.status().message();
  const auto& m = (*c)->Metrics;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("emails").Layer, "checkout");
  EXPECT_THAT(m.at("checkout").getLanguage("php")->at(0).Callee.Selector,
              ElementsAre("=App\\Checkout::run", "^App\\Payment\\"));
}

// The PHP spec used by most tests. Its pruner keep is given unsorted to show the sorting, and no
// per-language ratio is set, so DefaultPrunerRatio applies.
std::shared_ptr<const Spec> phpSpec() {
  auto spec = std::make_shared<Spec>();
  LanguageSpec& php = spec->Languages["php"];
  // "f" gets arguments "2" and "1"; "g" gets none but still appears in the output.
  php.InstrumentedFunctions = {{"f", "2,1"}, {"g", ""}};
  php.TimespanSelectors = {"=spec_span"};
  php.ConfigurationEntries = {"memory_limit"};
  php.RuntimeConstants = {"PHP_VERSION"};
  php.PrunerKeep = {"zeta", "alpha"};
  php.MaxEventsPerMetric = 7;
  spec->DefaultPrunerRatio = 0.5;
  return spec;
}

struct Built {
  std::unique_ptr<Configuration> config;
  Status error;
};

// The query comes first and the file second, the same order as NewFromYaml's parameters.
Built build(std::optional<std::string> query, std::optional<std::string> file,
            testing::CapturedLog& log, bool no_pruning = false, bool no_anon = false,
            std::shared_ptr<const Spec> spec = phpSpec()) {
  auto [c, err] = NewFromYaml(query, file, spec, "php", log.logger(), no_pruning, no_anon);
  return {std::move(c), err};
}

// A slot keeps its configuration, which takes several times its text: its
// footprint counts all of it, and not far more.
TEST(Configuration, FootprintCountsWhatItKeeps) {
  // Each case is a format pattern for one metric; the doubled braces are literal braces for fmt.
  struct Case {
    std::string name, metric;  // metric: %d is its number
  };
  const Case cases[] = {
      {"bare keys", "  m{}: {{}}\n"},
      {"layers and timelines",
       "  metric-number-{}: {{layer: a-layer-of-some-length, timeline: true}}\n"},
      {"matching calls with selectors and arguments",
       "  m{0}:\n    timeline: true\n    matching_calls:\n      php:\n"
       "        - callee: {{selector: \"=Some\\\\Namespace\\\\fn{0}\", argument: {{\"1\": \"^x\", "
       "\"2.url\": y}}}}\n"
       "        - contrib: cost-only\n          caller: {{selector: [\"=a{0}\", \"^b\"]}}\n"
       "          callee: \"=c{0}\"\n"},
  };
  for (const auto& c : cases) {
    std::string yaml = "metrics:\n";
    // The pattern is only known at run time, so it is passed through fmt::runtime.
    for (int i = 0; i < 2000; ++i) yaml += fmt::format(fmt::runtime(c.metric), i);
    testing::CapturedLog log;
    (void)build(std::nullopt, "metrics: {a: {}}\n", log);  // what is made once
    malloc_trim(0);
    // Bytes in use in the malloc arenas plus mmapped blocks, after trimming free memory.
    [[maybe_unused]] const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    Built b = build(std::nullopt, yaml, log);
    ASSERT_TRUE(b.error.ok()) << c.name << ": " << b.error.message();
    ASSERT_EQ(b.config->Metrics.size(), 2000u) << c.name;
    const size_t footprint = b.config->Footprint();
    EXPECT_GT(footprint, yaml.size()) << c.name;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    malloc_trim(0);
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    // Guards against after being below before, which would wrap around as size_t.
    const size_t held = after - std::min(after, before);
    // Within a hundredth of what glibc counts (the captured log holds a few
    // lines too), and not far above it.
    EXPECT_GE(footprint + footprint / 100, held) << c.name;
    // The footprint may be at most a quarter over what glibc holds.
    EXPECT_LE(footprint, held + held / 4) << c.name;
#endif
  }
}

// Both sources are given and their metrics must be merged by name.
TEST(NewFromYaml, MergesSources) {
  testing::CapturedLog log;
  auto b = build("metrics: {a: {layer: from-query}, c: {layer: q}}",
                 "metrics: {a: {timeline: true}, b: {}}", log);
  EXPECT_TRUE(b.error.ok());
  const auto& m = b.config->Metrics;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("a").Layer, "from-query");  // taken whole, not merged field by field
  // The file's timeline for a is lost because the query's a replaces it whole.
  EXPECT_EQ(m.at("a").Timeline, Timeline::kUnset);
  EXPECT_THAT(log.text(), HasSubstr("DEBUG: Reading YAML from .korvane.yml file"));
  EXPECT_THAT(log.text(), HasSubstr("DEBUG: Reading YAML from config_yml parameter"));
  EXPECT_THAT(
      log.text(),
      HasSubstr("DEBUG: Merging configuration from .korvane.yml file and config_yml parameter"));

  testing::CapturedLog log2;
  // The file decodes to a configuration with no metrics, and the query's q survives the merge.
  b = build("metrics: {q: {}}", "tests: {}", log2);
  EXPECT_THAT(b.config->Metrics, ::testing::SizeIs(1));
}

TEST(NewFromYaml, UnreadableSources) {
  {
    testing::CapturedLog log;
    // Only the file is given, and it is unreadable.
    auto b = build(std::nullopt, "metrics: [", log);
    ASSERT_FALSE(b.error.ok());
    // The error is logged as well as returned.
    EXPECT_THAT(log.text(), HasSubstr("ERROR: " + b.error.message()));
    // Usable all the same, built from the spec.
    EXPECT_THAT(b.config->Metrics, IsEmpty());
    EXPECT_THAT(b.config->ConfigurationEntries, ElementsAre("memory_limit"));
    EXPECT_THAT(b.config->RuntimeConstants, ElementsAre("PHP_VERSION"));
  }
  {
    testing::CapturedLog log;
    // Both bodies fail. The query is read last, so its error is the one returned.
    auto b = build("metrics: {a: {timeline: nope}}", "metrics: [", log);
    EXPECT_EQ(b.error.message(), "\"nope\" is not a valid timeline value");
  }
  {
    testing::CapturedLog log;
    // One readable body is enough, so no error is returned.
    auto b = build("metrics: {a: {}}", "metrics: [", log);
    EXPECT_TRUE(b.error.ok());
    EXPECT_THAT(b.config->Metrics, ::testing::SizeIs(1));
  }
  {
    testing::CapturedLog log;
    // An empty body decodes to nothing without an error, so the status stays ok.
    auto b = build(std::nullopt, "", log);
    EXPECT_TRUE(b.error.ok());
  }
}

// Worked example: f gets spec "2,1" plus the callee's "1" and "10", which gives "1,10,2"; h comes
// from a caller's argument; g comes from the spec alone.
TEST(Build, InstrumentedFunctions) {
  testing::CapturedLog log;
  auto b = build(std::nullopt, R"(
metrics:
  m:
    matching_calls:
      php:
        - callee: {selector: "=f", argument: {"1": x, "10": y}}
          caller: {selector: ["=h"], argument: {"3.key": z}}
        - callee: {selector: "^Foo", argument: {"1": x}}
          caller: "=bar"
        - callee: "=nothing_asked"
  other:
    matching_calls:
      PHP:
        - callee: {selector: "=never", argument: {"1": x}}
)",
                 log);
  // "^Foo" contributes no arguments, and "=bar" and "=nothing_asked" have none to give.
  EXPECT_THAT(b.config->InstrumentedFunctions,
              ElementsAre(::testing::Pair("f", "1,10,2"), ::testing::Pair("g", ""),
                          ::testing::Pair("h", "3.key")));
  EXPECT_THAT(log.text(), HasSubstr("ERROR: \"Only =-equals selectors are supported in the "
                                    "metrics.m.matching_calls.php...argument definition.\""));
  // "other" uses the key "PHP", which is not found for language "php", so it is warned about.
  EXPECT_THAT(
      log.text(),
      HasSubstr("WARNING: No matching calls definition found for other with language \"php\""));
  // The selector refused for arguments is still kept by the pruner.
  const auto& keep = b.config->keepList();
  // "Foo" sorts before lowercase names bytewise. The third entry has no caller and is count-cost,
  // so it adds nothing.
  EXPECT_THAT(keep, ElementsAre("Foo", "alpha", "bar", "f", "h", "zeta"));
}

TEST(Build, TransformerChain) {
  struct Case {
    bool no_pruning, no_anon;
    std::vector<TransformerStep::Kind> kinds;
  };
  using K = TransformerStep::Kind;
  // Each pair of flags gives one step list; headers always comes first.
  const Case cases[] = {
      {false, false, {K::kThresholdHeaders, K::kAnonymizer, K::kThresholdPruner}},
      {true, false, {K::kThresholdHeaders, K::kAnonymizer}},
      {false, true, {K::kThresholdHeaders, K::kThresholdPruner}},
      {true, true, {K::kThresholdHeaders}},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    // No body is given, so the steps come from the spec and the flags alone.
    auto b = build(std::nullopt, std::nullopt, log, c.no_pruning, c.no_anon);
    std::vector<K> kinds;
    for (const auto& s : b.config->TransformerSteps) kinds.push_back(s.kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_NE(b.config->Transformer, nullptr);
    // The spec's MaxEventsPerMetric of 7 reaches the headers step.
    EXPECT_EQ(b.config->TransformerSteps[0].maxEventsPerMetric, 7);
    if (c.no_pruning) {
      EXPECT_THAT(b.config->keepList(), IsEmpty());
    } else {
      const auto& p = b.config->TransformerSteps.back();
      EXPECT_EQ(p.ratio, 0.5);
      EXPECT_EQ(p.minNodes, 100);
      // The spec's keep list, sorted; with no metrics, nothing else is added.
      EXPECT_THAT(p.keep, ElementsAre("alpha", "zeta"));
    }
  }
  testing::CapturedLog log;
  // A null spec falls back to 100 events, a ratio of 0, and empty spec lists.
  auto bare = New();
  bare->build(nullptr, "php", log.logger(), false, false);
  EXPECT_EQ(bare->TransformerSteps[0].maxEventsPerMetric, 100);
  EXPECT_EQ(bare->TransformerSteps[2].ratio, 0);
  EXPECT_THAT(bare->ConfigurationEntries, IsEmpty());
}

TEST(Build, TransformerRunsOnAProfile) {
  // The call carries a literal argument value, 4242, for the anonymiser to act on.
  const std::string text =
      "file-format: KorvaneProbe\ncost-dimensions: wt\n\n"
      "main()==>PDO::exec?0=SELECT name FROM users WHERE id = 4242//1 10\nmain()//1 10\n";
  for (bool no_anon : {false, true}) {
    testing::CapturedLog log;
    auto b = build(std::nullopt, std::nullopt, log, false, no_anon);
    auto profile = graph::NewProfile(b.config->Transformer, "family=linux");
    ASSERT_TRUE(graph::UnmarshallReader(text, profile.get(), nullptr).ok());
    ASSERT_TRUE(profile->Transform().ok());
    auto out = graph::Marshall(*profile);
    ASSERT_TRUE(out.ok()) << out.status().message();
    // The value must be gone when the anonymiser runs and present when it is off.
    EXPECT_EQ(out->find("4242") == std::string::npos, !no_anon) << *out;
  }
}

// count_only keeps f; full_cost keeps nothing, because it is a count-cost entry with no caller;
// with_caller keeps c1 and p but not the slash patterns; caller_only has no callee selector, so
// its caller is never reached.
TEST(Build, PrunerKeepRules) {
  testing::CapturedLog log;
  auto b = build(std::nullopt, R"(
metrics:
  count_only: {matching_calls: {php: [{contrib: count-only, callee: "=f"}]}}
  full_cost: {matching_calls: {php: [{callee: "=g"}]}}
  with_caller: {matching_calls: {php: [{caller: {selector: ["=c1", "/re/"]}, callee: {selector: ["^p", "/x/"]}}]}}
  caller_only: {matching_calls: {php: [{caller: "=lonely"}]}}
)",
                 log);
  EXPECT_THAT(b.config->keepList(), ElementsAre("alpha", "c1", "f", "p", "zeta"));
}

// a inherits true from b, so "=a1" and "^a2" are added and "/a3/" is dropped. c and d loop, e
// names itself, f's layer is missing, and g's own false wins over b.
TEST(Build, TimespanSelectorsFollowLayers) {
  testing::CapturedLog log;
  auto b = build(std::nullopt, R"(
metrics:
  a: {layer: b, matching_calls: {php: [{callee: {selector: ["=a1", "^a2", "/a3/"]}, caller: "=ignored"}]}}
  b: {timeline: true, matching_calls: {php: [{callee: "=b1"}]}}
  c: {layer: d, matching_calls: {php: [{callee: "=c1"}]}}
  d: {layer: c, matching_calls: {php: [{callee: "=d1"}]}}
  e: {layer: e, matching_calls: {php: [{callee: "=e1"}]}}
  f: {layer: missing, matching_calls: {php: [{callee: "=f1"}]}}
  g: {timeline: false, layer: b, matching_calls: {php: [{callee: "=g1"}]}}
)",
                 log);
  EXPECT_THAT(b.config->TimespanSelectors, ElementsAre("=spec_span", "=a1", "^a2", "=b1"));
}

// Tags only the function "f", with "spec".
class FixedTagger : public graph::Tagger {
 public:
  graph::Tags Tag(std::string_view fn) const override {
    return fn == "f" ? graph::Tags{"spec"} : graph::Tags{};
  }
};

TEST(NewTagger, SpecTagsThenMetricTags) {
  auto spec = std::make_shared<Spec>(*phpSpec());
  // A spec tagger that checks it is asked for the configuration's language.
  spec->SpecTagger =
      [](const std::string& lang,
         std::shared_ptr<const graph::Hierarchy>) -> Result<std::shared_ptr<const graph::Tagger>> {
    EXPECT_EQ(lang, "php");
    return std::shared_ptr<const graph::Tagger>(std::make_shared<FixedTagger>());
  };
  testing::CapturedLog log;
  auto b = build(std::nullopt, R"(
metrics:
  m1: {matching_calls: {php: [{callee: "=f"}]}}
  m2: {matching_calls: {php: [{callee: {selector: ["=f", "~bad"]}}, {contrib: count-only, callee: "=f"}]}}
  m3: {matching_calls: {php: [{caller: "=x", callee: "=f"}]}}
  m4: {matching_calls: {php: [{callee: "|App\\Base::run"}]}}
)",
                 log, false, false, spec);
  auto hierarchy = std::make_shared<graph::Hierarchy>();
  (*hierarchy)["App\\Child"] = {"App\\Base"};
  auto t = b.config->NewTagger(hierarchy);
  ASSERT_TRUE(t.ok());
  // The spec tag comes first, then m1 and m2. m2's count-only entry adds no second m2, and m3 is
  // skipped because it has a caller.
  EXPECT_THAT((*t)->Tag("f"), ElementsAre("spec", "m1", "m2"));
  EXPECT_THAT((*t)->Tag("App\\Child::run"), ElementsAre("m4"));
  EXPECT_THAT((*t)->Tag("other"), IsEmpty());
  EXPECT_THAT(log.text(), HasSubstr("ERROR: Error while processing tag patterns: m2 - ~bad: "
                                    "Unrecognized pattern matching function"));
  EXPECT_THAT(log.text(),
              HasSubstr("WARNING: Encountered a [caller, callee] tagging rules, this is not "
                        "supported yet: [=x, =f] in m3"));
  // The count-only entry kept f for the pruner but made no tag.
  EXPECT_THAT(b.config->keepList(), ::testing::Contains("f"));

  spec->SpecTagger =
      [](const std::string&,
         std::shared_ptr<const graph::Hierarchy>) -> Result<std::shared_ptr<const graph::Tagger>> {
    // A failing spec tagger; NewTagger must return its error unchanged.
    return Error("Error while processing tag patterns: [/(/] - /(/: missing )");
  };
  auto failed = b.config->NewTagger(nullptr);
  EXPECT_EQ(failed.status().message(),
            "Error while processing tag patterns: [/(/] - /(/: missing )");
}

// A metric without rules for the language is told of by each walk over the rules:
// at WARNING for the instrumented functions, at ERROR for the pruner and the tagger.
TEST(Build, MetricWithoutTheLanguageIsLoggedByEachWalk) {
  // The line each walk logs for the metric whose rules are only for python.
  const std::string miss = "No matching calls definition found for m with language \"php\"";
  auto count = [](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  };
  struct Case {
    bool no_pruning, tagger;
    size_t warnings, errors;
  };
  // Instrumented functions always warn once; the pruner, when on, and the tagger, when built, each
  // add one error.
  const Case cases[] = {{true, false, 1, 0}, {false, false, 1, 1}, {false, true, 1, 2}};
  for (const auto& c : cases) {
    testing::CapturedLog log;
    auto b = build(std::nullopt, "metrics: {m: {matching_calls: {python: [{callee: \"=f\"}]}}}",
                   log, c.no_pruning);
    if (c.tagger) {
      // Calling NewTagger runs its walk, which adds the third line.
      ASSERT_TRUE(b.config->NewTagger(nullptr).ok());
    }
    EXPECT_EQ(count(log.text(), "WARNING: " + miss), c.warnings) << c.no_pruning << c.tagger;
    EXPECT_EQ(count(log.text(), "ERROR: " + miss), c.errors) << c.no_pruning << c.tagger;
  }
}

TEST(Build, LanguageKeysAreLowerCase) {
  auto spec = std::make_shared<Spec>();
  // The spec key is "PHP", so the spec lookup for language "PHP" finds it.
  spec->Languages["PHP"].InstrumentedFunctions = {};
  // For language "PHP", rules under "php" are found, while rules under "PHP" are not and are
  // logged as missing.
  for (const auto& [key, found] : {std::pair{"php", true}, std::pair{"PHP", false}}) {
    testing::CapturedLog log;
    std::string yaml = std::string("metrics: {m: {matching_calls: {") + key +
                       ": [{callee: {selector: \"=f\", argument: {\"1\": x}}}]}}}";
    auto [c, err] = NewFromYaml(std::nullopt, yaml, spec, "PHP", log.logger(), false, false);
    // f appears only when the metric's rules were found, since only they give f its argument.
    EXPECT_EQ(c->InstrumentedFunctions.count("f") == 1, found) << key;
    if (!found) {
      EXPECT_THAT(log.text(),
                  HasSubstr("No matching calls definition found for m with language \"PHP\""));
    } else {
      EXPECT_THAT(log.text(), Not(HasSubstr("No matching calls definition")));
    }
  }
}

}  // namespace
}  // namespace korvane::configuration
