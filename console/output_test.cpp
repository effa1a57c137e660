// Copyright korvane authors.

#include "console/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "console/binary.h"
#include "terminal/terminal.h"
#include "testing/testing.h"

namespace korvane::console {
namespace {

#define ESC "\x1b"

void clearColorEnv() {
  for (const char* k : {"ANSICON", "ConEmuANSI", "TERM", "SHLVL"}) unsetenv(k);
}

TEST(Output, WriteReportsTheInputLength) {
  auto sink = std::make_shared<io::StringWriter>();
  auto f = std::make_shared<formatter::OutputFormatter>();
  f->Decorated = false;
  Output out(sink, f);
  auto r = out.WriteN("<info>x</info>");
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.n, 14u);
  EXPECT_EQ(sink->str(), "x");
  // A formatter error: nothing written, the formatter's count and error.
  r = out.WriteN("ab<fg=nope>c");
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.err.message(), "invalid \"nope\" color");
  EXPECT_EQ(sink->str(), "x");
}

TEST(Output, FdAndClose) {
  auto f = std::make_shared<formatter::OutputFormatter>();
  Output noFd(std::make_shared<io::StringWriter>(), f);
  EXPECT_EQ(noFd.Fd(), 0u);
  EXPECT_TRUE(noFd.Close().ok());

  Output err(io::Stderr(), f);
  EXPECT_EQ(err.Fd(), 2u);
  EXPECT_TRUE(err.Close().ok());
  EXPECT_NE(fcntl(2, F_GETFD), -1);  // standard error stays open
  // Even a File that claims to own descriptor 2 keeps it open.
  Output owned(std::make_shared<io::File>(2, true), f);
  EXPECT_TRUE(owned.Close().ok());
  EXPECT_NE(fcntl(2, F_GETFD), -1);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Output piped(std::make_shared<io::File>(p[1], true), f);
  EXPECT_EQ(piped.Fd(), static_cast<unsigned>(p[1]));
  EXPECT_TRUE(piped.Close().ok());
  EXPECT_EQ(fcntl(p[1], F_GETFD), -1);
  close(p[0]);

  ConsoleOutput pair(std::make_shared<Output>(std::make_shared<io::StringWriter>(), f),
                     std::make_shared<Output>(io::Stderr(), f));
  EXPECT_EQ(pair.Fd(), 2u);
  Input in(io::Stdin(), false);
  EXPECT_EQ(in.Fd(), 0u);
  EXPECT_FALSE(in.IsInteractive());
}

// Each output of a pair is decorated only when its own stream is a terminal
// that takes colours: a shell's variables never colour a file or a pipe.
TEST(ConsoleOutput, DecorationFollowsEachStreamsTerminal) {
  clearColorEnv();
  korvane::testing::Pty pty(0, 0, true);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool outOnTerminal, errOnTerminal;
    bool outColoured, errColoured;
  } cases[] = {
      {"both on the terminal", {}, true, true, true, true},
      {"a shell, both redirected",
       {{"SHLVL", "1"}, {"TERM", "xterm"}, {"ANSICON", "1"}},
       false,
       false,
       false,
       false},
      {"standard error redirected", {{"SHLVL", "2"}}, true, false, true, false},
      {"standard output redirected", {}, false, true, false, true},
      {"NO_COLOR", {{"NO_COLOR", "1"}}, true, true, false, false},
      {"NO_COLOR empty, as if unset", {{"NO_COLOR", ""}}, true, true, true, true},
      {"a dumb terminal", {{"TERM", "dumb"}}, true, true, false, false},
  };
  for (const auto& c : cases) {
    clearColorEnv();
    unsetenv("NO_COLOR");
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto term = std::make_shared<io::File>(pty.slave(), false);
    auto pipeEnd = std::make_shared<io::File>(p[1], false);
    auto pair = NewBufferedConsoleOutput(
        c.outOnTerminal ? std::static_pointer_cast<io::Writer>(term) : pipeEnd,
        c.errOnTerminal ? std::static_pointer_cast<io::Writer>(term) : pipeEnd);
    EXPECT_EQ(pair->Stdout->formatter(), pair->Stderr->formatter()) << c.name;
    ASSERT_TRUE(pair->Stdout->Write("<info>o</>").ok());
    ASSERT_TRUE(pair->Stderr->Write("<info>e</>").ok());
    ::close(p[1]);
    std::string onTerm, onPipe;
    if (c.outOnTerminal || c.errOnTerminal) {
      const size_t want = (c.outOnTerminal ? (c.outColoured ? 11u : 1u) : 0u) +
                          (c.errOnTerminal ? (c.errColoured ? 11u : 1u) : 0u);
      pty.ReadUntil(&onTerm, [&](const std::string& g) { return g.size() >= want; });
    }
    char buf[64];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
      onPipe.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    const std::string out = c.outColoured ? ESC "[32mo" ESC "[39m" : "o";
    const std::string err = c.errColoured ? ESC "[32me" ESC "[39m" : "e";
    EXPECT_EQ(onTerm, (c.outOnTerminal ? out : "") + (c.errOnTerminal ? err : "")) << c.name;
    EXPECT_EQ(onPipe, (c.outOnTerminal ? "" : out) + (c.errOnTerminal ? "" : err)) << c.name;
  }
  unsetenv("NO_COLOR");
  clearColorEnv();

  // The framework's switches still act on both outputs at once.
  setenv("SHLVL", "1", 1);
  auto plainOut = std::make_shared<io::StringWriter>();
  auto shell = NewBufferedConsoleOutput(plainOut, std::make_shared<io::StringWriter>());
  EXPECT_FALSE(shell->GetFormatter()->Decorated);
  EXPECT_TRUE(shell->GetFormatter()->SupportsAdvancedDecoration);
  shell->SetDecorated(true);
  EXPECT_TRUE(shell->Stderr->Decorated());
  (void)shell->Stdout->Write("<logger_EMERGENCY>x</>");
  EXPECT_EQ(plainOut->str(), ESC "[37;41mx" ESC "[39;49m");
  shell->SetDecorated(false);
  EXPECT_FALSE(shell->Stderr->formatter()->Decorated);
  EXPECT_FALSE(shell->Stdout->Decorated());
  unsetenv("SHLVL");
}

