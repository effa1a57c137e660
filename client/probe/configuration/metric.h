// Copyright korvane authors.
//
// The metric records of the project YAML file ("metrics") and their decoding
// rules: exact texts for contribution and timeline, a matcher written as a
// text or a mapping, a selector written as a text or a list. YAML nulls leave
// a field at its default. Plain values; decoding is pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace korvane::configuration {

using Selector = std::vector<std::string>;

enum class Contrib { kCountCost = 0, kCountOnly = 1, kCostOnly = 2 };
std::string String(Contrib c);

enum class Timeline { kUnset = 0, kTrue = 1, kFalse = 2 };

struct Matcher {
  configuration::Selector Selector;
  std::map<std::string, std::string> Arguments;  // argument spec -> pattern
};

struct MatchingCalls {
  configuration::Contrib Contrib = Contrib::kCountCost;
  Matcher Caller;
  Matcher Callee;
};

// Lower-case language name to its entries.
using MatchingCallsList = std::map<std::string, std::vector<MatchingCalls>>;

struct Metric {
  std::string Key;
  std::string Layer;
  configuration::Timeline Timeline = Timeline::kUnset;
  MatchingCallsList Matchingcalls;
  bool hasMatchingCalls = false;

  // The entries of a language, looked up lower-cased; null when none.
  const std::vector<MatchingCalls>* getLanguage(const std::string& language) const;
};

// The text of the error of a list entry without "key".
inline constexpr const char* kNoKeyAttributeForMetricError =
    "The attribute \"key\" must be set for path \"metrics\"";

// The value of key in a mapping, merge keys ("<<") resolved; a null node when
// the mapping has none.
Result<YAML::Node> mappingValue(const YAML::Node& map, std::string_view key);

// Decoding hooks; each reads one YAML node.
Status decodeContrib(const YAML::Node& node, Contrib* out);
Status decodeTimeline(const YAML::Node& node, Timeline* out);
Status decodeSelector(const YAML::Node& node, Selector* out);
Status decodeMatcher(const YAML::Node& node, Matcher* out);
Status decodeMetric(const YAML::Node& node, Metric* out);
// A metric of the list form, whose "key" is required.
Status decodeKeyedMetric(const YAML::Node& node, Metric* out);
// "metrics" in its map form, else its list form.
Status decodeMetrics(const YAML::Node& node, std::map<std::string, Metric>* out);

}  // namespace korvane::configuration
