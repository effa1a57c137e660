// Copyright korvane authors.

#include "console/color/color.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace korvane::color {
namespace {

// Pairs a colour name with its single SGR digit. Set later puts 3 (foreground) or 4 (background)
// in front of it, so "red" becomes 31 or 41.
struct Named {
  const char* name;
  const char* code;
};
constexpr Named kColors[] = {
    {"black", "0"},   {"red", "1"},  {"green", "2"}, {"yellow", "3"},  {"blue", "4"},
    {"magenta", "5"}, {"cyan", "6"}, {"white", "7"}, {"default", "9"},
};

struct Option {
  const char* name;
  const char* on;
  const char* off;
};
// Each option carries its on-code and the code that switches it off. New stores only on-codes, and
// Unset maps them back through offCode.
constexpr Option kOptions[] = {
    {"bold", "1", "22"},    {"underscore", "4", "24"}, {"blink", "5", "25"},
    {"reverse", "7", "27"}, {"conceal", "8", "28"},
};

// Linear search by on-code. New stores only codes taken from kOptions, so every stored option
// finds its off-code.
const char* offCode(const std::string& on) {
  for (const auto& o : kOptions) {
    if (on == o.on) return o.off;
  }
  return "";
}

// Returns -1 for any non-hex character, which callers treat as an invalid colour. Both letter
// cases are accepted, so "#ABC" equals "#abc".
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 24-bit output needs COLORTERM to equal "truecolor" exactly, case included; otherwise the colour
// degrades to a basic digit. The "8;2;R;G;B" form becomes 38;2;… or 48;2;… once Set prefixes 3 or
// 4.
std::string convertHexColorToAnsi(int r, int g, int b) {
  const char* ct = std::getenv("COLORTERM");
  if (ct != nullptr && std::strcmp(ct, "truecolor") == 0)
    return fmt::format("8;2;{};{};{}", r, g, b);
  return DegradeHexColorToAnsi(r, g, b);
}

Result<std::string> parseColor(std::string_view text) {
  // An empty name means "no colour" and is not an error. Set and Unset then emit nothing for this
  // slot.
  if (text.empty()) return std::string();
  auto invalid = [&] { return Error(fmt::format("invalid \"{}\" color", text)); };
  if (text[0] == '#') {
    int ch[3];
    if (text.size() == 4) {
      for (int i = 0; i < 3; i++) {
        int d = hexDigit(text[1 + i]);
        if (d < 0) return invalid();
        // Multiplying by 17 repeats the digit. 'a' gives 10*17 = 170, the same as "aa".
        ch[i] = d * 17;
      }
    } else if (text.size() == 7) {
      for (int i = 0; i < 3; i++) {
        int hi = hexDigit(text[1 + 2 * i]), lo = hexDigit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) return invalid();
        // Two digits per channel: "f","f" gives 15*16+15 = 255, and "8","8" gives 136.
        ch[i] = hi * 16 + lo;
      }
    } else {
      return invalid();
    }
    return convertHexColorToAnsi(ch[0], ch[1], ch[2]);
  }
  // Names match exactly, so "Red" or "purple" falls through to the error.
  for (const auto& c : kColors) {
    if (text == c.name) return std::string(c.code);
  }
  return invalid();
}

// Digits 0..7 shift up by one, so black becomes 1 and white becomes 8. Default ("9"), no colour
// and 24-bit strings all give 0.
uint16_t termUIColor(const std::string& code) {
  if (code == "9") return 0;
  if (code.size() == 1 && code[0] >= '0' && code[0] <= '7')
    return static_cast<uint16_t>(code[0] - '0' + 1);
  return 0;
}

std::string frame(const std::vector<std::string>& params) {
  // No parameters give an empty string, so an empty Color renders nothing. Otherwise the result is
  // ESC [ p1;p2… m.
  if (params.empty()) return {};
  std::string out = "\x1b[";
  for (size_t i = 0; i < params.size(); i++) {
    if (i > 0) out += ';';
    out += params[i];
  }
  out += 'm';
  return out;
}

}  // namespace