TEST(Cursor, Sequences) {
  auto w = std::make_shared<io::StringWriter>();
  Cursor c(w);
  struct {
    std::function<void()> op;
    const char* want;
  } cases[] = {
      {[&] { c.MoveUp(3); }, ESC "[3A"},
      {[&] { c.MoveDown(1); }, ESC "[1B"},
      {[&] { c.MoveRight(12); }, ESC "[12C"},
      {[&] { c.MoveLeft(2); }, ESC "[2D"},
      {[&] { c.MoveToColumn(7); }, ESC "[7G"},
      {[&] { c.MoveToPosition(5, 0); }, ESC "[1;5H"},
      {[&] { c.SavePosition(); }, ESC "7" ESC "[s"},
      {[&] { c.RestorePosition(); }, ESC "[u" ESC "8"},
      {[&] { c.Hide(); }, ESC "[?25l"},
      {[&] { c.Show(); }, ESC "[?25h" ESC "[?0c"},
      {[&] { c.ClearLine(); }, "\r" ESC "[2K"},
      {[&] { c.ClearLineAfter(); }, ESC "[K"},
      {[&] { c.ClearOutput(); }, ESC "[0J"},
      {[&] { c.ClearScreen(); }, ESC "[0J"},
  };
  for (auto& tc : cases) {
    w->clear();
    tc.op();
    EXPECT_EQ(w->str(), tc.want);
  }
  w->clear();
  c.MoveUp(1).ClearLine().MoveDown(1);
  EXPECT_EQ(w->str(), ESC "[1A\r" ESC "[2K" ESC "[1B");
}

TEST(ConsoleOutput, CursorBypassesMarkup) {
  auto out = std::make_shared<io::StringWriter>();
  auto f = std::make_shared<formatter::OutputFormatter>();
  ConsoleOutput pair(std::make_shared<Output>(out, f), std::make_shared<Output>(out, f));
  (void)pair.Write("<info>");  // leaves info open on the shared formatter
  out->clear();
  pair.Cursor().ClearLineAfter();
  EXPECT_EQ(out->str(), ESC "[K");
}

TEST(Binary, NameAndDevelopmentRun) {
  auto p = CurrentBinaryPath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(CurrentBinaryName(), "console_output_test");
  EXPECT_TRUE(isDevelopmentRun("/usr/bin/cmake", "/src/build/devrun/korvane"));
  EXPECT_FALSE(isDevelopmentRun("/usr/bin/cmake", "/usr/bin/korvane"));
  EXPECT_FALSE(isDevelopmentRun("/bin/bash", "/src/build/devrun/korvane"));
  EXPECT_FALSE(isDevelopmentRun("", ""));
  setenv("_", "/usr/bin/korvane", 1);
  EXPECT_FALSE(IsDevelopmentRun());
}

}  // namespace
}  // namespace korvane::console
