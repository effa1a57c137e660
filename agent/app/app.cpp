// Copyright korvane authors.

#include "agent/app/app.h"

#include <sched.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread.h"
#include "console/startup.h"

namespace korvane::agentapp {

namespace {

Mutex g_mu;
std::shared_ptr<io::Writer> g_stdout KVN_GUARDED_BY(g_mu);
std::shared_ptr<io::Writer> g_stderr KVN_GUARDED_BY(g_mu);
std::string g_header KVN_GUARDED_BY(g_mu) =
    "[korvane]\n;\n; This is a configuration file for Korvane's Agent.\n;\n\n";

// The CPUs this process may run on (its affinity mask), else those online.
long cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return sysconf(_SC_NPROCESSORS_ONLN);
}

// Made with the other process-wide values, when the program starts; the
// refusal waits for a logger.
std::string g_threadLimitRefused;
const int g_threadLimit =
    defineThreadLimit(std::getenv("KORVANE_THREAD_LIMIT"), cpuCount(), &g_threadLimitRefused);
std::atomic<bool> g_threadLimitTold{false};

}  // namespace

int defineThreadLimit(const char* env, long cpus, std::string* refused) {
  if (env != nullptr && *env != '\0') {
    std::string_view text(env);
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0 && n <= kMaxThreadLimit) {
      return n;
    }
    if (refused != nullptr) {
      *refused = fmt::format(
          "Ignoring the value {} of the thread limit from the environment (KORVANE_THREAD_LIMIT): "
          "not a whole number from 1 to {}",
          text::Quote(text), kMaxThreadLimit);
    }
  }
  // One CPU still needs one thread for the work.
  return static_cast<int>(std::clamp<long>(cpus - 1, 1, kMaxThreadLimit));
}

int ThreadLimit(log::Logger* logger) {
  if (logger != nullptr && !g_threadLimitRefused.empty() && !g_threadLimitTold.exchange(true)) {
    logger->Errorf("{}\n", g_threadLimitRefused);
  }
  return g_threadLimit;
}

void EndOnRefusedThreads() {
  SetThreadRefusalReporter([](const std::string& reason) {
    console::DefaultLogger()->Errorf(
        "Cannot start a thread: {}. The system's limit on processes and threads (ulimit -u) or its "
        "memory is used up; exiting with code {}\n",
        reason, kThreadRefusedExit);
  });
}

std::string ProgramPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

FlagSet& GlobalFlagSet() {
  // Every task that reads it is joined before main returns.
  static FlagSet fs(ProgramPath());
  return fs;
}

// Every task that uses them is joined before main returns.
Channel<bool>& ShutdownChan() {
  static Channel<bool> ch(0);
  return ch;
}

Channel<Exit>& ExitChan() {
  static Channel<Exit> ch(0);
  return ch;
}

std::shared_ptr<io::Reader> StdinReader() { return io::Stdin(); }

std::shared_ptr<io::Writer> StdoutWriter() {
  MutexLock lock(g_mu);
  return g_stdout ? g_stdout : io::Stdout();
}

std::shared_ptr<io::Writer> RealStdoutWriter() { return io::Stdout(); }

std::shared_ptr<io::Writer> StderrWriter() {
  MutexLock lock(g_mu);
  return g_stderr ? g_stderr : io::Stderr();
}

void SetStdoutWriter(std::shared_ptr<io::Writer> w) {
  MutexLock lock(g_mu);
  g_stdout = std::move(w);
}

void SetStderrWriter(std::shared_ptr<io::Writer> w) {
  MutexLock lock(g_mu);
  g_stderr = std::move(w);
}

namespace {

int stdoutFailed(int code, const std::string& failure) {
  if (code != 0) return code;
  // Where standard error is cut too, nothing can tell it.
  (void)StderrWriter()->Write("Error: " + failure + "\n");
  return kExitError;
}

}  // namespace

int CheckStdout(int code) {
  const Status failed = io::Stdout()->WriteError();
  return failed.ok() ? code : stdoutFailed(code, failed.message());
}

int CloseStdout(int code) {
  code = CheckStdout(code);
  const bool pending = __fpending(stdout) != 0;
  const bool failedBefore = std::ferror(stdout) != 0;
  errno = 0;
  if (std::fclose(stdout) != 0) {
    // A descriptor closed from the start is no failure while nothing was
    // written to it.
    if (pending || errno != EBADF) {
      return stdoutFailed(code, "write standard output: " + io::ReasonOf(errno));
    }
  } else if (failedBefore) {
    return stdoutFailed(code, "write standard output: write error");
  }
  return code;
}

std::string ConfigHeader() {
  MutexLock lock(g_mu);
  return g_header;
}

void SetConfigHeader(std::string header) {
  MutexLock lock(g_mu);
  g_header = std::move(header);
}

}  // namespace korvane::agentapp
