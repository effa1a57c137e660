// Copyright korvane authors.

#include "client/probe/configuration/metric.h"

#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/text.h"

namespace korvane::configuration {
namespace {

// Treats a missing key (an undefined node) and an explicit YAML null the same, so every decoder
// below can read both as "field absent".
bool isNull(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// Aliases let a small document name one node many times; decoding expands
// them. A budget of decoded values keeps such a document from costing more
// than a real project file ever needs.
constexpr int64_t kDecodeBudget = 100000;
// Shared by every decoder on the calling thread. Only mappingValue and decodeMetrics reset it, so
// a hook called directly draws on whatever remains from the last reset.
thread_local int64_t decode_budget = kDecodeBudget;

// Charges one unit per visited value. With a budget of 100000, the 100001st call fails. The
// counter stays negative until the next reset, so every later call on the thread fails too.
Status spend() {
  if (--decode_budget < 0) {
    return Error(fmt::format("yaml: document too large (more than {} values)", kDecodeBudget));
  }
  return Status::OK();
}

// The entries of a mapping with its merge keys ("<<: *base") resolved, as the
// YAML readers of project files do: an explicit key wins over a merged one,
// and an earlier merged mapping over a later one.
using Fields = std::vector<std::pair<YAML::Node, YAML::Node>>;
constexpr int kMaxMergeDepth = 16;

bool isMergeKey(const YAML::Node& k) {
  return k.IsScalar() && k.Scalar() == "<<" && k.Tag() != "!";  // a quoted "<<" is a plain key
}

// Merge sources are gathered during the loop and recursed into only after it, so that every
// explicit key claims `seen` first. Sources are then walked in order, so an earlier one wins.
// Example: {a: 1, <<: [{a: 2, b: 3}, {b: 4}]} yields a: 1, b: 3.
Status collectFields(const YAML::Node& map, bool merged, int depth, std::set<std::string>* seen,
                     Fields* out) {
  // Each nested merge adds one to depth, so a chain of more than 16 merges fails instead of
  // recursing further.
  if (depth > kMaxMergeDepth) return Error("yaml: map merge nested too deeply");
  std::vector<YAML::Node> sources;
  for (const auto& kv : map) {
    KVN_RETURN_IF_ERROR(spend());
    if (isMergeKey(kv.first)) {
      if (kv.second.IsMap()) {
        sources.push_back(kv.second);
      } else if (kv.second.IsSequence()) {
        for (const auto& e : kv.second) {
          KVN_RETURN_IF_ERROR(spend());  // aliases make long lists cheap to write
          if (!e.IsMap()) return Error("map merge requires map or sequence of maps as the value");
          sources.push_back(e);
        }
      } else {
        return Error("map merge requires map or sequence of maps as the value");
      }
      continue;
    }
    // Keys that are not scalars are all recorded under the empty string in `seen`.
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
    bool fresh = seen->insert(key).second;
    // Explicit keys (merged false) are kept even when repeated. A merged key is kept only if no
    // earlier entry used it.
    if (merged && !fresh) continue;
    out->emplace_back(kv.first, kv.second);
  }
  for (const auto& src : sources)
    KVN_RETURN_IF_ERROR(collectFields(src, true, depth + 1, seen, out));
  return Status::OK();
}

Status fieldsOf(const YAML::Node& map, Fields* out) {
  std::set<std::string> seen;
  return collectFields(map, false, 0, &seen, out);
}

// The first value of key; a null node when the mapping has none.
YAML::Node field(const Fields& fields, std::string_view key) {
  // Linear scan where the first match wins. Because collectFields puts explicit entries before
  // merged ones, an explicit key shadows a merged one.
  for (const auto& [k, v] : fields) {
    if (k.IsScalar() && k.Scalar() == key) return v;
  }
  return YAML::Node();
}

// Names used only in error messages. Every scalar is reported as !!str, numbers included.
std::string kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar:
      return "!!str";
    default:
      return "!!null";
  }
}

Status typeError(const YAML::Node& n, std::string_view into) {
  // yaml-cpp marks are zero-based; the message shows one-based line numbers.
  int line = n.Mark().line + 1;
  return Error(fmt::format("yaml: line {}: cannot unmarshal {} into {}", line, kindName(n), into));
}

// Any scalar reads as its text; nulls leave the value alone.
Status decodeString(const YAML::Node& n, std::string* out) {
  KVN_RETURN_IF_ERROR(spend());
  if (isNull(n)) return Status::OK();
  if (!n.IsScalar()) return typeError(n, "string");
  *out = n.Scalar();
  return Status::OK();
}

// Only fields that are present overwrite `out`, so absent ones keep the defaults of the
// MatchingCalls the caller passed in.
Status decodeMatchingCalls(const YAML::Node& n, MatchingCalls* out) {
  KVN_RETURN_IF_ERROR(spend());
  if (isNull(n)) return Status::OK();
  if (!n.IsMap()) return typeError(n, "MatchingCalls");
  Fields f;
  KVN_RETURN_IF_ERROR(fieldsOf(n, &f));
  if (auto c = field(f, "contrib"); !isNull(c))
    KVN_RETURN_IF_ERROR(decodeContrib(c, &out->Contrib));
  if (auto c = field(f, "caller"); !isNull(c)) KVN_RETURN_IF_ERROR(decodeMatcher(c, &out->Caller));
  if (auto c = field(f, "callee"); !isNull(c)) KVN_RETURN_IF_ERROR(decodeMatcher(c, &out->Callee));
  return Status::OK();
}

// Language keys are stored as written in the document; only the lookup in getLanguage lower-cases.
Status decodeMatchingCallsList(const YAML::Node& n, MatchingCallsList* out) {
  if (!n.IsMap()) return typeError(n, "MatchingCallsList");
  Fields f;
  KVN_RETURN_IF_ERROR(fieldsOf(n, &f));
  for (const auto& kv : f) {
    std::string lang;
    KVN_RETURN_IF_ERROR(decodeString(kv.first, &lang));
    auto& list = (*out)[lang];
    // Clearing lets a repeated language key replace the earlier list rather than append to it. A
    // null value leaves an empty list for that language.
    list.clear();
    if (isNull(kv.second)) continue;
    if (!kv.second.IsSequence()) return typeError(kv.second, "[]MatchingCalls");
    for (const auto& e : kv.second) {
      MatchingCalls mc;
      KVN_RETURN_IF_ERROR(decodeMatchingCalls(e, &mc));
      list.push_back(std::move(mc));
    }
  }
  return Status::OK();
}

// Each name is decoded into a fresh Metric; a repeated name overwrites the earlier entry.
Status decodeMetricsMap(const YAML::Node& n, std::map<std::string, Metric>* out) {
  if (!n.IsMap()) return typeError(n, "map[string]Metric");
  Fields f;
  KVN_RETURN_IF_ERROR(fieldsOf(n, &f));
  for (const auto& kv : f) {
    std::string name;
    KVN_RETURN_IF_ERROR(decodeString(kv.first, &name));
    Metric m;
    KVN_RETURN_IF_ERROR(decodeMetric(kv.second, &m));
    (*out)[name] = std::move(m);
  }
  return Status::OK();
}

}  // namespace

