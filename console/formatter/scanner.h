// Copyright korvane authors.
//
// The markup tag scanner, hand-written so that long inputs cost one linear
// pass and no recursion. It reproduces, byte for byte, the leftmost-first,
// non-overlapping matches of the expressions
//   (?i)<(([a-z][^<>]*)?|/([a-z][^<>]*)?)>       (tags)
//   (?i)([^=]+)=([^;]+)(;|$)                     (inline style pairs)
// where "[^...]" also matches newlines and bytes that are not valid UTF-8.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::formatter {

struct TagMatch {
  size_t start;  // position of "<"
  size_t end;    // one past ">"
};

// The first tag match at or after from; false when there is none.
bool NextTag(std::string_view s, size_t from, TagMatch* m);

// All key=value pairs of an inline style, in order.
std::vector<std::pair<std::string_view, std::string_view>> FindStylePairs(std::string_view s);

}  // namespace korvane::formatter
