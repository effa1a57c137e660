// Copyright korvane authors.
#include "client/http/json.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace korvane::http::json {

namespace {

// Copying and freeing a JSON value recurse once per level, so a hostile answer
// nested deeply enough would overflow the stack; no record of the service nests
// anywhere near this.
constexpr int kMaxDepth = 512;

bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  if (nestsTooDeep(text)) return Error("invalid JSON: nested too deeply");
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  // Parse again only to name the failure (position and reason). A number past
  // a double's range is reported as out_of_range, not parse_error: catch the
  // whole family so that no answer of a peer can end the process.
  try {
    Json again = Json::parse(text.begin(), text.end());
    (void)again;
  } catch (const Json::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
  return Error("invalid JSON");
}

std::string Encode(const Json& value) {
  const std::string raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // These three bytes appear only inside strings in compact JSON.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Status TypeError(const Json& v, std::string_view want, std::string_view field) {
  std::string msg = std::string("json: cannot unmarshal ") + KindName(v) + " into ";
  msg += field.empty() ? std::string("value") : "field " + std::string(field);
  msg += " of type " + std::string(want);
  return Error(msg);
}

Status Decode(const Json& j, std::string* out, std::string_view field) {
  if (j.is_null()) return Status::OK();
  if (!j.is_string()) return TypeError(j, "string", field);
  *out = j.get<std::string>();
  return Status::OK();
}

Status Decode(const Json& j, bool* out, std::string_view field) {
  if (j.is_null()) return Status::OK();
  if (!j.is_boolean()) return TypeError(j, "bool", field);
  *out = j.get<bool>();
  return Status::OK();
}

Status Decode(const Json& j, int64_t* out, std::string_view field) {
  if (j.is_null()) return Status::OK();
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    *out = j.get<int64_t>();
    return Status::OK();
  }
  if (j.is_number_unsigned() &&
      j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(j.get<uint64_t>());
    return Status::OK();
  }
  return TypeError(j, "int", field);
}

Status Decode(const Json& j, uint64_t* out, std::string_view field) {
  if (j.is_null()) return Status::OK();
  if (j.is_number_unsigned()) {
    *out = j.get<uint64_t>();
    return Status::OK();
  }
  return TypeError(j, "uint", field);
}

Status Decode(const Json& j, int* out, std::string_view field) {
  int64_t v = 0;
  if (j.is_null()) return Status::OK();
  KVN_RETURN_IF_ERROR(Decode(j, &v, field));
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return TypeError(j, "int", field);
  *out = static_cast<int>(v);
  return Status::OK();
}

Status Decode(const Json& j, double* out, std::string_view field) {
  if (j.is_null()) return Status::OK();
  if (!j.is_number()) return TypeError(j, "float64", field);
  *out = j.get<double>();
  return Status::OK();
}

Status Decode(const Json& j, Json* out, std::string_view) {
  *out = j;
  return Status::OK();
}

// Every spelling of the name applies in document order, so {"name":"b","NAME":"a"}
// gives "a": the service's records are read that way.
bool Object::matches(const std::string& key, std::string_view name) {
  return key == name || text::EqualFold(key, name);
}

bool Object::Has(std::string_view name) const {
  for (auto it = j_.begin(); it != j_.end(); ++it) {
    if (text::EqualFold(it.key(), name) && !it.value().is_null()) return true;
  }
  return false;
}

}  // namespace korvane::http::json
