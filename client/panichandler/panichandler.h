// Copyright korvane authors.
//
// Panic logging for tasks. A task failure (a thrown exception) escaping a task
// body run by RunAndLogPanic is logged at EMERGENCY as "Unexpected panic: <what>"
// with a stack trace as context, then re-thrown unchanged; escaping a thread,
// that ends the process. Throw Panic to capture the stack where the failure
// happens; for other exceptions the stack of the catch site is logged.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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

// Starts fn on a detached thread under RunAndLogPanic. A failure that escapes
// is logged, then ends the process (exit status 2).
void Go(std::shared_ptr<log::Logger> logger, std::function<void()> fn);
// Starts fn on a joinable thread under RunAndLogPanic.
std::thread Start(std::shared_ptr<log::Logger> logger, std::function<void()> fn);

}  // namespace korvane::panichandler
