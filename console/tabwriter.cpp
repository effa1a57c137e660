// Copyright korvane authors.

#include "console/tabwriter.h"

#include <vector>

#include "base/text.h"

namespace korvane::console {

namespace {

struct Cell {
  std::string text;
  int width = 0;
};

using Line = std::vector<Cell>;

// Counts code points, since DecodeRune reports each character's byte length in len; a two-byte "é"
// counts once.
int runeCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    text::DecodeRune(s, i, &len);
    i += len;
    ++n;
  }
  return n;
}

class Aligner {
 public:
  Aligner(std::vector<Line> lines, const TabOptions& o) : lines_(std::move(lines)), o_(o) {}

  std::string Run() {
    format(0, 0, static_cast<int>(lines_.size()));
    return out_;
  }

 private:
  void pad(int textw, int cellw) {
    if (o_.padchar == '\t') {
      // Tabs stand for tabwidth columns each.
      int n = o_.tabwidth > 0 ? (cellw - textw + o_.tabwidth - 1) / o_.tabwidth : 0;
      // Rounds up to whole tabs: 7 missing columns with tabwidth 8 give one tab.
      out_.append(static_cast<size_t>(n > 0 ? n : 0), '\t');
      return;
    }
    if (cellw > textw) out_.append(static_cast<size_t>(cellw - textw), o_.padchar);
  }

  void writeLines(int line0, int line1) {
    for (int i = line0; i < line1; ++i) {
      const Line& line = lines_[static_cast<size_t>(i)];
      for (size_t j = 0; j < line.size(); ++j) {
        out_ += line[j].text;
        // Only columns with a width are padded. A line's last cell never gets one, so it is
        // written bare.
        if (j < widths_.size()) pad(line[j].width, widths_[j]);
      }
      // No newline is written after the last line. Input that ends in a newline has an empty last
      // line, so the output ends in one too.
      if (i + 1 < static_cast<int>(lines_.size())) out_ += '\n';
    }
  }

  // Aligns column widths_.size(). Each run of consecutive lines that has a cell there with another
  // cell after it gets one width: the widest cell plus padding, but at least minwidth. The next
  // column is then aligned inside that run by recursion, and lines outside the run use the widths
  // so far. Example: "a\tbb\nccc\tx" gives width max(1, 1+2, 3+2) = 5, so the output is "a
  // bb\nccc  x".
  void format(int line0, int /*unused*/, int line1) {
    size_t column = widths_.size();
    for (int cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines_[static_cast<size_t>(cur)].size()) continue;
      writeLines(line0, cur);
      line0 = cur;
      int width = o_.minwidth;
      for (; cur < line1; ++cur) {
        const Line& line = lines_[static_cast<size_t>(cur)];
        if (column + 1 >= line.size()) break;
        int w = line[column].width + o_.padding;
        if (w > width) width = w;
      }
      widths_.push_back(width);
      format(line0, 0, cur);
      widths_.pop_back();
      line0 = cur;
      // cur now stands at the first line after the block; the loop's
      // increment must not skip it.
      --cur;
    }
    writeLines(line0, line1);
  }

  std::vector<Line> lines_;
  const TabOptions& o_;
  std::vector<int> widths_;
  std::string out_;
};

}  // namespace

std::string TabAlign(std::string_view textIn, const TabOptions& opts) {
  std::vector<Line> lines(1);
  std::string cur;
  for (char ch : textIn) {
    // A tab ends a cell, and a newline ends both a cell and a line. The final cell is pushed after
    // the loop, so no line is left without cells.
    if (ch == '\t' || ch == '\n') {
      lines.back().push_back(Cell{cur, runeCount(cur)});
      cur.clear();
      if (ch == '\n') lines.emplace_back();
    } else {
      cur += ch;
    }
  }
  lines.back().push_back(Cell{cur, runeCount(cur)});
  return Aligner(std::move(lines), opts).Run();
}

}  // namespace korvane::console
