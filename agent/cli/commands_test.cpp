// Copyright korvane authors.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/cli/cli_testing.h"
#include "testing/testing.h"
#include "tools/standin/standin.h"

namespace korvane::cli {
namespace {

using standin::StandIn;
using ::testing::HasSubstr;

TEST_F(CliTest, DispatchAndExitCodes) {
  std::string longPath;
  for (int i = 0; i < 1000; ++i) longPath += "d/";
  longPath += "x";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string inErr;
    std::string notInErr;
  } cases[] = {
      {{}, 1, "Available commands:", ""},
      {{"CURL"}, 1, "Available commands:", ""},
      {{"help", "curl"},
       0,
       "Sets the number of samples to collect (0 to use Korvane default, at most 100)",
       "Available commands"},
      {{"help", "nothing"}, 0, "Available commands:", ""},
      {{"-h"}, 0, "Available commands:", ""},
      {{"--timeout", "soon", "version"}, 1, "invalid value \"soon\" for flag -timeout", ""},
      {{"status"}, 0, "The 'status' command is deprecated", ""},
      {{"-v", "0", "config", "--dump"}, 78, "Deprecation notice", "Error"},
      // The command's messages to its user are not cut as the agent's log lines are.
      {{"upload", longPath},
       74,
       "Error stating '" + longPath + "': stat " + longPath + ": No such file or directory\n",
       ""},
  };
  for (const auto& c : cases) {
    RunResult r = korvane(c.args, home_);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << what << "\n" << r.err;
    if (!c.notInErr.empty()) {
      EXPECT_EQ(r.err.find(c.notInErr), std::string::npos) << what << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("Deprecation notice:"), std::string::npos) << what;
    EXPECT_EQ(r.out, "") << what;
  }
}

// A help request anywhere in the command's own arguments describes the
// command and does nothing else: no file, no service request, no child.
TEST_F(CliTest, HelpRequestOfEveryCommandRunsNothing) {
  auto s = StandIn::Start({});
  ASSERT_TRUE(s.ok());
  std::unique_ptr<StandIn> service = std::move(*s);
  const std::string url = service->URL();
  const std::vector<std::vector<std::string>> cases = {
      {"agent", "--socket", "unix://" + home_ + "/a.sock", "--help"},
      {"upload", home_, "-h"},
      {"bootstrap-tests", "-help"},
      {"version", "--help"},
      {"status", "-h"},
      {"run", "--help"},
      {"run", "-samples", "2", "-h", "touch", home_ + "/ran"},
      {"config", "--client-id", "i", "--client-token", "t", "-help"},
      {"help", "--help"},
      {"curl", url + "/page", "--help"},
      {"build-trigger", "https://app.example", "--env", "E1", "--token", "T", "-h"},
      {"install-php-probe", "-help"},
  };
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = entries();
  for (const auto& args : cases) {
    RunResult r = korvane(args, home_, "",
                          {"KORVANE_ENDPOINT=" + url, "KORVANE_DOWNLOAD_ENDPOINT=" + url,
                           "KORVANE_CLIENT_ID=i", "KORVANE_CLIENT_TOKEN=t"},
                          home_);
    const std::string what = args[0] + " " + args.back();
    EXPECT_EQ(r.code, 0) << what << "\n" << r.err;
    EXPECT_NE(r.err.find("Help for the \"" + args[0] + "\" command:"), std::string::npos)
        << what << "\n"
        << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(entries(), before) << what;
    EXPECT_TRUE(service->Requests().empty()) << what;
  }
}

TEST_F(CliTest, HelpListsVisibleCommandsInNameOrder) {
  RunResult r = korvane({"help"}, home_);
  ASSERT_EQ(r.code, 0);
  const auto start = r.err.find("Available commands:\n");
  const auto end = r.err.find("\nGlobally available options:");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(r.err.substr(start, end - start),
            "Available commands:\n"
            "  agent\t\t\tRun the agent\n"
            "  bootstrap-tests\tBootstraps a .korvane.yaml skeleton for your Korvane tests\n"
            "  build-trigger\t\tTrigger a build\n"
            "  config\t\tConfigure this utility\n"
            "  curl\t\t\tProfile a URL via curl\n"
            "  help\t\t\tProvide help\n"
            "  run\t\t\tRun a program to profile\n"
            "  version\t\tPrint the version number\n");
  EXPECT_EQ(r.err.find("--timeout"), std::string::npos);  // hidden global flag
  EXPECT_NE(r.err.find("client-token"), std::string::npos);
}

TEST_F(CliTest, VersionGoesToStandardErrorInJsonMode) {
  RunResult plain = korvane({"version"}, home_);
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, "korvane 1.48.0 linux amd64 gcc 2021-04-02T13:50:46+0000\n");
  // JSON mode moves everything but the JSON result to standard error; version
  // does not validate, so it is the dump that shows it.
  RunResult dump = korvane({"--json", "config", "--dump"}, home_);
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.out, "");
  EXPECT_NE(dump.err.find("[korvane]"), std::string::npos);
}

