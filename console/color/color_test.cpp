// Copyright korvane authors.

#include "console/color/color.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane::color {
namespace {

// Spliced into adjacent string literals, so ESC "[1m" is one literal.
#define ESC "\x1b"

// One New call (foreground, background, option names) with its expected Set and Unset sequences.
struct SetCase {
  const char* fg;
  const char* bg;
  std::vector<std::string> options;
  const char* set;
  const char* unset;
};

TEST(Color, SetAndUnsetSequences) {
  // Cleared so results do not depend on the shell running the tests.
  unsetenv("COLORTERM");
  // The cases cover sorting ({"reverse","bold"} to 1;7), duplicate collapse, default (39) with
  // black (40), and the empty Color giving empty strings.
  const SetCase cases[] = {
      {"white", "red", {}, ESC "[37;41m", ESC "[39;49m"},
      {"green", "", {"bold", "underscore"}, ESC "[32;1;4m", ESC "[39;22;24m"},
      {"", "", {"reverse", "bold"}, ESC "[1;7m", ESC "[22;27m"},
      {"", "", {"bold", "bold"}, ESC "[1m", ESC "[22m"},
      {"default", "black", {"conceal", "blink"}, ESC "[39;40;5;8m", ESC "[39;49;25;28m"},
      {"", "", {}, "", ""},
  };
  for (const auto& c : cases) {
    auto col = New(c.fg, c.bg, c.options);
    ASSERT_TRUE(col.ok()) << c.fg;
    EXPECT_EQ(col->Set(), c.set) << c.fg << "/" << c.bg;
    EXPECT_EQ(col->Unset(), c.unset) << c.fg << "/" << c.bg;
  }
  // An empty Color wraps nothing around the text.
  EXPECT_EQ(New("", "", {})->Apply("x"), "x");
  EXPECT_EQ(New("red", "", {})->Apply("x"), ESC "[31mx" ESC "[39m");
}

TEST(Color, HexColors) {
  // truecolor keeps hex colours as 24-bit parameters.
  setenv("COLORTERM", "truecolor", 1);
  EXPECT_EQ(New("#ff8800", "", {})->Set(), ESC "[38;2;255;136;0m");
  EXPECT_EQ(New("#ff8800", "", {})->Unset(), ESC "[39m");
  // The short form expands each digit times 17: a, b, c give 170, 187, 204.
  EXPECT_EQ(New("#abc", "", {})->foreground(), "8;2;170;187;204");
  EXPECT_EQ(New("#ABC", "", {})->foreground(), "8;2;170;187;204");
  EXPECT_EQ(New("#fff", "", {})->Set(), ESC "[38;2;255;255;255m");
  // The comparison is case-sensitive, so "TrueColor" degrades; #fff is a grey and becomes "0".
  setenv("COLORTERM", "TrueColor", 1);  // exact match only
  EXPECT_EQ(New("#fff", "", {})->foreground(), "0");
  unsetenv("COLORTERM");
  // Reduced to basic colours: greys (black and white included) give 0.
  struct {
    const char* hex;
    const char* code;
  } degrade[] = {{"#000", "0"},    {"#000000", "0"}, {"#ffffff", "0"}, {"#808080", "0"},
                 {"#ff0000", "1"}, {"#00ff00", "2"}, {"#ffff00", "3"}, {"#0000ff", "4"},
                 {"#ff00ff", "5"}, {"#00ffff", "6"}, {"#ff8800", "3"}, {"#400000", "0"}};
  // #ff8800 gives 3 because 136 rounds up to green's bit. #400000 gives 0 because 64 rounds down
  // even though its saturation is 100.
  for (const auto& d : degrade) EXPECT_EQ(New(d.hex, "", {})->foreground(), d.code) << d.hex;
  EXPECT_EQ(GetColorSaturation(0, 0, 0), 0);
  EXPECT_EQ(GetColorSaturation(255, 0, 0), 100);
}

TEST(Color, Errors) {
  // Wrong lengths, a non-hex digit, a name in the wrong case, a bare "#" and an unknown name.
  const char* bad[] = {"#ab", "#abcd", "#abcdefg", "#ggg", "Red", "#", "purple"};
  for (const char* b : bad) {
    auto c = New(b, "", {});
    ASSERT_FALSE(c.ok()) << b;
    EXPECT_EQ(c.status().message(), std::string("invalid \"") + b + "\" color");
  }
  // The foreground is parsed first.
  EXPECT_EQ(New("Fg", "Bg", {}).status().message(), "invalid \"Fg\" color");
  // The background is reported only after the foreground parses.
  EXPECT_EQ(New("red", "Bg", {}).status().message(), "invalid \"Bg\" color");
  EXPECT_EQ(New("", "", {"Bold"}).status().message(), "invalid option specified: Bold.");
}

TEST(Color, TermUIAttrs) {
  using Attrs = std::pair<uint16_t, uint16_t>;
  // 2568 = white 8 + bold 512 + reverse 2048; an empty background gives 0.
  EXPECT_EQ(New("white", "", {"bold", "reverse"})->ToTermUIAttrs(), Attrs(2568, 0));
  EXPECT_EQ(New("red", "default", {})->ToTermUIAttrs(), Attrs(2, 0));
  EXPECT_EQ(New("", "", {})->ToTermUIAttrs(), Attrs(0, 0));
  // Black maps to 1 and cyan to 7. Underscore adds 1024, while blink and conceal add nothing.
  EXPECT_EQ(New("black", "cyan", {"underscore", "blink", "conceal"})->ToTermUIAttrs(),
            Attrs(1 + 1024, 7));
}

}  // namespace
}  // namespace korvane::color
