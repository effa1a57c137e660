// Copyright korvane authors.
//
// Runs the example program as a child process: exit codes, output and the
// environment as a user of a framework application sees them.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Code stays -1 when the pipes cannot be made and no child runs.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// The build directory comes from KORVANE_BINARY_DIR; without it the binary is looked for under the
// current directory.
std::string demoPath() {
  const char* dir = std::getenv("KORVANE_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/console/example/kvn_console_demo";
}

Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  std::vector<std::string> argv = {demoPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child gets a fresh environment rather than the test's own: NO_COLOR set to empty, HOME
  // pointing at a directory that does not exist, and then the case's variables.
  std::vector<std::string> envs = {"NO_COLOR=", "HOME=/nonexistent"};
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  pid_t pid = fork();
  // In the child, standard output and error go to the pipes and standard input reads /dev/null, so
  // the program never waits on a terminal. Exit code 127 means execve itself failed.
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    std::vector<char*> a, e;
    // data() on these non-const strings gives the char* that execve needs. The vectors were built
    // before fork, so the child holds its own copies.
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  // The parent must close its write ends; otherwise read never sees end of file and the loop below
  // never ends.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  // Both pipes are drained together. Reading one to its end first could stall if the child filled
  // the other pipe's buffer and blocked.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, so a closed pipe with no data left still gets a read that returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // On end of file or error the pipe is closed and its fd set to -1, which poll skips; the
      // loop ends once both are gone.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gets 128 plus the signal number, as shells report it; SIGKILL (9)
  // gives 137.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(ExampleProgram, EndToEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string out;  // exact standard output, or "*" followed by a part of it
    std::string err;  // a part of standard error ("" means empty)
  } cases[] = {
      {"a command flag", {"greet", "--name", "Bob"}, {}, 0, "Hello, Bob!\n", ""},
      {"a flag before the command, the command by alias",
       {"--name=Ann", "hello", "--shout"},
       {},
       0,
       "HELLO, ANN!\n",
       ""},
      {"a declared variable", {"greet"}, {{"DEMO_WHO", "Zed"}}, 0, "Hello, Zed!\n", ""},
      {"a prefixed variable", {"greet"}, {{"DEMO_NAME", "Yan"}}, 0, "Hello, Yan!\n", ""},
      {"the command line beats the environment",
       {"greet", "-n", "Cli"},
       {{"DEMO_WHO", "Zed"}},
       0,
       "Hello, Cli!\n",
       ""},
      {"a list argument after --", {"math:sum", "1", "0x10", "--", "-3"}, {}, 0, "14\n", ""},
      {"an error keeps its exit code", {"math:sum", "1", "x"}, {}, 65, "", "not an integer: x"},
      {"an unknown command with a suggestion",
       {"sum", "1"},
       {},
       3,
       "",
       "Command \"sum\" does not exist."},
      {"a usage error shows the command help",
       {"greet", "--bogus"},
       {},
       1,
       "*Usage:\n  demo greet [options]",
       "Incorrect usage: flag provided but not defined: -bogus"},
      {"a missing list argument",
       {"math:sum"},
       {},
       1,
       "*Arguments:",
       "Required argument \"numbers\" is not set"},
      {"quiet silences everything", {"-q", "gret"}, {}, 3, "", ""},
      {"version", {"-V"}, {}, 0, "demo version 1.2.3 (2026-01-02T03:04:05Z - dev)\n", ""},
      {"a refused environment value",
       {"greet"},
       {{"DEMO_SHOUT", "maybe"}},
       1,
       "",
       "panic: Failed to set flag shout with value maybe"},
      {"verbosity outside the table",
       {"--log-level", "9", "greet"},
       {},
       1,
       "*Global options:",
       "is not in the range [1,5]"},
      {"no command shows the application help",
       {},
       {},
       0,
       "*Available commands:\n  greet, hello",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.args, c.env);
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
    // A leading "*" switches from an exact match to a substring check on the rest.
    if (!c.out.empty() && c.out[0] == '*') {
      EXPECT_TRUE(contains(o.out, c.out.substr(1))) << o.out;
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_TRUE(contains(o.err, c.err)) << o.err;
    }
  }
  // The suggestion itself.
  Outcome o = run({"gret"}, {});
  EXPECT_TRUE(contains(o.err, "Did you mean this?")) << o.err;
  EXPECT_TRUE(contains(o.err, "    greet")) << o.err;
}

}  // namespace