// Colour reaches only a terminal that takes it, and each coloured text is
// reset before its line end, so nothing coloured follows the last line.
TEST_F(CliTest, ColourOnlyOnATerminalAndResetBeforeTheLineEnd) {
  const std::string binary = std::string(std::getenv("KORVANE_BINARY_DIR")) + "/agent/cli/korvane";
  struct Case {
    const char* name;
    bool terminal;
    std::vector<std::string> env;
    bool coloured;
  } cases[] = {
      {"a shell's pipe", false, {"SHLVL=1", "TERM=xterm"}, false},
      {"a terminal", true, {"TERM=xterm"}, true},
      {"a terminal with NO_COLOR", true, {"TERM=xterm", "NO_COLOR=1"}, false},
      {"a terminal with NO_COLOR empty", true, {"TERM=xterm", "NO_COLOR="}, true},
      {"a dumb terminal", true, {"TERM=dumb", "SHLVL=1"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    if (c.terminal) {
      testing::Pty pty(0, 0, true);
      std::vector<std::string> env{"HOME=" + home_, "PATH=/usr/bin:/bin"};
      env.insert(env.end(), c.env.begin(), c.env.end());
      const pid_t pid = testing::SpawnOnTerminal(pty, {binary, "version"}, env);
      ASSERT_GT(pid, 0);
      EXPECT_EQ(testing::WaitForEnd(pid), 0) << c.name;
      pty.Drain(&shown, std::chrono::seconds(10));
    } else {
      RunResult r = korvane({"version"}, home_, "", c.env);
      EXPECT_EQ(r.code, 0) << c.name;
      shown = r.out + r.err;
    }
    EXPECT_NE(shown.find("Deprecation notice:"), std::string::npos) << c.name << "\n" << shown;
    EXPECT_EQ(shown.find('\x1b') != std::string::npos, c.coloured) << c.name << "\n" << shown;
    ASSERT_FALSE(shown.empty()) << c.name;
    EXPECT_EQ(shown.back(), '\n') << c.name << ": nothing after the last line end\n" << shown;
  }
}

// What a program run by the table below left: its wait status and the text
// of each stream that went to a pipe.
struct Ended {
  int status = -1;
  std::string out, err;
};

// Runs argv in dir with exactly env; standard output and error go each to
// the file at a path (made afresh) or, for "", to a pipe.
Ended runTo(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& dir, const std::string& outPath, const std::string& errPath) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto to = [](const std::string& path, int pipeEnd, int fd) {
      const int f =
          path.empty() ? pipeEnd : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (f < 0 || ::dup2(f, fd) < 0) ::_exit(126);
    };
    to(outPath, out[1], 1);
    to(errPath, err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  const auto readAll = [](int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fd);
    return text;
  };
  Ended e;
  std::thread errReader([&] { e.err = readAll(err[0]); });
  e.out = readAll(out[0]);
  errReader.join();
  e.status = testing::WaitForEnd(pid);
  return e;
}

// A printout cut short fails: a write past a file size limit (the programs
// ignore the signal, so the write fails instead of ending them) or to a full
// device ends the run with 1 and a message naming standard output, after
// what fitted, unchanged. The help goes to standard error, where nothing can
// be told, but fails the run all the same; a file a command makes is named.
TEST_F(CliTest, APrintoutCutShortFails) {
  const std::string bin = std::getenv("KORVANE_BINARY_DIR");
  const std::string korvane = bin + "/agent/cli/korvane";
  const std::string agent = bin + "/agent/server/korvane-agent";
  const std::vector<std::string> env = {"HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=dumb",
                                        "ASAN_OPTIONS=detect_leaks=0"};
  const std::string dumpTold = "Error while dumping configuration: write standard output: ";
  const std::string told = "Error: write standard output: ";
  enum Cut { kStdout, kStderr, kMadeFile };
  struct Case {
    std::vector<std::string> argv;
    Cut cut;
    size_t limit;  // 0: the stream goes to /dev/full
    std::string told;
  } cases[] = {
      {{korvane, "config", "--dump"}, kStdout, 100, dumpTold + "file too large"},
      {{korvane, "config", "--dump"}, kStdout, 0, dumpTold + "no space left on device"},
      {{agent, "-config", "/dev/null", "-d"}, kStdout, 100, dumpTold + "file too large"},
      {{agent, "-config", "/dev/null", "-d"}, kStdout, 0, dumpTold + "no space left on device"},
      {{agent, "-v"}, kStdout, 10, told + "file too large"},
      {{agent, "-v"}, kStdout, 0, told + "no space left on device"},
      {{korvane, "version"}, kStdout, 10, told + "file too large"},
      {{korvane, "version"}, kStdout, 0, told + "no space left on device"},
      {{korvane, "bootstrap-tests"}, kStdout, 0, told + "no space left on device"},
      {{korvane, "help"}, kStderr, 100, ""},
      {{korvane, "help"}, kStderr, 0, ""},
      {{korvane, "bootstrap-tests"},
       kMadeFile,
       100,
       "An error occurred while trying to create the '.korvane.yaml' file\n"},
  };
  for (const auto& c : cases) {
    const std::string what = c.argv.back() +
                             (c.cut == kStdout   ? " >"
                              : c.cut == kStderr ? " 2>"
                                                 : ", its file past ") +
                             (c.limit ? "limit " + std::to_string(c.limit) : "/dev/full");
    testing::TempDir dir("kvn-cut");
    const Ended whole = runTo(c.argv, env, dir.path(), "", "");
    ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << what << whole.err;
    std::filesystem::remove(dir.Join(".korvane.yaml"));

    const std::string file = c.limit ? dir.Join("printout") : "/dev/full";
    const Ended cut = runTo(c.limit ? testing::WithFileSizeLimit(c.limit, c.argv) : c.argv, env,
                            dir.path(), c.cut == kStdout ? file : "", c.cut == kStderr ? file : "");
    EXPECT_TRUE(WIFEXITED(cut.status) && WEXITSTATUS(cut.status) == 1)
        << what << ": status " << cut.status << "\n"
        << cut.err;
    if (!c.told.empty()) {
      EXPECT_THAT(cut.err, HasSubstr(c.told)) << what;
    }
    if (c.cut != kMadeFile && c.limit) {
      const std::string& printed = c.cut == kStdout ? whole.out : whole.err;
      ASSERT_GT(printed.size(), c.limit) << what;
      EXPECT_EQ(fileText(file), printed.substr(0, c.limit)) << what;
    }
    if (c.cut == kMadeFile) {
      EXPECT_FALSE(std::filesystem::exists(dir.Join(".korvane.yaml"))) << what;
    }
  }
}

}  // namespace
}  // namespace korvane::cli
