// Copyright korvane authors.
//
// The JSON names a record's header declares its decoding and encoding with
// (json::Json, json::Object), without the JSON library's full header: only the
// units that decode or encode include client/http/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace korvane::http::json {

using Json = nlohmann::ordered_json;
class Object;

}  // namespace korvane::http::json
