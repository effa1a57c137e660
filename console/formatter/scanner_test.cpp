// Copyright korvane authors.

#include "console/formatter/scanner.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

namespace korvane::formatter {
namespace {

// RE2 in Latin-1 mode treats every byte as one character, as the markup
// grammar expects for invalid UTF-8.
std::vector<std::pair<size_t, size_t>> re2Tags(const std::string& s) {
  static const RE2 re("(?i)<(([a-z][^<>]*)?|/([a-z][^<>]*)?)>", RE2::Latin1);
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece in(s);
  re2::StringPiece m;
  size_t pos = 0;
  // Each search starts at pos and runs to the end; pos <= size lets one more match at the very end
  // be tried.
  while (pos <= s.size() && re.Match(in, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t st = static_cast<size_t>(m.data() - s.data());
    out.emplace_back(st, st + m.size());
    // An empty match would repeat forever, so the search then moves one byte on; the tag
    // expression never matches empty.
    pos = st + m.size() + (m.empty() ? 1 : 0);
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> ourTags(const std::string& s) {
  std::vector<std::pair<size_t, size_t>> out;
  TagMatch m;
  for (size_t from = 0; NextTag(s, from, &m); from = m.end) out.emplace_back(m.start, m.end);
  return out;
}

std::vector<std::pair<std::string, std::string>> re2Pairs(const std::string& s) {
  static const RE2 re("(?i)([^=]+)=([^;]+)(;|$)", RE2::Latin1);
  std::vector<std::pair<std::string, std::string>> out;
  re2::StringPiece in(s);
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos <= s.size() && re.Match(in, pos, s.size(), RE2::UNANCHORED, m, 3)) {
    out.emplace_back(std::string(m[1]), std::string(m[2]));
    // The next search starts after the whole match, including a consumed ";".
    size_t end = static_cast<size_t>(m[0].data() - s.data()) + m[0].size();
    pos = end + (m[0].empty() ? 1 : 0);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ourPairs(const std::string& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [k, v] : FindStylePairs(s)) out.emplace_back(std::string(k), std::string(v));
  return out;
}

TEST(Scanner, KnownTags) {
  // "<a" runs into the next "<", where a tag does start.
  EXPECT_EQ(ourTags("<a<b>"), (std::vector<std::pair<size_t, size_t>>{{2, 5}}));
  EXPECT_EQ(ourTags("<>x</>"), (std::vector<std::pair<size_t, size_t>>{{0, 2}, {3, 6}}));
  // A digit after "<" or a space after "</" starts no tag, while a newline and a byte that is not
  // valid UTF-8 may sit inside a name.
  EXPECT_EQ(ourTags("<1x> </ a> <a\n\xff>"), (std::vector<std::pair<size_t, size_t>>{{11, 16}}));
  // The first pair consumes one ";", so the second becomes the start of the next key.
  EXPECT_EQ(ourPairs("fg=red;;bg=x"),
            (std::vector<std::pair<std::string, std::string>>{{"fg", "red"}, {";bg", "x"}}));
  EXPECT_EQ(ourPairs("href=http://x?a=b"),
            (std::vector<std::pair<std::string, std::string>>{{"href", "http://x?a=b"}}));
}

TEST(Scanner, MatchesRE2OnRandomInputs) {
  // A fixed seed keeps failures reproducible; the alphabet holds every delimiter, both letter
  // cases, a newline and bytes that are not valid UTF-8, over lengths 0 to 23.
  std::mt19937 rng(12345);
  const std::string alphabet = "<>/=;\\abzAZ- \n\xff\xc3";
  for (int i = 0; i < 100000; i++) {
    std::string s(rng() % 24, ' ');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    ASSERT_EQ(ourTags(s), re2Tags(s)) << s;
    ASSERT_EQ(ourPairs(s), re2Pairs(s)) << s;
  }
}

TEST(Scanner, LongInputsAreLinear) {
  // Every "<" is followed by another "<", so each position is dismissed once.
  std::string many(1 << 20, '<');
  EXPECT_TRUE(ourTags(many).empty());
  std::string one = "<a" + std::string(100 * 1024, 'x') + ">";
  EXPECT_EQ(ourTags(one).size(), 1u);
  std::string unterminated;
  // Each name scan stops at the next "<" and resumes there, so no byte is scanned twice.
  for (int i = 0; i < 100000; i++) unterminated += "<abc";
  EXPECT_TRUE(ourTags(unterminated).empty());
}

}  // namespace
}  // namespace korvane::formatter