int GetColorSaturation(int r, int g, int b) {
  int mx = std::max({r, g, b});
  int mn = std::min({r, g, b});
  if (mx == 0) return 0;  // black: no hue at all, and no division by zero
  // Integer percentage: (255,136,0) gives 255*100/255 = 100, and (128,128,128) gives 0.
  return (mx - mn) * 100 / mx;
}

std::string DegradeHexColorToAnsi(int r, int g, int b) {
  // Saturation below 50 maps every grey, white included, to "0". For example, #808080 has
  // saturation 0.
  if (GetColorSaturation(r, g, b) / 50 == 0) return "0";
  // Each channel rounds to 0 or 1 with 0.5 of 255 as the cut: 136/255 ≈ 0.53 gives 1, and 64/255 ≈
  // 0.25 gives 0.
  auto bit = [](int c) { return static_cast<int>(std::lround(c / 255.0)); };
  // Red is bit 0, green bit 1 and blue bit 2. #ff8800 gives r=1, g=1, b=0, which is 3; #400000
  // passes the saturation test but all bits round to 0, giving "0".
  return std::to_string((bit(b) << 2) | (bit(g) << 1) | bit(r));
}

Result<Color> New(std::string_view foreground, std::string_view background,
                  const std::vector<std::string>& options) {
  Color c;
  // The foreground is parsed before the background, so when both are invalid the foreground's
  // error is the one returned.
  KVN_ASSIGN_OR_RETURN(c.foreground_, parseColor(foreground));
  KVN_ASSIGN_OR_RETURN(c.background_, parseColor(background));
  for (const auto& name : options) {
    const Option* found = nullptr;
    for (const auto& o : kOptions) {
      if (name == o.name) found = &o;
    }
    // An unknown option name, compared case-sensitively, fails the whole call.
    if (found == nullptr) return Error(fmt::format("invalid option specified: {}.", name));
    // Duplicates are dropped, so {"bold","bold"} yields a single "1".
    if (std::find(c.options_.begin(), c.options_.end(), found->on) == c.options_.end()) {
      c.options_.emplace_back(found->on);
    }
  }
  // All on-codes are single digits, so string order is numeric order. Output therefore does not
  // depend on the order options were given: {"reverse","bold"} gives 1;7.
  std::sort(c.options_.begin(), c.options_.end());
  return c;
}

std::string Color::Set() const {
  std::vector<std::string> params;
  if (!foreground_.empty()) params.push_back("3" + foreground_);
  if (!background_.empty()) params.push_back("4" + background_);
  for (const auto& o : options_) params.push_back(o);
  return frame(params);
}

// 39 and 49 reset whatever foreground and background were set. The options' off-codes follow in
// the same sorted order.
std::string Color::Unset() const {
  std::vector<std::string> params;
  if (!foreground_.empty()) params.emplace_back("39");
  if (!background_.empty()) params.emplace_back("49");
  for (const auto& o : options_) params.emplace_back(offCode(o));
  return frame(params);
}

std::string Color::Apply(std::string_view text) const {
  std::string out = Set();
  out.append(text);
  out += Unset();
  return out;
}

// Bold, underscore and reverse become bits 512, 1024 and 2048 on the foreground; blink and conceal
// set none. White with bold and reverse gives 8|512|2048 = 2568.
std::pair<uint16_t, uint16_t> Color::ToTermUIAttrs() const {
  uint16_t fg = termUIColor(foreground_);
  uint16_t bg = termUIColor(background_);
  for (const auto& o : options_) {
    if (o == "1") fg |= 512;
    if (o == "4") fg |= 1024;
    if (o == "7") fg |= 2048;
  }
  return {fg, bg};
}

}  // namespace korvane::color
