// Copyright korvane authors.

#include "console/formatter/formatter.h"

#include <mutex>
#include <tuple>

#include "base/text.h"
#include "console/formatter/scanner.h"

namespace korvane::formatter {
namespace {

// Turns console markup into styled output or into terminal-UI cells. Format and FormatTermUICells
// find tags with NextTag, resolve each name through createStyleFromString (registered names first,
// then inline key=value styles) and keep open styles on the formatter's styleStack, which outlives
// each call. Text between tags is wrapped in the innermost style. Both entry points hold the
// writer lock for the whole pass, and the private helpers expect it held. Closing tags match by
// rendering rather than by name, and when nothing is open the style from plainStyle stands in.
const StylePtr& plainStyle() {
  static const StylePtr plain = NewSafeOutputFormatterStyle();
  return plain;
}

std::string replaceMarkupEscapes(std::string out) {
  if (out.find("<<") != std::string::npos) out = text::ReplaceAll(out, "<<", "\\");
  if (out.find("\\<") != std::string::npos) out = text::ReplaceAll(out, "\\<", "<");
  return out;
}

}  // namespace

Result<StylePtr> styleStack::pop(const StylePtr& s) {
  // A closing tag with nothing open is not an error; "</info>x" renders as just "x".
  if (styles_.empty()) return plainStyle();
  if (!s) {
    StylePtr last = styles_.back();
    styles_.pop_back();
    return last;
  }
  // The rendering of an empty string stands for a style's identity, so "</fg=green>" closes an
  // open "<info>", and every style above the match goes with it.
  const std::string want = s->apply("");
  for (size_t i = styles_.size(); i-- > 0;) {
    if (styles_[i]->apply("") == want) {
      StylePtr found = styles_[i];
      styles_.resize(i);
      return found;
    }
  }
  return Error("Incorrectly nested style tag found.");
}

StylePtr styleStack::current() const { return styles_.empty() ? plainStyle() : styles_.back(); }

OutputFormatter::OutputFormatter() {
  styles_["success"] = NewSafeOutputFormatterStyle("white", "green");
  styles_["error"] = NewSafeOutputFormatterStyle("white", "red");
  styles_["info"] = NewSafeOutputFormatterStyle("green");
  styles_["comment"] = NewSafeOutputFormatterStyle("yellow");
  styles_["question"] = NewSafeOutputFormatterStyle("black", "cyan");
  styles_["warning"] = NewSafeOutputFormatterStyle("black", "yellow");
}

void OutputFormatter::SetStyle(std::string_view name, StylePtr style) {
  WriterLock l(lock_);
  styles_[text::ToLower(name)] = std::move(style);
}

void OutputFormatter::AddAlias(std::string_view alias, std::string_view name) {
  WriterLock l(lock_);
  auto it = styles_.find(text::ToLower(name));
  styles_[text::ToLower(alias)] = it == styles_.end() ? nullptr : it->second;
}

bool OutputFormatter::HasStyle(std::string_view name) const {
  ReaderLock l(lock_);
  return styles_.count(text::ToLower(name)) > 0;
}

size_t OutputFormatter::stackDepthForTest() const {
  ReaderLock l(lock_);
  return stack_.size();
}

std::string OutputFormatter::applyCurrentStyle(std::string_view text, bool decorated) const {
  if (!decorated) return std::string(text);
  return stack_.current()->apply(text);
}

std::string OutputFormatter::unapplyCurrentStyle(bool decorated) const {
  if (!decorated) return {};
  return stack_.current()->unapply();
}

Result<StylePtr> OutputFormatter::createStyleFromString(std::string_view name) const {
  auto it = styles_.find(text::ToLower(name));
  if (it != styles_.end()) return it->second;
  auto pairs = FindStylePairs(name);
  // A name that is neither registered nor holds a key=value pair, such as "foo" or the empty name,
  // gives a null style and its tag stays text.
  if (pairs.empty()) return StylePtr();
  std::string fg, bg, href;
  std::vector<std::string> options;
  const bool advanced = SupportsAdvancedDecoration.load(std::memory_order_relaxed);
  for (const auto& [key, value] : pairs) {
    std::string k = text::ToLower(key);
    if (k == "fg") {
      fg = value;
    } else if (k == "bg") {
      bg = value;
    } else if (k == "options") {
      options = text::Split(value, ",");
    } else if (k == "href") {
      // Without advanced decoration the link target is dropped while colours and options are kept.
      if (advanced) href = value;
    } else {
      // One unknown key turns the whole tag into text, as with "<fg=red;bogus=1>".
      return StylePtr();
    }
  }
  // Bad colour or option values fail here, and Format then returns the error without writing.
  KVN_ASSIGN_OR_RETURN(StylePtr style, NewOutputFormatterStyle(fg, bg, options));
  style->SetHref(std::move(href));
  return style;
}

FormatResult OutputFormatter::Format(std::string_view input, io::Writer& w, bool decorated) {
  WriterLock l(lock_);
  std::string out;
  out.reserve(input.size());
  size_t p = 0, n = 0;
  TagMatch m;
  for (size_t from = 0; NextTag(input, from, &m); from = m.end) {
    const size_t s = m.start, e = m.end;
    // The backslash and the tag stay in the pending text and both count toward n;
    // replaceMarkupEscapes removes the backslash at the end.
    if (s > 0 && input[s - 1] == '\\') continue;  // an escaped tag stays text
    if (s > p) {
      out += applyCurrentStyle(input.substr(p, s - p), decorated);
      n += s - p;
    }
    p = e;
    // Every match is at least "<>", so s+1 is in range; for "</x>" e-s is 4 and the name is the
    // one byte at s+2.
    const bool closing = input[s + 1] == '/';
    std::string_view name =
        closing ? input.substr(s + 2, e - s - 3) : input.substr(s + 1, e - s - 2);
    std::string_view tag = input.substr(s, e - s);
    auto style = createStyleFromString(name);
    // Returning skips the write, but styles pushed earlier in this call remain on the stack.
    if (!style.ok()) return {n, style.status()};
    if (closing && (*style || name.empty())) {
      auto popped = stack_.pop(*style);
      if (!popped.ok()) return {n, popped.status()};
      if (decorated) out += (*popped)->unapply();
    } else if (closing) {
      out.append(tag);
      n += tag.size();
    } else if (*style && stack_.size() < kMaxStyleDepth) {
      stack_.push(*style);
    } else {
      // No style, or the stack is full: the tag is text.
      out += applyCurrentStyle(tag, decorated);
      n += tag.size();
    }
  }
  if (p < input.size()) {
    out += applyCurrentStyle(input.substr(p), decorated);
    n += input.size() - p;
  }
  // Every output closes the innermost style, though the stack keeps it open and the next call
  // reopens it.
  out += unapplyCurrentStyle(decorated);
  out = replaceMarkupEscapes(std::move(out));
  // n is reported even when the write fails.
  return {n, w.Write(out)};
}

void OutputFormatter::applyCurrentStyleForTermUICells(std::string_view text,
                                                      std::vector<Cell>* out) const {
  uint16_t fg = 0, bg = 0;
  // Without decoration every cell keeps zero attributes.
  if (Decorated.load(std::memory_order_relaxed))
    std::tie(fg, bg) = stack_.current()->ToTermUIAttrs();
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t r = text::DecodeRune(text, i, &len);
    out->push_back({r, fg, bg});
    i += len;
  }
}

