// Copyright korvane authors.

#include "agent/app/app.h"

#include <fstream>
#include <mutex>

namespace korvane::agentapp {

namespace {

std::mutex g_mu;
std::shared_ptr<io::Writer> g_stdout;        // guarded by g_mu
std::shared_ptr<io::Writer> g_stderr;        // guarded by g_mu
std::string g_header =                       // guarded by g_mu
    "[korvane]\n;\n; This is a configuration file for Korvane's Agent.\n;\n\n";

}  // namespace

std::string ProgramPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

FlagSet& GlobalFlagSet() {
  static FlagSet* fs = new FlagSet(ProgramPath());  // never freed: tasks may read it while the process ends
  return *fs;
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
  std::lock_guard lock(g_mu);
  return g_stdout ? g_stdout : io::Stdout();
}

std::shared_ptr<io::Writer> RealStdoutWriter() { return io::Stdout(); }

std::shared_ptr<io::Writer> StderrWriter() {
  std::lock_guard lock(g_mu);
  return g_stderr ? g_stderr : io::Stderr();
}

void SetStdoutWriter(std::shared_ptr<io::Writer> w) {
  std::lock_guard lock(g_mu);
  g_stdout = std::move(w);
}

void SetStderrWriter(std::shared_ptr<io::Writer> w) {
  std::lock_guard lock(g_mu);
  g_stderr = std::move(w);
}

std::string ConfigHeader() {
  std::lock_guard lock(g_mu);
  return g_header;
}

void SetConfigHeader(std::string header) {
  std::lock_guard lock(g_mu);
  g_header = std::move(header);
}

}  // namespace korvane::agentapp
