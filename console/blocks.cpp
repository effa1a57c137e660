// Copyright korvane authors.
#include "console/blocks.h"

#include <algorithm>

#include "base/text.h"
#include "console/startup.h"
#include "terminal/terminal.h"

namespace korvane::console {
namespace {

// n starts at 1 and a reported length of 0 is raised to 1, so every scan that uses this always
// advances.
size_t runeLen(std::string_view s, size_t i) {
  size_t n = 1;
  text::DecodeRune(s, i, &n);
  return n == 0 ? 1 : n;
}

// The part rendered by the console's formatter, and its visible byte count.
std::pair<std::string, int> render(std::string_view line) {
  io::StringWriter w;
  auto r = StdConsole()->GetFormatter()->Format(line, w);
  return {w.str(), static_cast<int>(r.n)};
}

std::string blanks(int n) {
  return n > 0 ? std::string(static_cast<size_t>(n), ' ') : std::string();
}

}  // namespace

SplitLines SplitsBlockLines(std::string_view textIn, int width) {
  // Widths below 1 fall back to 80, so "a\tb" at width 0 stays on one line of 10 visible
  // characters.
  if (width < 1) width = 80;
  SplitLines out;
  bool cutAny = false;
  int widest = 0;
  for (std::string part : text::Split(textIn, "\n")) {
    // Tabs are expanded before counting, so each tab adds 8 to the visible width.
    part = text::ReplaceAll(part, "\t", "        ");
    std::string line;
    int count = 0;
    bool inTag = false, closing = false, styled = false, pendingCut = false;
    char prev = 0;
    auto cut = [&] {
      widest = std::max(widest, count);
      out.lines.push_back(std::move(line));
      line.clear();
      count = 0;
      cutAny = true;
      pendingCut = false;
    };
    for (size_t i = 0; i < part.size();) {
      size_t n = runeLen(part, i);
      std::string_view ch(part.data() + i, n);
      i += n;
      line += ch;
      if (inTag) {
        // A backslash just before a "<" or ">" makes it plain text. prev keeps only single-byte
        // characters, so a multibyte rune never escapes one.
        if (ch == ">" && prev != '\\') {
          inTag = false;
          // An opening tag starts a styled span. Inside it, reaching the width only sets
          // pendingCut, and the cut happens at the closing tag's ">". For example, "ab
          // <info>cdef</info> gh" at width 4 cuts right after "</info>".
          styled = !closing;
          if (closing && pendingCut) cut();
        }
      } else if (ch == "<" && prev != '\\') {
        inTag = true;
        closing = i < part.size() && part[i] == '/';
      } else {
        ++count;
        // count resets on each cut, so "abcdefghij" at width 4 yields "abcd", "efgh" and "ij".
        if (count >= width) {
          if (styled) {
            pendingCut = true;
          } else {
            cut();
          }
        }
      }
      prev = n == 1 ? ch[0] : 0;
    }
    // Empty parts push nothing, so "one\n\ntwo" gives two lines and no blank one.
    if (!line.empty()) {
      widest = std::max(widest, count);
      out.lines.push_back(std::move(line));
    }
  }
  // After any cut the block is the full split width, so every row of a wrapped text pads to the
  // same width.
  out.widest = cutAny ? width : widest;
  return out;
}

std::string formatBlockMessageAt(std::string_view styleName, std::string_view textIn, int width) {
  SplitLines s = SplitsBlockLines(textIn, width);
  std::string open = "<" + std::string(styleName) + ">";
  // Edge rows are widest plus two blanks of margin on each side. Text rows pad by widest minus the
  // visible count their rendering reports.
  std::string edge = open + blanks(s.widest + 4) + "</>\n";
  std::string out = edge;
  for (const std::string& line : s.lines) {
    auto [rendered, visible] = render(line);
    out += open + "  " + rendered + blanks(s.widest - visible) + "  </>\n";
  }
  out += edge;
  return out;
}

std::string FormatBlockMessage(std::string_view styleName, std::string_view textIn) {
  // Four columns are kept back for the left and right margins.
  return formatBlockMessageAt(styleName, textIn, terminal::GetSize().first - 4);
}

std::string createBlock(const std::vector<std::string>& messages, std::string_view type,
                        std::string_view styleName, std::string_view prefix, bool padding,
                        int blockWidth) {
  std::string label = type.empty() ? std::string() : "[" + std::string(type) + "] ";
  // Prefix and label are subtracted, and lines are split 2 narrower, which leaves a blank margin.
  // For example, width 20, prefix " " and label "[OK] " give 14, and lines are split at 12.
  int contentWidth = blockWidth - static_cast<int>(prefix.size()) - static_cast<int>(label.size());
  std::vector<std::string> lines;
  for (const std::string& m : messages) {
    SplitLines s = SplitsBlockLines(m, contentWidth - 2);
    lines.insert(lines.end(), s.lines.begin(), s.lines.end());
  }
  auto enclose = [&](const std::string& l) {
    if (styleName.empty()) return l + "\n";
    return "<" + std::string(styleName) + ">" + l + "</>\n";
  };
  std::string out;
  if (padding) out += enclose(blanks(blockWidth));
  for (size_t i = 0; i < lines.size(); ++i) {
    auto [rendered, visible] = render(lines[i]);
    std::string l(prefix);
    if (i == 0) l += label;
    l += rendered + blanks(contentWidth - visible);
    // Continuation rows have no label, so its width is added at their end instead; this keeps
    // every row blockWidth wide.
    if (i > 0) l += blanks(static_cast<int>(label.size()));
    out += enclose(l);
  }
  if (padding) out += enclose(blanks(blockWidth));
  return out;
}

void style::Block(const std::vector<std::string>& messages, std::string_view type,
                  std::string_view styleName, std::string_view prefix, bool padding) {
  // The block is capped at 120 columns, whatever the terminal size.
  int width = std::min(terminal::GetSize().first, 120);
  (void)out_->Write(createBlock(messages, type, styleName, prefix, padding, width) + "\n");
}

}  // namespace korvane::console
