#pragma once
// Copyright korvane authors.
//
// Anonymous printing of a parsed SQL statement: the canonical layout of the
// tree with every string and number literal replaced by singleReplacement and
// runs of plain items in value lists, select lists, column lists and function
// arguments collapsed into one replacement. Placeholders, keywords, operators,
// comments and names stay, though the strings and numbers inside a comment are
// replaced too. Pure function of the tree; any number of threads may print
// different (or the same) trees at once.
//
// Parsing and anonymising one statement:
//
//   Result<ParsedStatement> parsed = sqlparser::Parse(sql);
//   if (!parsed.ok()) {
//     // Not SQL we understand (or nested too deeply): parsed.status().message()
//     // says why; fall back to another way of hiding its values.
//   } else {
//     std::string text = sqlparser::AnonymousString(parsed->statement(), "?", "...");
//   }
//
// The tree (and so the statement reference) lives as long as the ParsedStatement.
#include <string>
#include <string_view>

#include "client/graph/sqlparser/node.h"

namespace korvane::sqlparser {

// The anonymous form of statement: "?"-style singleReplacement for one literal
// or for a run of one collapsible list item, multiReplacement for a run of two
// or more. Cannot fail; a null statement prints as the empty text.
std::string AnonymousString(Statement statement, std::string_view singleReplacement,
                            std::string_view multiReplacement);

}  // namespace korvane::sqlparser
