// Copyright korvane authors.

#include "console/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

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

TEST(ConsoleOutput, DecorationFollowsTerminalAndEnvironment) {
  clearColorEnv();
  korvane::testing::Pty pty;
  const int master = pty.master(), slave = pty.slave();
  auto term = std::make_shared<io::File>(slave, false);
  auto plainOut = std::make_shared<io::StringWriter>();
  auto plainErr = std::make_shared<io::StringWriter>();

  // Standard output on a pipe (a writer without a descriptor would make the
  // pair ask about descriptor 0, which may be a terminal where tests run).
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto onPipe = NewBufferedConsoleOutput(std::make_shared<io::File>(p[1], true), plainErr);
  EXPECT_FALSE(onPipe->GetFormatter()->Decorated);
  EXPECT_FALSE(onPipe->GetFormatter()->SupportsAdvancedDecoration);
  EXPECT_EQ(onPipe->Stdout->formatter(), onPipe->Stderr->formatter());
  (void)onPipe->Stderr->Write("<logger_ERROR>E</> <info>i</info>");
  EXPECT_EQ(plainErr->str(), "E i");

  auto onTerm = NewBufferedConsoleOutput(term, plainErr);
  EXPECT_TRUE(onTerm->GetFormatter()->Decorated);
  EXPECT_FALSE(onTerm->GetFormatter()->SupportsAdvancedDecoration);
  ASSERT_TRUE(onTerm->Write("<info>ok</>").ok());
  char buf[64];
  ssize_t n = read(master, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), ESC "[32mok" ESC "[39m");

  setenv("SHLVL", "1", 1);
  auto shell = NewBufferedConsoleOutput(plainOut, plainErr);
  EXPECT_TRUE(shell->GetFormatter()->Decorated);
  EXPECT_TRUE(shell->GetFormatter()->SupportsAdvancedDecoration);
  (void)shell->Stdout->Write("<logger_EMERGENCY>x</>");
  EXPECT_EQ(plainOut->str(), ESC "[37;41mx" ESC "[39;49m");
  shell->SetDecorated(false);
  EXPECT_FALSE(shell->Stderr->formatter()->Decorated);
  unsetenv("SHLVL");
  close(p[0]);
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
