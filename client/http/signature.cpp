// Copyright korvane authors.
#include "client/http/signature.h"

#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "base/urlquery.h"
#include "client/http/json.h"

namespace korvane::http {
namespace {

// Numbers from the service are doubles; integers only come from SetInt.
json::Json normaliseNumbers(const json::Json& j) {
  // Every number, integer or float, comes back as a double, so 10 is stored as 10.0. After
  // decoding, GetInt therefore always truncates, and GetFloat reads the value directly. Only
  // SetInt puts true integers back into an Array.
  if (j.is_number()) return json::Json(j.get<double>());
  if (j.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& e : j) out.push_back(normaliseNumbers(e));
    return out;
  }
  if (j.is_object()) {
    json::Json out = json::Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = normaliseNumbers(it.value());
    return out;
  }
  return j;
}

// The null is shared and static, so Get can return a reference for absent members without handing
// out a temporary.
const json::Json& nullJson() {
  static const json::Json kNull;
  return kNull;
}

// NaN gives 0. Values at or beyond ±2^63 clamp to the int64 bounds, so the cast only ever sees
// in-range values. Everything else truncates toward zero: 1.9 gives 1, and -1.9 gives -1.
int64_t truncToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

// Which container is meaningful depends on isSlice_ and isMap_. FromJson clears both on every
// successful decode, so switching shapes leaves nothing stale.
struct Array::Values {
  std::vector<json::Json> list;
  std::map<std::string, json::Json> members;  // ordered by name: Keys come sorted
};

Array::Array() = default;
// The copy is deep: a copy then changes independently of its source. A never-decoded source (null
// values_) yields a never-decoded copy, with both flags false.
Array::Array(const Array& other)
    : isSlice_(other.isSlice_),
      isMap_(other.isMap_),
      values_(other.values_ ? std::make_unique<Values>(*other.values_) : nullptr) {}
Array::Array(Array&& other) noexcept = default;
Array& Array::operator=(const Array& other) {
  // Builds a deep copy and then move-assigns it. The self-check avoids copying onto itself.
  if (this != &other) *this = Array(other);
  return *this;
}
Array& Array::operator=(Array&& other) noexcept = default;
Array::~Array() = default;

// Reading a never-decoded Array uses a shared empty Values and never allocates.
const Array::Values& Array::values() const {
  static const Values kNone;
  return values_ ? *values_ : kNone;
}

// Allocates the storage on first write access only.
Array::Values& Array::values() {
  if (!values_) values_ = std::make_unique<Values>();
  return *values_;
}

// Null and arrays both become the list shape, and null yields an empty list. Objects become the
// map shape. For any other JSON type, neither flag nor the contents change; for example, a string
// leaves a never-decoded Array never-decoded.
Status Array::FromJson(const json::Json& j, std::string_view field) {
  if (j.is_array() || j.is_null()) {
    isSlice_ = true;
    isMap_ = false;
    values().list.clear();
    values().members.clear();
    if (j.is_array()) {
      for (const auto& e : j) values().list.push_back(normaliseNumbers(e));
    }
    return Status::OK();
  }
  if (j.is_object()) {
    isMap_ = true;
    isSlice_ = false;
    values().list.clear();
    values().members.clear();
    for (auto it = j.begin(); it != j.end(); ++it)
      values().members[it.key()] = normaliseNumbers(it.value());
    return Status::OK();
  }
  // The error always names "object" as the expected type, even though a list is also accepted.
  return json::TypeError(j, "object", field);
}

Status Array::UnmarshalJSON(std::string_view text) {
  // Parse errors are returned as they are, and the field name is left empty.
  KVN_ASSIGN_OR_RETURN(json::Json j, json::Parse(text));
  return FromJson(j);
}

Status Decode(const json::Json& j, Array* out, std::string_view field) {
  return out->FromJson(j, field);
}

// A never-decoded Array counts as an empty list here, so Len is 0.
size_t Array::Len() const { return isMap_ ? values().members.size() : values().list.size(); }

// std::map iterates in ascending key order. String relies on this to emit options sorted by name.
std::vector<std::string> Array::Keys() const {
  std::vector<std::string> keys;
  if (!isMap_) return keys;
  keys.reserve(values().members.size());
  for (const auto& [k, v] : values().members) keys.push_back(k);
  return keys;
}

bool Array::HasKey(const std::string& name) const {
  return isMap_ && values().members.count(name) > 0;
}

// Returns either a reference into this Array's storage or the shared null. Callers should not hold
// it across changes to the Array.
const json::Json& Array::Get(const std::string& name) const {
  if (!isMap_) return nullJson();
  auto it = values().members.find(name);
  return it == values().members.end() ? nullJson() : it->second;
}

std::string Array::GetString(const std::string& name) const {
  const json::Json& v = Get(name);
  // Any non-string value reads as "". For example, an object stored under "profile_title" gives an
  // empty title.
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A value stored by SetInt returns as is. Decoded numbers are doubles and truncate (1.9 gives 1).
// Booleans, strings, objects and absent names all give 0, so true and "1" both read as 0.
int64_t Array::GetInt(const std::string& name) const {
  const json::Json& v = Get(name);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return truncToInt(v.get<double>());
  return 0;
}

// Absent or non-numeric values give 0. ComputeTimespanThresholdFunc relies on this for missing
// bounds.
double Array::GetFloat(const std::string& name) const {
  const json::Json& v = Get(name);
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return 0;
}

// Stores only in the map shape. The result reports whether anything was stored, but the public
// setters ignore it.
bool Array::set(const std::string& name, json::Json v) {
  if (isSlice_) return false;
  if (!isMap_) {
    // Never decoded: it behaves as an empty list, so it takes no members.
    return false;
  }
  values().members[name] = std::move(v);
  return true;
}

void Array::SetString(const std::string& name, std::string v) {
  set(name, json::Json(std::move(v)));
}
void Array::SetInt(const std::string& name, int64_t v) { set(name, json::Json(v)); }
void Array::SetFloat(const std::string& name, double v) { set(name, json::Json(v)); }

// Anything that is not a map, including a never-decoded Array, is written as an empty or filled
// JSON list.
json::Json Array::ToJson() const {
  if (isMap_) {
    json::Json out = json::Json::object();
    for (const auto& [k, v] : values().members) out[k] = v;
    return out;
  }
  json::Json out = json::Json::array();
  for (const auto& v : values().list) out.push_back(v);
  return out;
}

// Returns "" both when the link is absent and when it has no href.
std::string LinksMap::GetLink(const std::string& name) const {
  auto it = links_.find(name);
  if (it == links_.end()) return "";
  auto h = it->second.find("href");
  return h == it->second.end() ? "" : h->second;
}

// Null keeps the current links and succeeds. Only a non-null object replaces them.
Status LinksMap::FromJson(const json::Json& j, std::string_view field) {
  if (j.is_null()) return Status::OK();
  if (!j.is_object()) return json::TypeError(j, "object", field);
  links_.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) continue;
    if (!it.value().is_object()) return json::TypeError(it.value(), "object", field);
    // The entry is created before href is checked, so a link without an href still makes HasLink
    // true while GetLink returns "". Attributes other than href are ignored.
    auto& link = links_[it.key()];
    auto href = it.value().find("href");
    if (href == it.value().end() || href->is_null()) continue;
    // The error names the field "href" rather than the enclosing field.
    if (!href->is_string()) return json::TypeError(*href, "string", "href");
    link["href"] = href->get<std::string>();
  }
  return Status::OK();
}

