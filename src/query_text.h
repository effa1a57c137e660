// Copyright korvane authors.
//
// Form-encoded query texts as PHP reads them: the pairs between "&"s and the
// decoding of their names and values. Plain functions without shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::ext {

// A form-encoded text decoded as PHP decodes a query's names and values: "+" a
// blank, "%" and two hex digits a byte; any other "%" stays.
std::string UrlDecode(std::string_view text);

// Calls visit(name, value) with the undecoded halves of each non-empty piece
// of a query between "&"s, split at its first "=" (no "=": an empty value),
// in order, until visit answers false; false then.
template <typename Visit>
bool ForEachQueryPair(std::string_view query, Visit visit) {
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (!visit(pair.substr(0, eq),
               eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1))) {
      return false;
    }
  }
  return true;
}

}  // namespace korvane::ext
