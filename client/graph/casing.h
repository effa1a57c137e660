// Copyright korvane authors.
//
// Letter case of header keys: lower case on read, title case on write. Both
// map letters outside ASCII through Unicode case tables; only letters change,
// and bytes that are not UTF-8 pass through as they are. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace korvane::graph {

std::string unicodeLower(std::string_view s);
// The first letter and every letter that follows an ASCII character other than
// a letter, digit or "_" (or a non-ASCII white space) in title case.
std::string titleCase(std::string_view s);

}  // namespace korvane::graph