std::vector<Cell> OutputFormatter::FormatTermUICells(std::string_view text) {
  WriterLock l(lock_);
  std::vector<Cell> cells;
  cells.reserve(text.size());
  size_t p = 0;
  TagMatch m;
  for (size_t from = 0; NextTag(text, from, &m); from = m.end) {
    const size_t s = m.start, e = m.end;
    // The escaped tag stays as text cells, backslash included, since no escape rewrite follows
    // here.
    if (s > 0 && text[s - 1] == '\\') continue;
    applyCurrentStyleForTermUICells(text.substr(p, s - p), &cells);
    p = e;
    const bool closing = text[s + 1] == '/';
    std::string_view name = closing ? text.substr(s + 2, e - s - 3) : text.substr(s + 1, e - s - 2);
    std::string_view tag = text.substr(s, e - s);
    if (closing && name.empty()) {
      (void)stack_.pop(nullptr);
      continue;
    }
    auto style = createStyleFromString(name);
    StylePtr st = style.ok() ? *style : nullptr;
    if (!st || (!closing && stack_.size() >= kMaxStyleDepth)) {
      applyCurrentStyleForTermUICells(tag, &cells);
    } else if (closing) {
      // A badly nested closing tag becomes text cells instead of failing.
      if (!stack_.pop(st).ok()) applyCurrentStyleForTermUICells(tag, &cells);
    } else {
      stack_.push(st);
    }
  }
  // Text after the last tag gets zero attributes whatever style is open, so "<info>abc" yields
  // unstyled cells.
  for (size_t i = p; i < text.size();) {
    size_t len;
    char32_t r = text::DecodeRune(text, i, &len);
    cells.push_back({r, 0, 0});
    i += len;
  }
  return cells;
}

std::string EscapeText(std::string_view text) {
  std::string out = text::ReplaceAll(text::EscapeControls(text), "<", "\\<");
  // A final backslash would escape the tag the caller appends next; otherwise "a<b" simply becomes
  // "a\<b".
  if (!out.empty() && out.back() == '\\') out.replace(out.size() - 1, 1, "\\x5c");
  return out;
}

}  // namespace korvane::formatter