Status Decode(const json::Json& j, LinksMap* out, std::string_view field) {
  return out->FromJson(j, field);
}

Status Signature::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("signature", &SignatureText));
  KVN_RETURN_IF_ERROR(o.Field("query_string", &QueryString));
  // Unlike the other members, a null "options" counts: it reads as a list.
  for (auto m = o.json().begin(); m != o.json().end(); ++m) {
    // Every member matching in any letter case is decoded in turn, so the match visited last
    // decides the result. When no member matches, Options stays never-decoded, with both flags
    // false.
    if (text::EqualFold(m.key(), "options"))
      KVN_RETURN_IF_ERROR(Options.FromJson(m.value(), "options"));
  }
  KVN_RETURN_IF_ERROR(o.Field("expires", &Expires));
  KVN_RETURN_IF_ERROR(o.Field("_links", &Links));
  return Status::OK();
}

// "options" and "_links" are always written, with _links null when absent. "expires" is left out
// when it is empty.
json::Json Signature::ToJson() const {
  json::Json out = json::Json::object();
  out["signature"] = SignatureText;
  out["query_string"] = QueryString;
  out["options"] = Options.ToJson();
  if (!Expires.empty()) out["expires"] = Expires;
  if (Links) {
    json::Json links = json::Json::object();
    for (const auto& [name, attrs] : Links->links()) {
      json::Json l = json::Json::object();
      for (const auto& [k, v] : attrs) l[k] = v;
      links[name] = l;
    }
    out["_links"] = links;
  } else {
    out["_links"] = nullptr;
  }
  return out;
}

