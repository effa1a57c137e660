// Copyright korvane authors.

#include "terminal/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "testing/testing.h"

namespace korvane::terminal {
namespace {

// Sets the listed variables (nullopt: unset) and restores them afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      set(k, v);
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) set(k, v);
  }

 private:
  static void set(const std::string& k, const std::optional<std::string>& v) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the detection reads, cleared.
std::map<std::string, std::optional<std::string>> cleanEnv() {
  std::map<std::string, std::optional<std::string>> m;
  for (const char* k :
       {"ANSICON", "ConEmuANSI", "TERM", "SHLVL", "DEBIAN_FRONTEND", "SHELL_INTERACTIVE"}) {
    m[k] = std::nullopt;
  }
  for (const char* k : CIVariables()) m[k] = std::nullopt;
  return m;
}

TEST(Terminal, ColorSupportTable) {
  struct {
    std::map<std::string, std::optional<std::string>> env;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"TERM", "xterm"}}, true},
      {{{"TERM", "xterm-256color"}}, false},
      {{{"SHLVL", "1"}, {"TERM", "dumb"}}, true},
      {{{"SHLVL", ""}}, false},
      {{{"ANSICON", "1"}}, true},
      {{{"ANSICON", ""}}, false},
      {{{"ConEmuANSI", "ON"}}, true},
      {{{"ConEmuANSI", "on"}}, false},
  };
  for (auto& c : cases) {
    auto env = cleanEnv();
    for (auto& [k, v] : c.env) env[k] = v;
    ScopedEnv s(env);
    EXPECT_EQ(HasPosixColorSupport(), c.want) << ::testing::PrintToString(c.env);
  }
}

TEST(Terminal, CITable) {
  struct {
    std::map<std::string, std::optional<std::string>> env;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"TRAVIS", ""}}, true},
      {{{"NOW_BUILDER", "1"}}, true},
      {{{"bamboo_planKey", "x"}}, true},
      {{{"BAMBOO_PLANKEY", "x"}}, false},
      {{{"DEBIAN_FRONTEND", "noninteractive"}}, true},
      {{{"DEBIAN_FRONTEND", "readline"}}, false},
  };
  for (auto& c : cases) {
    auto env = cleanEnv();
    for (auto& [k, v] : c.env) env[k] = v;
    ScopedEnv s(env);
    EXPECT_EQ(IsCI(), c.want) << ::testing::PrintToString(c.env);
  }
}

TEST(Terminal, IsTerminalAndInteractiveOnAPty) {
  testing::Pty pty;
  io::File term(pty.slave(), false);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  io::File pipeEnd(pipefd[1], true);
  io::StringWriter noFd;

  EXPECT_TRUE(IsTerminal(&term));
  EXPECT_FALSE(IsTerminal(&pipeEnd));
  EXPECT_FALSE(IsTerminal(&noFd));
  EXPECT_FALSE(IsTerminal(static_cast<const io::FdHolder*>(nullptr)));

  {
    ScopedEnv s(cleanEnv());
    EXPECT_TRUE(IsInteractive(&term));
    EXPECT_FALSE(IsInteractive(&pipeEnd));
  }
  {
    auto env = cleanEnv();
    env["TRAVIS"] = "";
    ScopedEnv s(env);
    EXPECT_FALSE(IsInteractive(&term));
    ScopedEnv inter(std::map<std::string, std::optional<std::string>>{{"SHELL_INTERACTIVE", ""}});
    EXPECT_FALSE(IsInteractive(&term));
    ScopedEnv inter2(std::map<std::string, std::optional<std::string>>{{"SHELL_INTERACTIVE", "1"}});
    EXPECT_TRUE(IsInteractive(&term));
  }
  close(pipefd[0]);
}

// Runs GetSize in a child whose standard streams are set up by setup, and
// returns what it answered.
std::pair<int, int> sizeInChild(const std::function<void()>& setup) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setup();
    auto [w, h] = GetSize();
    int out[2] = {w, h};
    (void)!write(p[1], out, sizeof out);
    _exit(0);
  }
  close(p[1]);
  int in[2] = {0, 0};
  EXPECT_EQ(read(p[0], in, sizeof in), static_cast<ssize_t>(sizeof in));
  close(p[0]);
  int st;
  waitpid(pid, &st, 0);
  return {in[0], in[1]};
}

TEST(Terminal, GetSizeOrder) {
  testing::Pty big(120, 40), small(50, 10), zero(0, 0);
  int devnull = open("/dev/null", O_RDWR);
  ASSERT_GE(devnull, 0);
  // Standard error redirected, standard output on a 120x40 terminal.
  EXPECT_EQ(sizeInChild([&] {
              dup2(devnull, 2);
              dup2(big.slave(), 1);
              dup2(small.slave(), 0);
            }),
            std::make_pair(120, 40));
  EXPECT_EQ(sizeInChild([&] {
              dup2(small.slave(), 2);
              dup2(big.slave(), 1);
            }),
            std::make_pair(50, 10));
  // A terminal of size 0 does not count.
  EXPECT_EQ(sizeInChild([&] {
              dup2(zero.slave(), 2);
              dup2(devnull, 1);
              dup2(small.slave(), 0);
            }),
            std::make_pair(50, 10));
  EXPECT_EQ(sizeInChild([&] {
              dup2(devnull, 0);
              dup2(devnull, 1);
              dup2(devnull, 2);
            }),
            std::make_pair(80, 20));
  close(devnull);
}

}  // namespace
}  // namespace korvane::terminal
