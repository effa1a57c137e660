// Copyright korvane authors.

#include "src/browser/snippet.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::ext {
namespace {

TEST(JsStringEscape, KeepsTheKeyInsideItsStringAndElement) {
  struct Case {
    // Inputs are std::string so the case built with an explicit length keeps the bytes after its
    // zero byte.
    std::string in, out;
  } cases[] = {
      {"abc-DEF_123", "abc-DEF_123"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"</script><script>alert(1)</script>",
       "\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"},
      {"x'y&z", "x\\u0027y\\u0026z"},
      {std::string("a\nb\rc\0d", 7), "a\\nb\\rc\\u0000d"},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xc3\xa9", "\\u2028|\\u2029|\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsStringEscape(c.in), c.out) << c.in;
}

TEST(BrowserProbeSnippet, CarriesTheKeyAndTheCollector) {
  // A quote in the key shows that escaping reaches the snippet. The newline check keeps the whole
  // script on one line.
  std::string s = BrowserProbeSnippet("k\"1", "https://c.test");
  EXPECT_NE(s.find("window.KVNCFG.browser_key=\"k\\\"1\";"), std::string::npos) << s;
  EXPECT_NE(s.find("(window.KVNCFG.collector||\"https://c.test\")+\"/probe.js\""),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find('\n'), std::string::npos);
}

// First case: "<html><head><title>t" is 20 bytes and "</title>" ends at 28. Uppercase markers miss
// because the search is case-sensitive, and a zero byte ends the search.
TEST(BrowserProbeInjectionPoint, TitleThenHeadThenBody) {
  struct Case {
    std::string chunk;
    size_t at;
  } cases[] = {
      {"<html><head><title>t</title></head><body></body>", 28},
      // The order of the markers decides, not their place in the text.
      {"</body></head>", 14},
      {"<head></head><body>x</body>", 13},
      {"<body>x</body>tail", 14},
      {"<TITLE>t</TITLE>", std::string::npos},
      {"{\"json\":true}", std::string::npos},
      {std::string("<p>\0</title>", 12), std::string::npos},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BrowserProbeInjectionPoint(c.chunk.data(), c.chunk.size()), c.at) << c.chunk;
}

}  // namespace
}  // namespace korvane::ext
