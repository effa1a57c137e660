// Copyright korvane authors.
//
// Tab-aligned text: cells end at a tab, and the cells of one column are padded
// to a common width over each run of consecutive lines that have that column;
// the last cell of a line is never padded. Widths count UTF-8 characters
// (markup tags count like any text, so every row of a column should carry the
// same tags).
#pragma once

#include <string>
#include <string_view>

namespace korvane::console {

struct TabOptions {
  int minwidth = 1;
  int tabwidth = 8;
  int padding = 2;
  char padchar = ' ';
};

std::string TabAlign(std::string_view text, const TabOptions& opts);

}  // namespace korvane::console
