#pragma once
// Copyright korvane authors.
//
// URL-encoded query texts as the system reads and writes them: "&" and
// ";" separate pairs, "+" is a blank, a pair without "=" has an empty value,
// repeated keys keep every value in order, and the first bad escape is the
// error ("invalid URL escape \"%zz\""), while the other pairs are still read.
// Encoding sorts keys and escapes everything but A-Z a-z 0-9 - _ . ~. Pure
// functions, thread-safe.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvane::urlquery {

using Values = std::map<std::string, std::vector<std::string>>;

// Decodes one query component; "+" becomes a blank.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes one query component; a blank becomes "+".
std::string QueryEscape(std::string_view s);
// Parses into *out and returns the first decoding error (if any).
Status ParseQuery(std::string_view query, Values* out);
// As ParseQuery, but keeps only the first value of the keys that `keep`
// accepts: every pair is still decoded, and the same error returned.
Status ParseFirstValues(std::string_view query, bool (*keep)(std::string_view key), Values* out);
// "k=v&k2=v2" with keys sorted and values in order.
std::string EncodeValues(const Values& values);
// The first value of key, or the empty text.
std::string FirstValue(const Values& values, const std::string& key);

}  // namespace korvane::urlquery
