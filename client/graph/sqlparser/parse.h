#pragma once
// Copyright korvane authors.
//
// Parse turns the text of one SQL statement (a MySQL-flavoured subset) into a
// syntax tree, or says why it cannot, with the message and position that the
// tokenizer's Error built ("syntax error at position 9 near '#'"). The returned
// ParsedStatement owns the tree and a copy of the text it points into; it is
// move-only and may be read from any thread. Parse keeps no state between calls
// and is safe to call from many threads at once. Parsing is linear in the text.
//
// Depth: at most 199 levels of parentheses are accepted, and a tree whose print
// depth (SQLNode::depth) would pass kMaxTreeDepth is refused with "max nesting
// level reached". Chains of AND, OR, binary operators, unions and joins do not
// count against it, so a statement of any length parses, prints and is freed
// without deep recursion. See anonymous.h for parsing plus anonymising.
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/status.h"
#include "client/graph/sqlparser/node.h"

namespace korvane::sqlparser {

inline constexpr int kMaxNesting = 200;  // the 200th open parenthesis fails
// Deepest tree accepted. Printing takes up to about 1.3 KB of stack per level in
// an unoptimised sanitizer build (300 bytes optimised), so 1000 levels stay far
// below any thread's stack, while 199 nested sub-queries (about 800) still fit.
inline constexpr uint32_t kMaxTreeDepth = 1000;

class ParsedStatement {
 public:
  ParsedStatement(std::unique_ptr<Arena> arena, Statement statement)
      : arena_(std::move(arena)), statement_(statement) {}
  Statement statement() const { return statement_; }

 private:
  std::unique_ptr<Arena> arena_;
  Statement statement_;
};

Result<ParsedStatement> Parse(std::string_view sql);

}  // namespace korvane::sqlparser
