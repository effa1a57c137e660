// Copyright korvane authors.

#include <string>
#include <vector>

#include "base/text.h"
#include "console/spinner/spinner.h"

namespace korvane::spinner {
namespace {

// Encodes one code point into a string of its own, which becomes one frame.
std::string rune(char32_t r) {
  std::string s;
  text::AppendRune(s, r);
  return s;
}

// One frame per code point of s.
std::vector<std::string> runes(std::string_view s) {
  std::vector<std::string> out;
  // DecodeRune reports in len how many bytes the code point at i took. The loop steps by that
  // count, so a multi-byte character stays whole in one frame.
  for (size_t i = 0; i < s.size();) {
    size_t len;
    out.push_back(rune(text::DecodeRune(s, i, &len)));
    i += len;
  }
  return out;
}

std::vector<std::string> range(char32_t first, char32_t last) {
  std::vector<std::string> out;
  // Both ends are included: 0xFF66 to 0xFF9C gives 0x9C - 0x66 + 1 = 55 frames.
  for (char32_t r = first; r <= last; r++) out.push_back(rune(r));
  return out;
}

// A marker bouncing between brackets: right over width cells, then back.
std::vector<std::string> bounce(int width, std::string_view marker) {
  std::vector<std::string> out;
  // Builds "(" plus width cells plus ")", with the marker in cell pos and a space in every other
  // cell.
  auto at = [&](int pos) {
    std::string s = "(";
    for (int i = 0; i < width; i++) s += i == pos ? std::string(marker) : std::string(" ");
    return s + ")";
  };
  for (int p = 0; p < width; p++) out.push_back(at(p));
  // The return leg runs from width-2 down to 1, leaving out both end cells so they are not drawn
  // twice when the cycle repeats. For width 8 that is 8 + 6 = 14 frames.
  for (int p = width - 2; p >= 1; p--) out.push_back(at(p));
  return out;
}

std::vector<std::string> bar(int width) {
  std::vector<std::string> out;
  // Gives width+1 frames, from all spaces to all '='. bar(10) yields 11 frames, the last being ten
  // '=' between the brackets.
  for (int i = 0; i <= width; i++)
    out.push_back("[" + std::string(i, '=') + std::string(width - i, ' ') + "]");
  return out;
}

// Each key is a set number, and each value is a frame list drawn in order and then repeated from
// the start.
std::map<int, std::vector<std::string>> build() {
  std::map<int, std::vector<std::string>> s;
  s[0] = runes("←↖↑↗→↘↓↙");
  s[1] = runes("▁▃▄▅▆▇█▇▆▅▄▃▁");
  s[2] = runes("▖▘▝▗");
  s[3] = runes("┤┘┴└├┌┬┐");
  s[4] = runes("◢◣◤◥");
  s[5] = runes("◰◳◲◱");
  s[6] = runes("◴◷◶◵");
  s[7] = runes("◐◓◑◒");
  s[8] = runes(".oO@*");
  s[9] = runes("|/-\\");
  s[10] = {"◡◡", "⊙⊙", "◠◠"};
  s[11] = runes("⣾⣽⣻⢿⡿⣟⣯⣷");
  s[12] = {">))'>", " >))'>", "  >))'>", "   >))'>", "    >))'>", "   <'((<", "  <'((<", " <'((<"};
  s[13] = runes("⠁⠂⠄⡀⢀⠠⠐⠈");
  s[14] = runes("⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏");
  s[15] = runes("abcdefghijklmnopqrstuvwxyz");
  s[16] = runes("▉▊▋▌▍▎▏▎▍▌▋▊▉");
  s[17] = runes("■□▪▫");
  s[18] = runes("←↑→↓");
  s[19] = runes("╫╪");
  s[20] = runes("⇐⇖⇑⇗⇒⇘⇓⇙");
  s[21] = runes("⠁⠁⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈");
  s[22] = runes("⠈⠉⠋⠓⠒⠐⠐⠒⠖⠦⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈");
  s[23] = runes("⠁⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠴⠲⠒⠂⠂⠒⠚⠙⠉⠁");
  s[24] = runes("⠋⠙⠚⠒⠂⠂⠒⠲⠴⠦⠖⠒⠐⠐⠒⠓⠋");
  s[25] = range(0xFF66, 0xFF9C);  // half-width katakana
  s[26] = {".", "..", "..."};
  s[27] = runes("▁▂▃▄▅▆▇█▉▊▋▌▍▎▏▏▎▍▌▋▊▉█▇▆▅▄▃▂▁");
  s[28] = runes(".oO°Oo.");
  s[29] = {"+", "x"};
  s[30] = {"v", "<", "^", ">"};
  s[31] = {"[    ]", "[=   ]", "[==  ]", "[=== ]", "[====]",
           "[ ===]", "[  ==]", "[   =]", "[    ]", "[   =]"};
  s[32] = bounce(8, "●");
  s[33] = bar(10);
  s[34] = {"▱▱▱", "▰▱▱", "▰▰▱", "▰▰▰", "▰▰▱", "▰▱▱", "▱▱▱", "▱▱▰", "▱▰▰", "▰▰▰"};
  s[35] = {"∙∙∙", "●∙∙", "∙●∙", "∙∙●", "∙∙∙"};
  s[36] = runes("♠♣♥♦♠♣♥♦♠♣♥♦");
  s[37] = range(0x1F550, 0x1F55B);  // one o'clock to twelve o'clock
  // Hour and half-hour faces alternate: 12 pairs give 24 frames, beginning with the first hour
  // face and then its half past.
  for (char32_t h = 0; h < 12; h++) {
    s[38].push_back(rune(0x1F550 + h));  // h+1 o'clock
    s[38].push_back(rune(0x1F55C + h));  // half past
  }
  s[39] = runes("🌍🌎🌏");
  s[40] = runes("◜◝◞◟");
  s[41] = runes("⬒⬔⬓⬕");
  s[42] = runes("⬖⬘⬗⬙");
  s[43] = {"▹▹▹▹▹", "▸▹▹▹▹", "▹▸▹▹▹", "▹▹▸▹▹", "▹▹▹▸▹", "▹▹▹▹▸", "▹▹▹▹▹"};
  s[44] = runes("♠♣♥♦");
  s[45] = runes("➞➟➠➡➠➟");
  return s;
}

}  // namespace

const std::map<int, std::vector<std::string>>& FrameSets() {
  // The local static is initialised once, even when the first calls come from several threads at
  // once. Later calls share the same read-only map.
  static const std::map<int, std::vector<std::string>> sets = build();
  return sets;
}

}  // namespace korvane::spinner
