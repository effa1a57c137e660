// Copyright korvane authors.
//
// Value lexer, the anonymiser's value route: text that is neither a request
// target nor a statement the SQL parser takes (CALL, REPLACE, WITH, cut-off
// statements, free text) is read as SQL lexers read it. Quoted strings (with
// doubled quotes and backslash escapes), backquoted names and comments are
// units, so that a quote inside a name, a comment or a string never shifts the
// pairing of the quotes after it. Every closed string becomes "?" (an empty one
// holds no value and stays), numbers in every SQL form become "?", and URLs
// (a path that begins the text among them: a request target the URL parser
// refused) lose their user information and query values. Pure functions, linear in the
// length of the text; used by the anonymiser only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::graph {

// What every value the anonymiser hides becomes.
inline constexpr std::string_view kSingleReplacement = "?";

// The value route: comments out (never inside strings or names), white space
// collapsed, quoted strings (empty ones excepted) and numbers of every SQL form
// (not at the very start) replaced by "?", URLs without user information and
// query values.
std::string anonymizeValues(std::string_view text);
// The same, adding to *work the steps its scans took over the text (tests check
// by it that the work grows in proportion to the text).
std::string anonymizeValues(std::string_view text, size_t* work);

}  // namespace korvane::graph
