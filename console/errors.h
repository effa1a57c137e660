// Copyright korvane authors.
//
// Errors of the command-line framework and where a run's failure ends: the
// error is printed on StdErrOutput as a red block (with a trace of the chain
// and the stack of each link when the verbosity is raised), and the process
// ends through ExitFunc with the code the error carries.
//
// An error is an immutable ErrorBase held by Err (a shared pointer; null means
// no error). The optional behaviours the framework looks for (exit code,
// several errors in one, cause, stack, severity, keep out of reports) are
// virtual members whose defaults say "not offered". NewError/Wrap/WithStack
// are the error-with-stack facility: they record the return addresses of the
// creating thread. All functions are thread-compatible; HandleError writes
// through the process-wide console, whose formatter lock keeps a block whole.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvane::console {

// Return addresses, innermost first.
using StackTrace = std::vector<uintptr_t>;

class ErrorBase;
using Err = std::shared_ptr<const ErrorBase>;

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Error() const = 0;
  // The process exit code for this error (an exit coder), or none.
  virtual std::optional<int> ExitCode() const { return std::nullopt; }
  // Several errors in one, or null for a single error.
  virtual const std::vector<Err>* Errors() const { return nullptr; }
  // The error below this one in its chain, or null.
  virtual Err Cause() const { return nullptr; }
  // The stack where the error was made, or null.
  virtual const StackTrace* Stack() const { return nullptr; }
  // A log severity for reports, or none.
  virtual std::optional<int> GetSeverity() const { return std::nullopt; }
  virtual bool IsSkippedForReporting() const { return false; }
  // The name of the error's type in reports ("" for the plain kinds), and in
  // development runs before the printed text.
  virtual std::string TypeName() const;
};

// The error-with-stack facility.
Err NewError(std::string message);              // message and the caller's stack
Err Wrap(Err cause, std::string_view message);  // "message: cause", a new stack
Err WithStack(Err cause);                       // the cause's text, a new stack
// A plain error without stack (from a failed Status, or a message).
Err PlainError(std::string message);
Err FromStatus(const Status& s);  // null for OK

// Error kinds.
class multiError final : public ErrorBase {
 public:
  explicit multiError(std::vector<Err> errors) : errors_(std::move(errors)) {}
  std::string Error() const override;  // the texts joined by "\n"
  const std::vector<Err>* Errors() const override { return &errors_; }

 private:
  std::vector<Err> errors_;
};
Err newMultiError(std::vector<Err> errors);

class IncorrectUsageError final : public ErrorBase {
 public:
  explicit IncorrectUsageError(Err parent) : ParentError(std::move(parent)) {}
  std::string Error() const override;  // "Incorrect usage: %s"
  Err Cause() const override { return ParentError; }
  bool IsSkippedForReporting() const override { return true; }
  const Err ParentError;
};

class errorSkipped final : public ErrorBase {
 public:
  explicit errorSkipped(Err e) : err_(std::move(e)) {}
  std::string Error() const override { return err_->Error(); }
  Err Cause() const override { return err_; }
  bool IsSkippedForReporting() const override { return true; }

 private:
  Err err_;
};
Err SkipErrorReporting(Err e);

// An error with an exit code (and, optionally, a severity).
class ExitError final : public ErrorBase {
 public:
  ExitError(std::string message, int code, std::optional<int> severity = std::nullopt)
      : message_(std::move(message)), code_(code), severity_(severity) {}
  std::string Error() const override { return message_; }
  std::optional<int> ExitCode() const override { return code_; }
  std::optional<int> GetSeverity() const override { return severity_; }

 private:
  std::string message_;
  int code_;
  std::optional<int> severity_;
};

// A failure that unwound out of a run (a thrown exception), as an error.
class WrappedPanic final : public ErrorBase {
 public:
  WrappedPanic(std::string msg, Err cause, StackTrace stack)
      : msg_(std::move(msg)), cause_(std::move(cause)), stack_(std::move(stack)) {}
  std::string Error() const override { return "panic: " + msg_; }
  Err Cause() const override { return cause_; }
  const StackTrace* Stack() const override { return &stack_; }
  std::string TypeName() const override { return ""; }

 private:
  std::string msg_;
  Err cause_;  // when the thrown value was an error
  StackTrace stack_;
};

// An error whose report reached the server under an event id. It forwards the
// exit code and the split of the error it holds, so that reporting never
// changes how an error prints or ends the process.
class sentryReportedError final : public ErrorBase {
 public:
  sentryReportedError(Err e, std::string id) : err_(std::move(e)), ID(std::move(id)) {}
  std::string Error() const override { return err_->Error(); }
  std::optional<int> ExitCode() const override { return err_->ExitCode(); }
  const std::vector<Err>* Errors() const override { return err_->Errors(); }
  const Err& Reported() const { return err_; }

 private:
  Err err_;

 public:
  const std::string ID;
};

// Throws a value that carries the stack of the throw site; WrapPanic keeps it.
[[noreturn]] void Panic(std::string message);
[[noreturn]] void Panic(Err e);

// The error of a thrown value: an error with a stack as it is; anything else a
// WrappedPanic with the value's text and the stack of the throw (for Panic)
// or of the catch.
Err WrapPanic(std::exception_ptr value);

// The exit code of an error: its own; for several errors the first that has
// one; else 1.
int handleExitCode(const Err& e);

// Replaceable; ends the process by default. Tests replace it.
std::function<void(int)>& ExitFunc();

// Prints the error, then calls ExitFunc with its code (nothing for no error).
void HandleExitCoder(const Err& e);
// Prints the error without ending the process.
void HandleError(const Err& e);
bool IsVerbose();
void formatErrorMsg(std::string& buf, std::string_view text);
// Appends the trace of the chain; false (nothing appended) when no error of
// the chain has a stack.
bool FormatErrorChain(std::string& buf, const Err& e, bool shortenPaths);

// The function, file and line of a return address (the address minus one is
// looked up); empty function when unknown.
struct FrameInfo {
  std::string function;
  std::string file;
  int line = 0;
};
FrameInfo LookupFrame(uintptr_t returnAddress);
StackTrace CaptureStack(int skip = 0);
// The last elements of a path: as many as the function's name holds slashes,
// plus two (so "console/errors.cpp" for a C++ function).
std::string ShortenPath(std::string_view function, std::string_view file);

}  // namespace korvane::console
