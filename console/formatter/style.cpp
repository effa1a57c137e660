// Copyright korvane authors.

#include "console/formatter/style.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace korvane::formatter {

// Returns false only when TERMINAL_EMULATOR is exactly "JetBrains-JediTerm" or KONSOLE_VERSION is
// set and non-empty, and true otherwise. The lambda runs once under call_once, so changes to the
// environment after the first call have no effect.
bool hasHrefSupport() {
  static std::once_flag once;
  static bool supported = true;
  std::call_once(once, [] {
    const char* te = std::getenv("TERMINAL_EMULATOR");
    const char* kv = std::getenv("KONSOLE_VERSION");
    supported = !((te != nullptr && std::strcmp(te, "JetBrains-JediTerm") == 0) ||
                  (kv != nullptr && *kv != '\0'));
  });
  return supported;
}

std::string OutputFormatterStyle::apply(std::string_view text) const {
  std::string out;
  if (!href_.empty() && hasHrefSupport()) {
    // OSC 8 opens as ESC ] 8 ; ; followed by the target and ends with ST (ESC \). It is written
    // before the colour, so the link encloses the coloured text.
    out += "\x1b]8;;";
    out += href_;
    out += "\x1b\\";
  }
  out += color_->Set();
  out.append(text);
  return out;
}

std::string OutputFormatterStyle::unapply() const {
  std::string out = color_->Unset();
  // An OSC 8 with an empty target closes the link. It comes after the colour reset, which mirrors
  // the order used by apply.
  if (!href_.empty() && hasHrefSupport()) out += "\x1b]8;;\x1b\\";
  return out;
}

Result<StylePtr> NewOutputFormatterStyle(std::string_view foreground, std::string_view background,
                                         const std::vector<std::string>& options) {
  KVN_ASSIGN_OR_RETURN(color::Color c, color::New(foreground, background, options));
  return std::make_shared<OutputFormatterStyle>(std::make_shared<const color::Color>(std::move(c)));
}

StylePtr NewSafeOutputFormatterStyle(std::string_view foreground, std::string_view background,
                                     const std::vector<std::string>& options) {
  auto s = NewOutputFormatterStyle(foreground, background, options);
  if (!s.ok()) {
    // The status message goes to stderr before the abort, so a bad built-in definition names its
    // cause.
    std::fprintf(stderr, "%s\n", s.status().message().c_str());
    std::abort();
  }
  return std::move(s).value();
}

}  // namespace korvane::formatter
