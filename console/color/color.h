// Copyright korvane authors.
//
// Color: a foreground colour, a background colour and a set of text options,
// rendered as SGR sequences or as terminal-UI cell attributes. A Color is
// immutable once New has returned it and may be read by any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace korvane::color {

class Color {
 public:
  Color() = default;  // the empty colour: renders nothing

  // The sequence that switches colours and options on; empty when nothing is set.
  std::string Set() const;
  // The sequence that switches them off; empty when nothing is set.
  std::string Unset() const;
  // Set + text + Unset.
  std::string Apply(std::string_view text) const;
  // Terminal-UI attributes (foreground with option bits, background).
  std::pair<uint16_t, uint16_t> ToTermUIAttrs() const;

  const std::string& foreground() const { return foreground_; }
  const std::string& background() const { return background_; }
  const std::vector<std::string>& options() const { return options_; }

 private:
  friend Result<Color> New(std::string_view, std::string_view, const std::vector<std::string>&);
  std::string foreground_;  // "", "0".."7", "9" or "8;2;R;G;B"
  std::string background_;
  std::vector<std::string> options_;  // on-codes, unique, ascending
};

// Parses colour names ("red"), "#rgb" and "#rrggbb" and option names ("bold").
Result<Color> New(std::string_view foreground, std::string_view background,
                  const std::vector<std::string>& options);

// The basic colour digit ("0".."7") nearest to a hex colour; greys give "0".
std::string DegradeHexColorToAnsi(int r, int g, int b);
// (max - min) * 100 / max over the channels; 0 for black.
int GetColorSaturation(int r, int g, int b);

}  // namespace korvane::color
