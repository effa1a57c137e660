// Copyright korvane authors.
//
// Lenient JSON decoding of the service's records: a member matches a field by
// its exact name first, else without regard to ASCII letter case (members are
// applied in document order, so a later match wins); null counts as absent;
// unknown members are ignored; a member of the wrong type fails the record.
// A record type opts in with a member `Status DecodeJSON(const json::Object&)`.
// Encode writes compact JSON with "<", ">" and "&" escaped. Stateless and
// thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/http/json_fwd.h"

namespace korvane::http::json {

// Parses a whole document; the error text names what was wrong.
Result<Json> Parse(std::string_view text);
// Compact text with "<", ">" and "&" as \u003c, \u003e, \u0026; invalid UTF-8 becomes U+FFFD.
std::string Encode(const Json& value);

// Describes a JSON value's kind for error texts ("string", "number", "object", ...).
const char* KindName(const Json& v);
Status TypeError(const Json& v, std::string_view want, std::string_view field);

template <typename T>
concept JSONRecord = requires(T t, const Object& o) {
  { t.DecodeJSON(o) } -> std::same_as<Status>;
};

Status Decode(const Json& j, std::string* out, std::string_view field = "");
Status Decode(const Json& j, bool* out, std::string_view field = "");
Status Decode(const Json& j, int64_t* out, std::string_view field = "");
Status Decode(const Json& j, int* out, std::string_view field = "");
Status Decode(const Json& j, uint64_t* out, std::string_view field = "");
Status Decode(const Json& j, double* out, std::string_view field = "");
Status Decode(const Json& j, Json* out, std::string_view field = "");

template <typename T>
Status Decode(const Json& j, std::vector<T>* out, std::string_view field = "");
template <typename T>
Status Decode(const Json& j, std::map<std::string, T>* out, std::string_view field = "");
template <typename T>
Status Decode(const Json& j, std::optional<T>* out, std::string_view field = "");
template <JSONRecord T>
Status Decode(const Json& j, T* out, std::string_view field = "");

// A JSON object as a record reads it.
class Object {
 public:
  explicit Object(const Json& j) : j_(j) {}

  // Decodes every member that matches name into *out, in document order.
  template <typename T>
  Status Field(std::string_view name, T* out) const {
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      if (!matches(it.key(), name)) continue;
      if (it.value().is_null()) continue;
      KVN_RETURN_IF_ERROR(Decode(it.value(), out, name));
    }
    return Status::OK();
  }
  // True when some member matches name and is not null.
  bool Has(std::string_view name) const;
  const Json& json() const { return j_; }

 private:
  static bool matches(const std::string& key, std::string_view name);
  const Json& j_;
};

template <typename T>
Status Decode(const Json& j, std::vector<T>* out, std::string_view field) {
  if (j.is_null()) {
    out->clear();
    return Status::OK();
  }
  if (!j.is_array()) return TypeError(j, "array", field);
  std::vector<T> v(j.size());
  for (size_t i = 0; i < j.size(); ++i) KVN_RETURN_IF_ERROR(Decode(j[i], &v[i], field));
  *out = std::move(v);
  return Status::OK();
}

template <typename T>
Status Decode(const Json& j, std::map<std::string, T>* out, std::string_view field) {
  if (j.is_null()) {
    out->clear();
    return Status::OK();
  }
  if (!j.is_object()) return TypeError(j, "object", field);
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    KVN_RETURN_IF_ERROR(Decode(it.value(), &v, field));
    (*out)[it.key()] = std::move(v);
  }
  return Status::OK();
}

template <typename T>
Status Decode(const Json& j, std::optional<T>* out, std::string_view field) {
  if (j.is_null()) {
    out->reset();
    return Status::OK();
  }
  T v{};
  KVN_RETURN_IF_ERROR(Decode(j, &v, field));
  *out = std::move(v);
  return Status::OK();
}

template <JSONRecord T>
Status Decode(const Json& j, T* out, std::string_view field) {
  if (j.is_null()) return Status::OK();
  if (!j.is_object()) return TypeError(j, "object", field);
  return out->DecodeJSON(Object(j));
}

// Parses text and decodes it into a record or value.
template <typename T>
Status Unmarshal(std::string_view text, T* out) {
  auto j = Parse(text);
  if (!j.ok()) return j.status();
  return Decode(*j, out);
}

}  // namespace korvane::http::json
