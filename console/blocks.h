// Copyright korvane authors.
//
// Message blocks: a rectangle of background colour, wrapped to the terminal
// width, in which a message stands with a margin. Lines are split on visible
// characters (markup tags do not count, a styled span is never cut), then
// each line is rendered by the formatter of StdConsole and the rest of the
// row filled with blanks; the result still holds the block's own style tags,
// for the output that finally writes it. Stateless apart from the console.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/output.h"

namespace korvane::console {

struct SplitLines {
  std::vector<std::string> lines;
  int widest = 0;  // the width when a line was cut, else the widest line
};

// Lines of at most width visible characters (below 1 counts as 80).
SplitLines SplitsBlockLines(std::string_view text, int width);

// The block of a message in a markup style, at the terminal width minus 4.
std::string FormatBlockMessage(std::string_view styleName, std::string_view text);
// The same at an explicit split width.
std::string formatBlockMessageAt(std::string_view styleName, std::string_view text, int width);

// The general block at a block width (the terminal width, at most 120, for
// style::Block).
std::string createBlock(const std::vector<std::string>& messages, std::string_view type,
                        std::string_view styleName, std::string_view prefix, bool padding,
                        int blockWidth);

class style {
 public:
  style(std::shared_ptr<ConsoleOutput> out, std::shared_ptr<Input> in)
      : out_(std::move(out)), in_(std::move(in)) {}

  // Writes the block and a new line on the output pair.
  void Block(const std::vector<std::string>& messages, std::string_view type,
             std::string_view styleName, std::string_view prefix, bool padding);
  void Success(const std::vector<std::string>& messages) {
    Block(messages, "OK", "fg=black;bg=green", " ", true);
  }

 private:
  std::shared_ptr<ConsoleOutput> out_;
  std::shared_ptr<Input> in_;
};

}  // namespace korvane::console
