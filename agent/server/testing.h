// Copyright korvane authors.
//
// Test helper: runs the real korvane-agent binary with arguments, an explicit
// environment and a standard input, with its standard streams in files of a
// temporary folder. Test-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::agentserver::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kvnagentXXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string AgentBinary() {
  const char* b = std::getenv("KORVANE_AGENT_BIN");
  return b ? b : "korvane-agent";
}

// A started process; its streams are files under dir.
struct Process {
  pid_t pid = -1;
  std::string out, err;  // file paths

  std::string Stdout() const { return ReadFile(out); }
  std::string Stderr() const { return ReadFile(err); }
  // Waits for the end; the exit code, or 128 + the signal.
  int Wait() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Waits until cond holds, checking it again whenever a file in dir is made,
  // written or changes mode (inotify, no polling); gives up after 60 s, a
  // generous bound for a loaded machine. cond should read dir's files only.
  static bool WhenFilesChange(const std::string& dir, const std::function<bool()>& cond) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return cond();
    ::inotify_add_watch(fd, dir.c_str(),
                        IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool held = false;
    while (!(held = cond())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            giveUp - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) > 0) {
        char events[4096];
        (void)!::read(fd, events, sizeof events);
      }
    }
    ::close(fd);
    return held;
  }
};

// env entries replace or add to the test's own environment; an empty value
// removes the variable. A wrapper (a program given by its path, and its
// arguments) runs the agent, e.g. setpriv to run it as another user; the
// streams are opened before it runs.
inline Process Start(const TempDir& dir, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& input = "", const std::string& tag = "run",
                     const std::vector<std::string>& wrapper = {}) {
  static int seq = 0;
  const std::string base = dir / (tag + std::to_string(++seq));
  Process p{-1, base + ".out", base + ".err"};
  WriteFile(base + ".in", input);
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && kv.rfind("KORVANE_", 0) != 0)
      all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty())
      all.erase(k);
    else
      all[k] = v;
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : all) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvs = wrapper;
  argvs.push_back(AgentBinary());
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvs) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (base + ".in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Only the three streams: the test's other descriptors (the stand-in's
  // connections among them, which it opens without close-on-exec) would
  // change what the agent finds open, and so its open-files figures.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  if (posix_spawn(&p.pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return p;
}

struct Ran {
  int code;
  std::string out, err;
};

inline Ran RunAgent(const TempDir& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& input = "", const std::vector<std::string>& wrapper = {}) {
  Process p = Start(dir, args, env, input, "run", wrapper);
  if (p.pid < 0) return {-1, "", "spawn failed"};
  int code = p.Wait();
  return {code, p.Stdout(), p.Stderr()};
}

}  // namespace korvane::agentserver::testing