// Resets the thread's budget, then resolves merges over the mapping's entries only.
Result<YAML::Node> mappingValue(const YAML::Node& map, std::string_view key) {
  decode_budget = kDecodeBudget;
  Fields f;
  KVN_RETURN_IF_ERROR(fieldsOf(map, &f));
  return field(f, key);
}

// The default branch yields "count+cost" for kCountCost and for any other value.
std::string String(Contrib c) {
  switch (c) {
    case Contrib::kCountOnly:
      return "count-only";
    case Contrib::kCostOnly:
      return "cost-only";
    default:
      return "count+cost";
  }
}

const std::vector<MatchingCalls>* Metric::getLanguage(const std::string& language) const {
  // Only the query is lower-cased, so a stored key with capitals is never found.
  auto it = Matchingcalls.find(text::ToLower(language));
  return it == Matchingcalls.end() ? nullptr : &it->second;
}

// A project file is a peer's text: the values its errors quote, which the
// agent logs, are cut (text::CutValue).
Status decodeContrib(const YAML::Node& node, Contrib* out) {
  std::string v;
  KVN_RETURN_IF_ERROR(decodeString(node, &v));
  // Exact, case-sensitive comparison against the texts from String, so "Count-Only" is rejected.
  for (Contrib c : {Contrib::kCountCost, Contrib::kCountOnly, Contrib::kCostOnly}) {
    if (v == String(c)) {
      *out = c;
      return Status::OK();
    }
  }
  return Error(fmt::format("\"{}\" is not a valid contribution type", text::CutValue(v)));
}

Status decodeTimeline(const YAML::Node& node, Timeline* out) {
  std::string v;
  KVN_RETURN_IF_ERROR(decodeString(node, &v));
  // Only the scalar texts "true" and "false" are accepted; "True" or "yes" fail. An empty scalar,
  // or a null when this is called directly, maps to kUnset.
  if (v == "true") {
    *out = Timeline::kTrue;
  } else if (v == "false") {
    *out = Timeline::kFalse;
  } else if (v.empty()) {
    *out = Timeline::kUnset;
  } else {
    return Error(fmt::format("\"{}\" is not a valid timeline value", text::CutValue(v)));
  }
  return Status::OK();
}