// Options are appended in Keys order. Formatting depends on the name: "timespan_threshold_ratio"
// gets two decimals (0.25 gives "0.25", 2 gives "2.00"), "profile_title" is appended as stored,
// and every other name goes through GetInt, so 1.9 gives "1" and true gives "0".
std::string Signature::String() const {
  std::string options;
  for (const std::string& name : Options.Keys()) {
    options += '&';
    options += name;
    options += '=';
    if (name == "timespan_threshold_ratio") {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f", Options.GetFloat(name));
      options += buf;
    } else if (name == "profile_title") {
      options += Options.GetString(name);
    } else {
      options += std::to_string(Options.GetInt(name));
    }
  }
  // Any occurrence of "signature=" counts, so the query "a=1&signature=X" gives "a=1&signature=X"
  // plus the options, and SignatureText is left out.
  if (QueryString.find("signature=") != std::string::npos) return QueryString + options;
  return QueryString + "&signature=" + SignatureText + options;
}

// The agentIds value is decoded twice: once by ParseQuery and again by QueryUnescape. For example,
// "a%252Cb" becomes "a%2Cb", then "a,b", then {"a","b"}. Either decoding failing gives an empty
// vector. With no agentIds, the result is {""}.
std::vector<std::string> Signature::AgentIDs() const {
  urlquery::Values pairs;
  if (!urlquery::ParseQuery(QueryString, &pairs).ok()) return {};
  auto decoded = urlquery::QueryUnescape(urlquery::FirstValue(pairs, "agentIds"));
  if (!decoded.ok()) return {};
  return text::Split(*decoded, ",");
}

// The first id with the prefix wins. A bare "request-id-" gives "", the same as no match.
std::string Signature::RequestID() const {
  static constexpr std::string_view kPrefix = "request-id-";
  for (const std::string& id : AgentIDs()) {
    if (text::HasPrefix(id, kPrefix)) return id.substr(kPrefix.size());
  }
  return "";
}

// True only when the value truncates to exactly 1: 1 and 1.7 qualify, while 2 and true do not.
bool Signature::HasOption(const std::string& name) const {
  const json::Json& v = Options.Get(name);
  if (v.is_number_integer()) return v.get<int64_t>() == 1;
  if (v.is_number_float()) return truncToInt(v.get<double>()) == 1;
  return false;
}

// True whenever the name is present, whatever its value. It is always false for list-shaped
// options.
bool Signature::IsOptionAvailable(const std::string& name) const { return Options.HasKey(name); }

// Converts nanoseconds to milliseconds scaled by the ratio, rounding halves up. Missing bounds
// read 0, and the lower bound is applied last, so it wins. Examples: ratio 0.5 with 1e9 ns gives
// 500, which lies within [100, 2000]; with 1e10 ns it gives 5000, clamped to 2000; with no max,
// upper is 0 and the result is 100; ratio 0.001 with 1.5e6 ns gives floor(0.5015), which is 0.
double Signature::ComputeTimespanThresholdFunc(double durationNanos) {
  double ratio = Options.GetFloat("timespan_threshold_ratio");
  double lower = Options.GetFloat("timespan_threshold_min");
  double upper = Options.GetFloat("timespan_threshold_max");
  double t = std::floor(ratio * durationNanos / 1000000.0 + 0.5);
  double bounded = std::max(lower, std::min(upper, t));
  // Stored as a double. Because only the "_ratio" name gets decimals, String prints it through
  // GetInt: 500 gives "&timespan_threshold=500".
  if (Options.IsMap()) Options.SetFloat("timespan_threshold", bounded);
  return bounded;
}

// "upload" stores 1 but returns the caller's count (5 returns 5). Any non-zero count is stored and
// returned. "run" with 0 stores and returns 1. "curl" with 0 returns 0 and stores nothing. Any
// other case reads the stored option, so 10.0 gives 10 and an absent option gives 0. All stores
// are ignored when the options are a list.
int64_t Signature::DetermineAggregSamples(const std::string& command, int64_t samples) {
  if (command == "upload") {
    Options.SetInt("aggreg_samples", 1);
    return samples;
  }
  if (samples != 0) {
    Options.SetInt("aggreg_samples", samples);
    return samples;
  }
  if (command == "run") {
    Options.SetInt("aggreg_samples", 1);
    return 1;
  }
  if (command == "curl") return 0;
  return Options.GetInt("aggreg_samples");
}

}  // namespace korvane::http
