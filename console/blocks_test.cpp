// Copyright korvane authors.

#include "console/blocks.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "console/startup.h"

namespace korvane::console {
namespace {

class Blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    Startup();
    out_ = std::make_shared<io::StringWriter>();
    RemapOutput(out_, out_);
    StdConsole()->SetDecorated(false);
  }
  std::shared_ptr<io::StringWriter> out_;
};

TEST_F(Blocks, SplitLines) {
  struct Case {
    const char* text;
    int width;
    std::vector<std::string> lines;
    int widest;
  } cases[] = {
      {"short", 10, {"short"}, 5},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}, 4},
      // A styled span that crosses the width stays whole on its line.
      {"ab <info>cdef</info> gh", 4, {"ab <info>cdef</info>", " gh"}, 4},
      // An escaped "<" is a visible character, not a tag.
      {"a\\<b", 3, {"a\\<", "b"}, 3},
      {"a\\<b>", 10, {"a\\<b>"}, 5},
      {"one\n\ntwo", 10, {"one", "two"}, 3},
      {"h\xc3\xa9llo w\xc3\xb6rld", 5, {"h\xc3\xa9llo", " w\xc3\xb6rl", "d"}, 5},
      {"a\tb", 0, {"a        b"}, 10},
      {"", 10, {}, 0},
  };
  for (const Case& c : cases) {
    SplitLines s = SplitsBlockLines(c.text, c.width);
    EXPECT_EQ(s.lines, c.lines) << c.text;
    EXPECT_EQ(s.widest, c.widest) << c.text;
  }
}

TEST_F(Blocks, ErrorBlock) {
  EXPECT_EQ(formatBlockMessageAt("error", "boom", 76),
            "<error>        </>\n"
            "<error>  boom  </>\n"
            "<error>        </>\n");
  // Wrapped lines are filled to the width; markup inside a line is resolved.
  EXPECT_EQ(formatBlockMessageAt("error", "ab <info>cdef</info> gh", 4),
            "<error>        </>\n"
            "<error>  ab cdef  </>\n"
            "<error>   gh   </>\n"
            "<error>        </>\n");
  // Through the console, the block's own tags go too.
  (void)StdErrOutput()->Write(FormatBlockMessage("error", "boom"));
  EXPECT_EQ(out_->str(), "        \n  boom  \n        \n");
}

TEST_F(Blocks, SuccessBlock) {
  EXPECT_EQ(createBlock({"abcdefghijklmn"}, "OK", "fg=black;bg=green", " ", true, 20),
            "<fg=black;bg=green>                    </>\n"
            "<fg=black;bg=green> [OK] abcdefghijkl  </>\n"
            "<fg=black;bg=green> mn                 </>\n"
            "<fg=black;bg=green>                    </>\n");
  EXPECT_EQ(createBlock({"a", "b"}, "", "", "", false, 6), "a     \nb     \n");

  style(StdConsole(), StdInput()).Success({"Done"});
  std::string got = out_->str();
  EXPECT_EQ(got.find(" [OK] Done"), got.rfind("[OK]") - 1) << got;
  EXPECT_EQ(got.find('<'), std::string::npos) << got;
}

}  // namespace
}  // namespace korvane::console
