// Copyright korvane authors.
//
// OutputFormatter renders the console markup ("<info>", "<fg=red;options=bold>",
// "</>", ...) into SGR sequences, or drops the tags when not decorated. One
// formatter is shared by the standard output and standard error of a console
// pair, so its lock serialises all console output: Format holds it across the
// single write of each call. The stack of open styles lives as long as the
// formatter: a tag left open stays open for later calls. The stack is bounded
// (kMaxStyleDepth); deeper opening tags are written as text.
// Lock order: a logger's lock, then this formatter's lock; a writer given to
// Format must not write through the same formatter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/mutex.h"
#include "base/status.h"
#include "console/formatter/style.h"

namespace korvane::formatter {

inline constexpr size_t kMaxStyleDepth = 128;

// A terminal-UI screen cell.
struct Cell {
  char32_t ch;
  uint16_t fg;
  uint16_t bg;
  bool operator==(const Cell&) const = default;
};

// n: the input bytes outside recognised style tags (the visible width).
struct FormatResult {
  size_t n = 0;
  Status err;
};

class styleStack {
 public:
  void push(StylePtr s) { styles_.push_back(std::move(s)); }
  // Pops the innermost style (s null) or the innermost one rendering like s,
  // with every style above it; the nesting error when none does. An empty
  // stack pops the plain style.
  Result<StylePtr> pop(const StylePtr& s);
  // The innermost style, or the plain style.
  StylePtr current() const;
  size_t size() const { return styles_.size(); }

 private:
  std::vector<StylePtr> styles_;
};

class OutputFormatter {
 public:
  OutputFormatter();  // decorated, advanced decoration, the built-in styles

  // Plain switches, set by the owner outside the lock.
  std::atomic<bool> Decorated{true};
  std::atomic<bool> SupportsAdvancedDecoration{true};

  void SetStyle(std::string_view name, StylePtr style);
  // The alias refers to the style registered under name; when there is none the
  // alias is registered without a style (its tags stay text).
  void AddAlias(std::string_view alias, std::string_view name);
  bool HasStyle(std::string_view name) const;

  // Renders input and writes the result to w in one write. On a style error or
  // a badly nested closing tag nothing is written.
  FormatResult Format(std::string_view input, io::Writer& w) {
    return Format(input, w, Decorated.load(std::memory_order_relaxed));
  }
  // The same with the decoration of one destination: the outputs that share
  // this formatter may lead to a terminal and a file.
  FormatResult Format(std::string_view input, io::Writer& w, bool decorated);
  std::vector<Cell> FormatTermUICells(std::string_view text);

  size_t stackDepthForTest() const;

 private:
  // Inline or registered style for a tag name; null (and OK) when the name is
  // no style.
  Result<StylePtr> createStyleFromString(std::string_view name) const KVN_REQUIRES_SHARED(lock_);
  std::string applyCurrentStyle(std::string_view text, bool decorated) const
      KVN_REQUIRES_SHARED(lock_);
  std::string unapplyCurrentStyle(bool decorated) const KVN_REQUIRES_SHARED(lock_);
  void applyCurrentStyleForTermUICells(std::string_view text, std::vector<Cell>* out) const
      KVN_REQUIRES_SHARED(lock_);

  mutable SharedMutex lock_;
  styleStack stack_ KVN_GUARDED_BY(lock_);
  std::map<std::string, StylePtr> styles_ KVN_GUARDED_BY(lock_);  // may hold null
};

// Text from outside (a service's message, a file, a peer's request) made safe
// to place in markup: "<" is escaped so that no tag in it is obeyed; control
// characters other than the line end and tab become \r, \xNN or (C1) \u00NN,
// so that none reaches the terminal; a final backslash, which would escape the
// caller's next tag, is written as \x5c.
std::string EscapeText(std::string_view text);

}  // namespace korvane::formatter
