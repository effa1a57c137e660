// Copyright korvane authors.
//
// Panic logging for tasks. A task failure (a thrown exception) escaping a task
// body run by RunAndLogPanic is logged at EMERGENCY as "Unexpected panic: <what>"
// with a stack trace as context, then re-thrown unchanged; escaping a thread,
// that ends the process. Throw Panic to capture the stack where the failure
// happens; for other exceptions the stack of the catch site is logged.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "log/logger.h"

struct backtrace_state;

namespace korvane::panichandler {

// A readable multi-line backtrace of the calling thread, starting with "\n".
std::string StackTrace(int skip = 0);

// The text of a thrown value: what() of an exception, the message of a Status,
// a thrown text, else the value's type name.
std::string DescribeException(std::exception_ptr value);
// A demangled C++ name, or the name as it is when it is not a mangled one.
std::string Demangle(const char* name);
// The process's libbacktrace state, shared so that debug information is read once.
::backtrace_state* BacktraceState();

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what) : std::runtime_error(what), stack_(StackTrace(1)) {}
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

void RunAndLogPanic(log::Logger* logger, const std::function<void()>& fn);

// Starts fn on a joinable thread under RunAndLogPanic. A failure that escapes
// is logged, then ends the process (exit status 2); a thread the system
// refuses ends it as StartThread does (base/thread.h).
std::thread Start(std::shared_ptr<log::Logger> logger, std::function<void()> fn);

// Tasks: the owner of a changing set of task threads, each run as Start runs
// it. A task that takes a stop token is asked to end by Stop (and by the
// destructor, which then joins every task). Threads that ended are joined
// when the next task starts, so a long-lived owner holds only running ones.
// A task must never wait for its own Tasks. Thread-safe.
class Tasks {
 public:
  explicit Tasks(std::shared_ptr<log::Logger> logger) : logger_(std::move(logger)) {}
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Go(std::function<void()> fn);
  void Go(std::function<void(std::stop_token)> fn);
  // Asks every task, and every task started later, to stop.
  void Stop();
  // Returns once every task started so far, and any started meanwhile, ended.
  void Wait();
  size_t Running() const;

 private:
  struct Task {
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };

  std::shared_ptr<log::Logger> logger_;
  mutable Mutex mu_;
  std::list<Task> tasks_ KVN_GUARDED_BY(mu_);
  bool stopped_ KVN_GUARDED_BY(mu_) = false;
};

}  // namespace korvane::panichandler
