// Copyright korvane authors.
//
// What the extension's end-to-end tests share: a temporary site holding the
// known script, php runs with their standard output, long-running children
// (php -S, php-fpm) whose readiness is read from their standard error, a
// built-in web server on a loopback port, and the check that a profile reads
// back with the known script's calls. Test-only; each object is used from the
// test's own thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "client/graph/decoder.h"
#include "client/graph/profile.h"

namespace korvane::e2e {

struct ProcessRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;  // standard output
};

// Runs a command with extra environment entries; stdout only.
inline ProcessRun RunCommand(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env) {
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
  std::filesystem::copy_file(
      std::filesystem::path(source ? source : ".") / "src/probe/testdata/known.php",
      dir + "/www/known.php");
  return dir;
}

// A child process whose standard error a thread of the test reads as it
// comes, so that the child never blocks on a full pipe and the test can wait
// for what the child prints once it is ready. Stopped (SIGTERM) when destroyed.
class Child {
 public:
  // argv: the program (looked up in PATH) and its arguments; env: entries
  // added to the environment.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(err[1], 2);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(err[1]);
    if (pid_ < 0) {
      close(err[0]);
      return;
    }
    reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        MutexLock lock(mu_);
        if (n <= 0) {
          ended_ = true;
        } else {
          err_.append(buf, static_cast<size_t>(n));
        }
        grown_.NotifyAll();
        if (ended_) break;
      }
      close(fd);
    });
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the child's standard error holds text; false once the stream
  // ended without it, or after a generous bound for a loaded machine.
  bool WaitForOutput(const std::string& text,
                     std::chrono::seconds bound = std::chrono::seconds(60)) {
    MutexLock lock(mu_);
    grown_.WaitFor(mu_, bound, [&]() KVN_REQUIRES(mu_) {
      return ended_ || err_.find(text) != std::string::npos;
    });
    return err_.find(text) != std::string::npos;
  }
  // What the child wrote on standard error so far.
  std::string Err() const {
    MutexLock lock(mu_);
    return err_;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  mutable Mutex mu_;
  CondVar grown_;
  std::string err_ KVN_GUARDED_BY(mu_);
  bool ended_ KVN_GUARDED_BY(mu_) = false;
};

// `php -S` on a loopback port the system chooses, with the given php arguments
// (binary first), serving root; stopped when destroyed. It serves once it
// printed its start line, which names the port.
class PhpServer {
 public:
  PhpServer(std::vector<std::string> php, const std::string& root) {
    php.insert(php.end(), {"-S", "127.0.0.1:0", "-t", root});
    child_ = std::make_unique<Child>(php);
    const std::string started = "Development Server (http://127.0.0.1:";
    if (!child_->WaitForOutput(") started")) {
      ADD_FAILURE() << "php -S did not start: " << child_->Err();
      return;
    }
    const std::string err = child_->Err();
    const size_t at = err.find(started);
    if (at != std::string::npos) port_ = std::atoi(err.c_str() + at + started.size());
    if (port_ <= 0) ADD_FAILURE() << "no port in the start line of php -S: " << err;
  }
  PhpServer(const PhpServer&) = delete;
  PhpServer& operator=(const PhpServer&) = delete;

  int port() const { return port_; }
  // What the server wrote on standard error so far (its request log).
  std::string Err() const { return child_->Err(); }
  void Stop() { child_->Stop(); }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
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
  for (graph::Node& node : profile->Graph.nodes()) {
    auto it = node.Callees.find("mid");
    if (it != node.Callees.end()) mid_calls += it->second.CT();
  }
  EXPECT_EQ(mid_calls, 2);
}

}  // namespace korvane::e2e
