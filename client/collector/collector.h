// Copyright korvane authors.
//
// Collector: runs a child process once per profile sample (curl for a URL,
// the user's program for run), captures its output, asks a decoder after each
// run what the probe answered, waits when asked to, lets the caller adjust the
// next run, shows progress, and stops when the probe needs no further sample,
// on an error, when stopped, or after too many runs. The default runner
// starts the child with a clean signal state, relays the signals the client
// receives to it and reports its exit status. One collecting task uses a
// collector; Stop and Interrupt may come from another task (the flags they set
// are read at loop boundaries).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/status.h"
#include "log/logger.h"

namespace korvane::collector {

struct ProbeResponse {
  bool IsError = false;
  bool Continue = false;
  int64_t Wait = 0;      // milliseconds before the next run
  int64_t Progress = 0;  // percent
  std::string ErrorCode;
  std::string ErrorMsg;
};

// A collection that still goes on after this many runs ends with "Run limit
// exceeded. Aborting": a profile of more samples can never finish.
constexpr int kRunLimit = 100;

class Collector;
using DecodeResponseFunc = std::function<ProbeResponse(Collector&, int samples)>;
using RedefSpecFunc = std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(
    Collector&, std::vector<std::string> args, std::vector<std::string> env)>;

// One child to run: program (searched on PATH when it has no "/"), arguments,
// exactly this environment, and the descriptors of its three streams.
struct Command {
  std::vector<std::string> args;
  std::vector<std::string> env;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // The wait's error (none when the child succeeded) and the exit status: 0,
  // the exit code of a failed child, -1 when a signal ended it; 127, 126 or 1
  // when it could not be started.
  virtual std::pair<Status, int> Run(const Command& cmd) = 0;
};

class Collector {
 public:
  std::shared_ptr<io::Reader> Stdin;
  std::shared_ptr<io::Writer> Stdout, Stderr;
  bool DiscardStdout = false, DiscardStderr = false;
  bool IgnoreExitStatus = false;
  std::string CommandOut, CommandErr;
  bool CommandErrored = false;
  std::atomic<bool> CommandInterrupted{false};
  std::atomic<int> CommandStatus{0};
  DecodeResponseFunc DecodeResponse;
  RedefSpecFunc RedefSpec;
  bool Done = false;
  int Sampled = 0;
  std::shared_ptr<collector::Runner> Runner;
  std::shared_ptr<log::Logger> l;
  // Where waits between runs happen; tests count them instead.
  Clock* clock = Clock::Real();
  // Called once, by the first Interrupt, on the task that interrupts; no
  // Interrupt returns before it has returned. A Ctrl-C relayed to the running
  // command interrupts before the command gets it, so what this does happens
  // before the command's end is seen, whichever of the Ctrl-C's watchers
  // interrupts first. Set before Collect; thread-safe.
  std::function<void()> OnInterrupt;

  Status Collect(std::vector<std::string> args, std::vector<std::string> env, int samples);
  void RunOnce(std::vector<std::string> args, std::vector<std::string> env,
               DecodeResponseFunc decoder);
  void Stop(bool probeError);
  void Interrupt();
  bool Stopped() const { return stopped_.load(); }

  static ProbeResponse DefaultDecoder(Collector& c, int samples);

 private:
  friend class runner;
  std::atomic<bool> stopped_{false};
  std::once_flag interrupted_;
  size_t progressWidth_ = 0;

  void drawProgress(const std::string& prefix, int64_t progress, int64_t total);
};

std::unique_ptr<Collector> NewCollector(std::shared_ptr<io::Reader> in,
                                        std::shared_ptr<io::Writer> out,
                                        std::shared_ptr<io::Writer> err,
                                        std::shared_ptr<log::Logger> logger,
                                        std::shared_ptr<Runner> runner);

// The default runner of a collector.
std::shared_ptr<Runner> NewDefaultRunner(Collector* c, std::shared_ptr<log::Logger> logger);

// "Profiling: [####----] 50%  " for a total of 100, else "prefix[bar] p/t".
std::string ProgressText(const std::string& prefix, int64_t progress, int64_t total);

// Redraws a one-line display in place on a writer.
void DrawProgress(io::Writer& out, size_t* width, const std::string& text);

}  // namespace korvane::collector
