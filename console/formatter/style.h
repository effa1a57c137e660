// Copyright korvane authors.
//
// OutputFormatterStyle: one Color with an optional OSC 8 hyperlink target, the
// unit that the markup formatter opens and closes around text. Styles are
// shared by reference (the formatter's table, its stack and their builder hold
// the same object). SetHref is for building only, before the style is shared;
// after that a style is read-only and any thread may use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "console/color/color.h"

namespace korvane::formatter {

class OutputFormatterStyle {
 public:
  explicit OutputFormatterStyle(std::shared_ptr<const color::Color> c) : color_(std::move(c)) {}

  const std::string& GetHref() const { return href_; }
  void SetHref(std::string href) { href_ = std::move(href); }

  // Opening sequences (hyperlink, then colour) followed by text; nothing closes.
  std::string apply(std::string_view text) const;
  // Closing sequences (colour, then hyperlink).
  std::string unapply() const;
  std::pair<uint16_t, uint16_t> ToTermUIAttrs() const { return color_->ToTermUIAttrs(); }
  const color::Color& color() const { return *color_; }

 private:
  std::shared_ptr<const color::Color> color_;
  std::string href_;
};

using StylePtr = std::shared_ptr<OutputFormatterStyle>;

// The error of color::New is returned unchanged.
Result<StylePtr> NewOutputFormatterStyle(std::string_view foreground, std::string_view background,
                                         const std::vector<std::string>& options);
// For fixed built-in definitions: a failing definition is a programming error
// and aborts the process with its message. Empty arguments give the plain style.
StylePtr NewSafeOutputFormatterStyle(std::string_view foreground = "",
                                     std::string_view background = "",
                                     const std::vector<std::string>& options = {});

// Whether OSC 8 hyperlinks are written: decided once per process from
// TERMINAL_EMULATOR and KONSOLE_VERSION at the first call.
bool hasHrefSupport();

}  // namespace korvane::formatter
