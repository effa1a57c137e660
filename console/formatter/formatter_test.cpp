// Copyright korvane authors.

#include "console/formatter/formatter.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane::formatter {
namespace {

// Checks OutputFormatter end to end through string writers: a table of markup cases with expected
// bytes, visible width and error text, styles left open across calls, the style registry and
// aliases, hyperlinks and their environment switches, the depth bound, one write for large input,
// writer failures and terminal-UI cells. ESC spells the escape byte that starts each expected
// control sequence.
#define ESC "\x1b"

// Hyperlink support is decided once per process from the environment: clear
// the variables before anything asks, unless a re-executed death test wants
// to see them.
const bool kEnvCleared = [] {
  // A re-executed death-test child runs this again; the marker variable lets it keep the emulator
  // variables its parent set.
  if (std::getenv("KVN_TEST_KEEP_HREF_ENV") == nullptr) {
    unsetenv("TERMINAL_EMULATOR");
    unsetenv("KONSOLE_VERSION");
  }
  return true;
}();

struct Out {
  std::string bytes;
  size_t n;
  std::string err;
};

// Uses the formatter's own Decorated switch; the cases expect "" as the message of a success.
Out run(OutputFormatter& f, std::string_view in) {
  io::StringWriter w;
  auto r = f.Format(in, w);
  return {w.str(), r.n, r.err.message()};
}

struct Case {
  const char* in;
  bool decorated;
  const char* out;
  size_t n;
  const char* err;
};

TEST(OutputFormatter, FormatCases) {
  // In "<info><comment>x</info>" the closing tag matches info by rendering and drops comment with
  // it; "<fg=Red>" and "<options=Bold>" fail because values are case-sensitive, unlike keys and
  // tag names; on error n counts only the text before the failing tag.
  const Case cases[] = {
      {"<info>Hello</info>", true, ESC "[32mHello" ESC "[39m", 5, ""},
      {"<info>Hello</info>", false, "Hello", 5, ""},
      {"<error>x</>", true, ESC "[37;41mx" ESC "[39;49m", 1, ""},
      {"<fg=red;options=bold>x</>", true, ESC "[31;1mx" ESC "[39;22m", 1, ""},
      {"<INFO>x</Info>", true, ESC "[32mx" ESC "[39m", 1, ""},
      {"<info>a<comment>b</comment>c</info>", true,
       ESC "[32ma" ESC "[33mb" ESC "[39m" ESC "[32mc" ESC "[39m", 3, ""},
      {"<info><comment>x</info>", true, ESC "[33mx" ESC "[39m", 1, ""},
      {"<info>x</fg=green>", true, ESC "[32mx" ESC "[39m", 1, ""},
      {"\\<info>x", true, "<info>x", 8, ""},
      {"\\<info>x", false, "<info>x", 8, ""},
      {"<foo>x</foo>", true, "<foo>x</foo>", 12, ""},
      {"<info><foo>x</foo></info>", true, ESC "[32m<foo>" ESC "[32mx</foo>" ESC "[39m", 12, ""},
      {"<fg=Red>x", true, "", 0, "invalid \"Red\" color"},
      {"<options=Bold>x", true, "", 0, "invalid option specified: Bold."},
      {"</info>x", true, "x", 1, ""},
      {"<comment>a</info>", true, "", 1, "Incorrectly nested style tag found."},
      {"a << b", true, "a \\ b", 6, ""},
      {"a\\<b", true, "a<b", 4, ""},
      {"<<<info>x</>", true, "\\" ESC "[32mx" ESC "[39m", 3, ""},
      {"<>x", false, "<>x", 3, ""},
      {"<fg=red;bogus=1>x", true, "<fg=red;bogus=1>x", 17, ""},
      {"<bg=#000;fg=blue>x</>", true, ESC "[34;40mx" ESC "[39;49m", 1, ""},
  };
  // A fresh formatter per case, since open styles would otherwise carry into the next case.
  for (const auto& c : cases) {
    OutputFormatter f;
    f.Decorated = c.decorated;
    Out o = run(f, c.in);
    EXPECT_EQ(o.bytes, c.out) << c.in;
    EXPECT_EQ(o.n, c.n) << c.in;
    EXPECT_EQ(o.err, c.err) << c.in;
  }
}

TEST(OutputFormatter, OpenStylesLastAcrossCalls) {
  OutputFormatter f;
  // The open info style is closed in each output and reopened by the next call.
  EXPECT_EQ(run(f, "<info>a").bytes, ESC "[32ma" ESC "[39m");
  EXPECT_EQ(run(f, "b").bytes, ESC "[32mb" ESC "[39m");
  // With no text, only the closing sequence of the still-open style is written.
  EXPECT_EQ(run(f, "").bytes, ESC "[39m");
  // An error writes nothing and leaves the stack as it was before the bad tag.
  Out bad = run(f, "<comment>x</error>");
  EXPECT_EQ(bad.bytes, "");
  EXPECT_EQ(bad.err, "Incorrectly nested style tag found.");
  // The info from the first call plus the comment pushed before the bad closing tag.
  EXPECT_EQ(f.stackDepthForTest(), 2u);
  // Each "</>" writes its own closing sequence, and y follows with the stack empty.
  EXPECT_EQ(run(f, "</></>y").bytes, ESC "[39m" ESC "[39my");
}

TEST(OutputFormatter, StyleRegistry) {
  OutputFormatter f;
  EXPECT_TRUE(f.HasStyle("INFO"));
  // Names are lowered on registration and lookup, so "Shout" and "</SHOUT>" reach the same entry.
  f.SetStyle("Shout", NewSafeOutputFormatterStyle("red", "", {"bold"}));
  EXPECT_TRUE(f.HasStyle("shout"));
  EXPECT_EQ(run(f, "<shout>x</SHOUT>").bytes, ESC "[31;1mx" ESC "[39;22m");
  f.AddAlias("loud", "shout");
  EXPECT_EQ(run(f, "<loud>x</>").bytes, ESC "[31;1mx" ESC "[39;22m");
  // An alias of nothing is registered, and its tags stay text.
  f.AddAlias("ghost", "nothing");
  EXPECT_TRUE(f.HasStyle("ghost"));
  // The ghost entry holds no style, so both tags are left as text.
  EXPECT_EQ(run(f, "<ghost>x</ghost>").bytes, "<ghost>x</ghost>");
}

TEST(OutputFormatter, Hyperlinks) {
  OutputFormatter f;
  EXPECT_EQ(run(f, "<href=file:///tmp/a>x</>").bytes,
            ESC "]8;;file:///tmp/a" ESC "\\x" ESC "]8;;" ESC "\\");
  // The ";" ends the href pair, so the "=" in the query stays part of the link target.
  EXPECT_EQ(run(f, "<href=http://h/?a=b;fg=red>x</>").bytes,
            ESC "]8;;http://h/?a=b" ESC "\\" ESC "[31mx" ESC "[39m" ESC "]8;;" ESC "\\");
  f.SupportsAdvancedDecoration = false;
  EXPECT_EQ(run(f, "<href=file:///tmp/a>x</>").bytes, "x");
  f.SupportsAdvancedDecoration = true;
  f.Decorated = false;
  EXPECT_EQ(run(f, "<href=file:///tmp/a>x</>").bytes, "x");
}

TEST(OutputFormatterDeathTest, NoHyperlinksUnderJediTerm) {
  // The threadsafe style re-runs the binary for each death test, so kEnvCleared runs again in the
  // child and must see the marker.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("KVN_TEST_KEEP_HREF_ENV", "1", 1);
  setenv("TERMINAL_EMULATOR", "JetBrains-JediTerm", 1);
  // Under JediTerm the link is dropped while the colour is kept; the child reports the result by
  // its exit code.
  EXPECT_EXIT(
      {
        OutputFormatter f;
        Out o = run(f, "<href=x;fg=red>a</>");
        std::exit(o.bytes == ESC "[31ma" ESC "[39m" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("TERMINAL_EMULATOR");
  setenv("KONSOLE_VERSION", "220401", 1);
  // With KONSOLE_VERSION set to this value, hasHrefSupport is expected to report false.
  EXPECT_EXIT(std::exit(hasHrefSupport() ? 1 : 0), testing::ExitedWithCode(0), "");
  unsetenv("KONSOLE_VERSION");
  // Removed so later tests see the cleared environment.
  unsetenv("KVN_TEST_KEEP_HREF_ENV");
}

TEST(OutputFormatter, StackIsBounded) {
  OutputFormatter f;
  std::string in;
  for (size_t i = 0; i < kMaxStyleDepth; i++) in += "<info>";
  in += "<comment>x";
  Out o = run(f, in);
  // The opening tag past the bound is not pushed.
  EXPECT_EQ(f.stackDepthForTest(), kMaxStyleDepth);
  // The tag past the bound is text, written in the innermost open style.
  EXPECT_EQ(o.bytes, ESC "[32m<comment>" ESC "[32mx" ESC "[39m");
  // "<comment>" is nine bytes and "x" one; the unpushed tag counts as visible text.
  EXPECT_EQ(o.n, 10u);
  // Closing still works from the bound down.
  run(f, "</info>");
  // The closing tag pops the innermost info even with the stack at the bound.
  EXPECT_EQ(f.stackDepthForTest(), kMaxStyleDepth - 1);
}

TEST(OutputFormatter, LargeInputIsOneWrite) {
  OutputFormatter f;
  f.Decorated = false;
  std::string big(1 << 20, 'a');
  // Each "<" is followed by "a"s and no ">" appears anywhere, so no tag matches and every byte is
  // text.
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '<';
  struct CountingWriter : io::Writer {
    int writes = 0;
    size_t bytes = 0;
    Status Write(std::string_view d) override {
      writes++;
      bytes += d.size();
      return Status::OK();
    }
  } w;
  auto r = f.Format(big, w);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(r.n, big.size());  // "<aaa...<" never closes into a tag
  EXPECT_EQ(w.bytes, big.size());
}

TEST(OutputFormatter, WriterErrorIsReturned) {
  struct Failing : io::Writer {
    Status Write(std::string_view) override { return Error("disk full"); }
  } w;
  OutputFormatter f;
  auto r = f.Format("<info>ab</info>", w);
  // n still counts "ab" although the write failed.
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.err.message(), "disk full");
}

TEST(OutputFormatter, TermUICells) {
  OutputFormatter f;
  auto cells = f.FormatTermUICells("<info>ab</>c");
  // The trailing c lies after the last tag and gets zero attributes.
  EXPECT_EQ(cells, (std::vector<Cell>{{U'a', 3, 0}, {U'b', 3, 0}, {U'c', 0, 0}}));
  OutputFormatter g;
  cells = g.FormatTermUICells("<info>abc");
  // No tag follows the text, so no cell is styled.
  EXPECT_EQ(cells, (std::vector<Cell>{{U'a', 0, 0}, {U'b', 0, 0}, {U'c', 0, 0}}));
  OutputFormatter h;
  // Bad tags become text cells; invalid bytes become U+FFFD; "<<" is kept; a
  // closing tag with nothing open vanishes.
  cells = h.FormatTermUICells("<fg=Nope>\xff<<</comment>\xc3\xa9<error>x</>");
  std::u32string got;
  for (auto& c : cells) got += c.ch;
  EXPECT_EQ(got, U"<fg=Nope>\uFFFD<<\u00E9x");
  // Only x, inside the error tag, carries attributes.
  EXPECT_EQ(cells[cells.size() - 1], (Cell{U'x', 8, 2}));
  OutputFormatter u;
  u.Decorated = false;
  // Undecorated, every cell has zero attributes even inside a tag.
  EXPECT_EQ(u.FormatTermUICells("<info>a</>b"), (std::vector<Cell>{{U'a', 0, 0}, {U'b', 0, 0}}));
}

}  // namespace
}  // namespace korvane::formatter
