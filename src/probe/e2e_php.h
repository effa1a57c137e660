// Copyright korvane authors.
//
// What the extension's end-to-end tests share: a temporary site holding the
// known script, php runs with their standard output, a built-in web server on a
// free loopback port, and the check that a profile reads back with the known
// script's calls. Test-only; each function is used from the test's own thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "client/graph/decoder.h"
#include "client/graph/profile.h"

namespace korvane::e2e {

struct ProcessRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;  // standard output
};

// Runs a command with extra environment entries; stdout only.
inline ProcessRun RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  ProcessRun run;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A new temporary folder (named after prefix) whose www/ holds the known script.
inline std::string MakeSite(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/www");
  const char* source = std::getenv("KORVANE_SOURCE_DIR");
  std::filesystem::copy_file(std::filesystem::path(source ? source : ".") / "src/probe/testdata/known.php",
                             dir + "/www/known.php");
  return dir;
}

// `php -S` on a free loopback port with the given php arguments (binary first),
// serving root; stopped when destroyed.
class PhpServer {
 public:
  PhpServer(std::vector<std::string> php, const std::string& root) {
    {
      auto l = net::Listen("tcp", "127.0.0.1:0");
      if (!l.ok()) return;
      port_ = std::stoi((*l)->Addr().substr((*l)->Addr().rfind(':') + 1));
    }
    php.insert(php.end(), {"-S", "127.0.0.1:" + std::to_string(port_), "-t", root});
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> a;
      for (auto& s : php) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    // The server is up once it accepts a connection (a generous bounded wait).
    for (int i = 0; i < 400 && !net::Dial("tcp", "127.0.0.1:" + std::to_string(port_)).ok(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~PhpServer() { Stop(); }
  PhpServer(const PhpServer&) = delete;
  PhpServer& operator=(const PhpServer&) = delete;

  int port() const { return port_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// The profile text reads back with the known script's calls: mid calls leaf 7
// times and is called twice.
inline void ExpectKnownCalls(const std::string& text, graph::Profile* profile) {
  ASSERT_TRUE(graph::UnmarshallReader(text, profile, nullptr).ok()) << text;
  graph::Node* mid = profile->Graph.GetNode("mid");
  ASSERT_NE(mid, nullptr) << text;
  ASSERT_EQ(mid->Callees.count("leaf"), 1u) << text;
  EXPECT_EQ(mid->Callees.at("leaf").CT(), 7);
  int64_t mid_calls = 0;
  for (auto& [name, node] : profile->Graph.nodes()) {
    auto it = node.Callees.find("mid");
    if (it != node.Callees.end()) mid_calls += it->second.CT();
  }
  EXPECT_EQ(mid_calls, 2);
}

}  // namespace korvane::e2e