// Tries the list form first, then the text form. Example: "foo" gives {"foo"} and [a, b] gives
// {"a", "b"}. A null element becomes "". A list with a mapping element returns that element's
// error, because a list is never a scalar. On failure `out` is unchanged.
Status decodeSelector(const YAML::Node& node, Selector* out) {
  Status seq_err;
  if (node.IsSequence()) {
    Selector s;
    for (const auto& e : node) {
      std::string v;
      seq_err = decodeString(e, &v);
      if (!seq_err.ok()) break;
      s.push_back(std::move(v));
    }
    if (seq_err.ok()) {
      *out = std::move(s);
      return Status::OK();
    }
  } else {
    seq_err = typeError(node, "[]string");
  }
  if (node.IsScalar()) {
    *out = Selector{node.Scalar()};
    return Status::OK();
  }
  return seq_err;
}

Status decodeMatcher(const YAML::Node& node, Matcher* out) {
  Status map_err;
  // Builds into a local Matcher so that a failure midway leaves `out` untouched and can fall back
  // to the text form.
  if (node.IsMap()) {
    Matcher m;
    Fields f, args;
    map_err = fieldsOf(node, &f);
    if (auto s = field(f, "selector"); map_err.ok() && !isNull(s))
      map_err = decodeSelector(s, &m.Selector);
    if (auto a = field(f, "argument"); map_err.ok() && !isNull(a)) {
      if (!a.IsMap()) {
        map_err = typeError(a, "map[string]string");
      } else if (map_err = fieldsOf(a, &args); map_err.ok()) {
        for (const auto& kv : args) {
          std::string k, v;
          map_err = decodeString(kv.first, &k);
          if (map_err.ok()) map_err = decodeString(kv.second, &v);
          if (!map_err.ok()) break;
          // A repeated argument key keeps the last pattern; a null pattern becomes "".
          m.Arguments[k] = v;
        }
      }
    }
    if (map_err.ok()) {
      *out = std::move(m);
      return Status::OK();
    }
  } else {
    map_err = typeError(node, "Matcher");
  }
  if (node.IsScalar()) {
    *out = Matcher{Selector{node.Scalar()}, {}};
    return Status::OK();
  }
  return map_err;
}

// A null node leaves `out` untouched. Otherwise `out` is replaced by a fresh Metric, so fields
// absent from the document return to their defaults.
Status decodeMetric(const YAML::Node& node, Metric* out) {
  if (isNull(node)) return Status::OK();
  if (!node.IsMap()) return typeError(node, "Metric");
  Metric m;
  Fields f;
  KVN_RETURN_IF_ERROR(fieldsOf(node, &f));
  KVN_RETURN_IF_ERROR(decodeString(field(f, "key"), &m.Key));
  KVN_RETURN_IF_ERROR(decodeString(field(f, "layer"), &m.Layer));
  if (auto t = field(f, "timeline"); !isNull(t))
    KVN_RETURN_IF_ERROR(decodeTimeline(t, &m.Timeline));
  if (auto mc = field(f, "matching_calls"); !isNull(mc)) {
    KVN_RETURN_IF_ERROR(decodeMatchingCallsList(mc, &m.Matchingcalls));
    // Set whenever the field is non-null, even when it maps no languages.
    m.hasMatchingCalls = true;
  }
  *out = std::move(m);
  return Status::OK();
}

Status decodeKeyedMetric(const YAML::Node& node, Metric* out) {
  KVN_RETURN_IF_ERROR(decodeMetric(node, out));
  // A null list entry passes with an empty Key.
  if (!isNull(node) && out->Key.empty())
    return Status(StatusCode::kNotFound, kNoKeyAttributeForMetricError);
  return Status::OK();
}

Status decodeMetrics(const YAML::Node& node, std::map<std::string, Metric>* out) {
  // Tries the map form first. Example: {x: {key: a}} decodes as the entry named x.
  decode_budget = kDecodeBudget;
  std::map<std::string, Metric> by_name;
  Status map_err = decodeMetricsMap(node, &by_name);
  if (map_err.ok()) {
    *out = std::move(by_name);
    return Status::OK();
  }
  if (!node.IsSequence()) return map_err;
  // Resets again because the failed map attempt has already spent part of the budget.
  decode_budget = kDecodeBudget;
  std::vector<Metric> list;
  for (const auto& e : node) {
    Metric m;
    Status st = decodeKeyedMetric(e, &m);
    // A keyless entry is the one failure of a list that is reported as such.
    if (!st.ok()) return st.IsNotFound() ? st : map_err;
    list.push_back(std::move(m));
  }
  std::map<std::string, Metric> keyed;
  for (auto& m : list) {
    // Duplicate keys fail. Example: [{key: a}, {key: a}] returns "An entry already exists for key"
    // with the quoted "a".
    if (keyed.count(m.Key)) {
      return Error("An entry already exists for key " + text::Quote(text::CutValue(m.Key)));
    }
    // The key is copied before the move, because moving m would empty m.Key.
    std::string k = m.Key;
    keyed[k] = std::move(m);
  }
  *out = std::move(keyed);
  return Status::OK();
}

}  // namespace korvane::configuration
