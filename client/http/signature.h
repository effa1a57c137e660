// Copyright korvane authors.
//
// Signature: a signed profiling query as the service hands it out (signed
// part, signature, unsigned options), and its query text. Array holds a JSON
// value that is an object or a list (the service writes an empty object as
// "[]"); LinksMap holds hypermedia links. None of these types locks: a record
// is changed and rendered by one task at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/http/json_fwd.h"

namespace korvane::http {

class Array {
 public:
  Array();
  Array(const Array& other);
  Array(Array&& other) noexcept;
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array();

  // Reads a list first, then an object; neither: the object attempt's error.
  Status UnmarshalJSON(std::string_view text);
  Status FromJson(const json::Json& j, std::string_view field = "");

  size_t Len() const;
  bool IsMap() const { return isMap_; }
  bool IsSlice() const { return isSlice_; }
  // Member names in ascending byte order; empty for a list.
  std::vector<std::string> Keys() const;
  bool HasKey(const std::string& name) const;
  std::string GetString(const std::string& name) const;
  int64_t GetInt(const std::string& name) const;  // doubles truncated toward zero
  double GetFloat(const std::string& name) const;
  // Setters do nothing when the value is a list. An Array never decoded
  // behaves as an empty list.
  void SetString(const std::string& name, std::string v);
  void SetInt(const std::string& name, int64_t v);
  void SetFloat(const std::string& name, double v);

  // The member itself (null when absent or a list).
  const json::Json& Get(const std::string& name) const;
  json::Json ToJson() const;

 private:
  // The list or the members, kept where the JSON library is whole; none until
  // decoded (an empty list).
  struct Values;
  const Values& values() const;
  Values& values();
  bool set(const std::string& name, json::Json v);

  bool isSlice_ = false;
  bool isMap_ = false;
  std::unique_ptr<Values> values_;
};

Status Decode(const json::Json& j, Array* out, std::string_view field = "");

class LinksMap {
 public:
  bool HasLink(const std::string& name) const { return links_.count(name) > 0; }
  std::string GetLink(const std::string& name) const;
  void SetLink(const std::string& name, std::string href) {
    links_[name]["href"] = std::move(href);
  }
  const std::map<std::string, std::map<std::string, std::string>>& links() const { return links_; }

  Status FromJson(const json::Json& j, std::string_view field = "");

 private:
  std::map<std::string, std::map<std::string, std::string>> links_;
};

Status Decode(const json::Json& j, LinksMap* out, std::string_view field = "");

class Signature {
 public:
  std::string SignatureText;      // JSON "signature" (the field is named for the JSON member)
  std::string QueryString;        // JSON "query_string": the signed part, as written
  Array Options;                  // JSON "options"
  std::string Expires;            // JSON "expires"
  std::optional<LinksMap> Links;  // JSON "_links"

  Status DecodeJSON(const json::Object& o);
  json::Json ToJson() const;

  // The query text: signed part, "&signature=" and the signature (unless the
  // signed part holds "signature=" already), then "&name=value" per option in
  // ascending name order.
  std::string String() const;
  std::vector<std::string> AgentIDs() const;
  std::string RequestID() const;
  bool HasOption(const std::string& name) const;
  bool IsOptionAvailable(const std::string& name) const;
  // Threshold in milliseconds for a measured duration in nanoseconds; stores it
  // as option "timespan_threshold" when the options are an object.
  double ComputeTimespanThresholdFunc(double durationNanos);
  int64_t DetermineAggregSamples(const std::string& command, int64_t samples);
};

}  // namespace korvane::http
