// Copyright korvane authors.
#include "console/errors.h"

#include <backtrace.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "base/text.h"
#include "client/panichandler/panichandler.h"
#include "console/binary.h"
#include "console/blocks.h"
#include "console/startup.h"

namespace korvane::console {
namespace {

using panichandler::Demangle;

// An error made by NewError: its message and the stack captured at the call, with no cause.
class fundamental final : public ErrorBase {
 public:
  fundamental(std::string msg, StackTrace st) : msg_(std::move(msg)), stack_(std::move(st)) {}
  std::string Error() const override { return msg_; }
  const StackTrace* Stack() const override { return &stack_; }
  std::string TypeName() const override { return ""; }

 private:
  std::string msg_;
  StackTrace stack_;
};

// With an empty message the cause's text passes through unchanged; otherwise Wrap(e, "load") over
// "no file" reads "load: no file".
class withStack final : public ErrorBase {
 public:
  withStack(Err cause, std::string msg, StackTrace st)
      : cause_(std::move(cause)), msg_(std::move(msg)), stack_(std::move(st)) {}
  std::string Error() const override {
    return msg_.empty() ? cause_->Error() : msg_ + ": " + cause_->Error();
  }
  Err Cause() const override { return cause_; }
  const StackTrace* Stack() const override { return &stack_; }
  std::string TypeName() const override { return ""; }

 private:
  Err cause_;
  std::string msg_;
  StackTrace stack_;
};

// Carries no stack, so FormatErrorChain shows a trace for it only when an error below it has one.
class plainError final : public ErrorBase {
 public:
  explicit plainError(std::string msg) : msg_(std::move(msg)) {}
  std::string Error() const override { return msg_; }
  std::string TypeName() const override { return ""; }

 private:
  std::string msg_;
};

// The exception that Panic throws: the value and the stack of the throw.
struct panicked {
  std::string message;
  Err err;
  StackTrace stack;
};

// Returning 1 stops libbacktrace after the first answer; frames with no function name are passed
// over.
int onPcInfo(void* data, uintptr_t, const char* filename, int lineno, const char* function) {
  auto* fi = static_cast<FrameInfo*>(data);
  // Inlined calls give several answers, innermost first; the first is exact.
  if (!fi->function.empty() || function == nullptr) return 0;
  fi->function = Demangle(function);
  fi->file = filename ? filename : "";
  fi->line = lineno;
  return 1;
}

void onSyminfo(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = Demangle(symname);
}

// Lookup failures are ignored, which leaves the frame's fields empty.
void onError(void*, const char*, int) {}

// The nearest error below e, following Cause, that has a stack.
Err nextLink(const Err& e) {
  for (Err c = e->Cause(); c; c = c->Cause()) {
    if (c->Stack() != nullptr) return c;
  }
  return nullptr;
}

}  // namespace

std::string ErrorBase::TypeName() const {
  // "korvane::console::CommandNotFoundError" -> "korvane/console.CommandNotFoundError"
  std::string name = Demangle(typeid(*this).name());
  size_t last = name.rfind("::");
  if (last == std::string::npos) return name;
  return text::ReplaceAll(name.substr(0, last), "::", "/") + "." + name.substr(last + 2);
}

// libbacktrace, not glibc's backtrace(): the address sanitizer replaces the
// latter with a version that drops frames. The capture and its direct callers
// are never inlined, so that the number of frames to skip is the same in
// every build.
__attribute__((noinline)) StackTrace CaptureStack(int skip) {
  // skip + 1 also leaves out CaptureStack's own frame.
  struct Sink {
    StackTrace out;
  } sink;
  backtrace_simple(
      panichandler::BacktraceState(), skip + 1,
      [](void* data, uintptr_t pc) {
        auto* s = static_cast<Sink*>(data);
        // The unwinder gives the address inside the call; keep return addresses.
        s->out.push_back(pc + 1);
        // Returning 1 ends the unwind once 100 addresses are kept.
        return s->out.size() >= 100 ? 1 : 0;
      },
      onError, &sink);
  return sink.out;
}

FrameInfo LookupFrame(uintptr_t returnAddress) {
  FrameInfo fi;
  // Undoes the +1 from CaptureStack, so the lookup falls inside the call instruction.
  uintptr_t pc = returnAddress - 1;
  backtrace_pcinfo(panichandler::BacktraceState(), pc, onPcInfo, onError, &fi);
  // Debug info names a function without its namespaces; the symbol table has
  // the full name (of the outer function when the call was inlined).
  std::string full;
  backtrace_syminfo(panichandler::BacktraceState(), pc, onSyminfo, onError, &full);
  if (!full.empty()) fi.function = std::move(full);
  if (!fi.function.empty() && fi.file.empty()) fi.file = "??";
  return fi;
}

// Keeps the last 2 + (slashes in the function name) path parts: a function with no slash and
// "/src/repo/console/errors.cpp" give "console/errors.cpp"; a path with no more parts than that
// comes back whole.
std::string ShortenPath(std::string_view function, std::string_view file) {
  size_t keep = 2;
  for (char c : function) keep += c == '/';
  std::vector<std::string> parts = text::Split(file, "/");
  if (parts.size() <= keep) return std::string(file);
  std::vector<std::string> tail(parts.end() - static_cast<long>(keep), parts.end());
  return text::Join(tail, "/");
}

__attribute__((noinline)) Err NewError(std::string message) {
  // CaptureStack(1) skips NewError itself, so the trace starts at its caller.
  return std::make_shared<fundamental>(std::move(message), CaptureStack(1));
}
__attribute__((noinline)) Err Wrap(Err cause, std::string_view message) {
  // A null cause stays null, so wrapping a success is still a success.
  if (!cause) return nullptr;
  return std::make_shared<withStack>(std::move(cause), std::string(message), CaptureStack(1));
}
__attribute__((noinline)) Err WithStack(Err cause) {
  if (!cause) return nullptr;
  return std::make_shared<withStack>(std::move(cause), "", CaptureStack(1));
}
Err PlainError(std::string message) { return std::make_shared<plainError>(std::move(message)); }
// An ok status maps to no error; anything else becomes an error with no stack.
Err FromStatus(const Status& s) { return s.ok() ? nullptr : PlainError(s.message()); }

std::string multiError::Error() const {
  std::vector<std::string> texts;
  // Null entries print as "<nil>"; the texts are joined one per line.
  for (const Err& e : errors_) texts.push_back(e ? e->Error() : "<nil>");
  return text::Join(texts, "\n");
}
Err newMultiError(std::vector<Err> errors) {
  return std::make_shared<multiError>(std::move(errors));
}

std::string IncorrectUsageError::Error() const {
  return "Incorrect usage: " + (ParentError ? ParentError->Error() : std::string("<nil>"));
}

Err SkipErrorReporting(Err e) {
  if (!e) return nullptr;
  return std::make_shared<errorSkipped>(std::move(e));
}

__attribute__((noinline)) void Panic(std::string message) {
  throw panicked{std::move(message), nullptr, CaptureStack(1)};
}
__attribute__((noinline)) void Panic(Err e) {
  std::string msg = e ? e->Error() : "<nil>";
  throw panicked{std::move(msg), std::move(e), CaptureStack(1)};
}

// An error that already has a stack is returned as it is; a Panic keeps the stack of its throw;
// any other exception gets only its description, and the stack is taken here.
__attribute__((noinline)) Err WrapPanic(std::exception_ptr value) {
  std::string msg;
  Err cause;
  StackTrace stack;
  try {
    std::rethrow_exception(value);
  } catch (const panicked& p) {
    if (p.err && p.err->Stack() != nullptr) return p.err;
    msg = p.message;
    cause = p.err;
    stack = p.stack;
  } catch (const Err& e) {
    if (e && e->Stack() != nullptr) return e;
    msg = e ? e->Error() : "<nil>";
    cause = e;
  } catch (...) {
    msg = panichandler::DescribeException(std::current_exception());
  }
  // Without a stack from the throw site, the stack starts at our caller.
  if (stack.empty()) stack = CaptureStack(1);
  return std::make_shared<WrappedPanic>(std::move(msg), std::move(cause), std::move(stack));
}

// No error gives 0; otherwise the error's own exit code, then the first one found among its direct
// sub-errors, and 1 when none has one.
int handleExitCode(const Err& e) {
  if (!e) return 0;
  if (auto code = e->ExitCode()) return *code;
  if (const auto* errs = e->Errors()) {
    for (const Err& x : *errs) {
      if (!x) continue;
      if (auto code = x->ExitCode()) return *code;
    }
  }
  return 1;
}

// One function shared by the process, kept so that callers can replace the exit.
std::function<void(int)>& ExitFunc() {
  static std::function<void(int)> fn = [](int code) { std::exit(code); };
  return fn;
}

void HandleExitCoder(const Err& e) {
  if (!e) return;
  HandleError(e);
  ExitFunc()(handleExitCode(e));
}

bool IsVerbose() { return GetLogLevel() > 1; }

void formatErrorMsg(std::string& buf, std::string_view text) {
  buf += FormatBlockMessage("error", text);
}

void HandleError(const Err& in) {
  if (!in) return;
  Err e = in;
  std::string reportID;
  // A reported error prints as the error it holds (and splits the same way).
  if (const auto* r = dynamic_cast<const sentryReportedError*>(e.get())) {
    reportID = r->ID;
    e = r->Reported();
  }
  if (const auto* errs = e->Errors()) {
    for (const Err& x : *errs) HandleError(x);
    if (!reportID.empty()) (void)StdErrOutput()->Write("Error reported as #" + reportID + "\n");
    return;
  }
  std::string msg = e->Error();
  // An error with an empty message prints nothing.
  if (msg.empty()) return;
  bool dev = IsDevelopmentRun();
  if (IsVerbose() && dev) msg = "[" + e->TypeName() + "]\n" + msg;
  std::string buf;
  formatErrorMsg(buf, msg);
  if (!reportID.empty()) buf += "Error reported as #" + reportID + "\n";
  if (IsVerbose()) {
    std::string trace;
    // Paths are shortened only outside a development run, where the type name is not shown either.
    if (FormatErrorChain(trace, e, !dev)) buf += "\n<comment>Error trace:</>\n" + trace;
  }
  (void)StdErrOutput()->Write(buf);
}

bool FormatErrorChain(std::string& buf, const Err& e, bool shortenPaths) {
  if (!e) return false;
  Err next = nextLink(e);
  const StackTrace* frames = e->Stack();
  // An error without a stack of its own borrows the next linked error's stack, and the chain then
  // goes on from below that one.
  if (frames == nullptr) {
    if (!next) return false;
    frames = next->Stack();
    next = next->Cause();
  }
  std::string msg = e->Error();
  if (next) {
    std::string tail = ": " + next->Error();
    // The next link's text is cut from the end of this message so it is not printed twice: "load:
    // open: no file" over "open: no file" prints "load".
    if (text::HasSuffix(msg, tail)) msg.resize(msg.size() - tail.size());
  }
  formatErrorMsg(buf, msg);
  for (uintptr_t pc : *frames) {
    buf += "\n";
    FrameInfo fi = LookupFrame(pc);
    // A frame that could not be resolved prints as "unknown" with no file line.
    if (fi.function.empty()) {
      buf += "unknown";
      continue;
    }
    std::string file = shortenPaths ? ShortenPath(fi.function, fi.file) : fi.file;
    buf += fi.function + "\n\t<info>" + file + ":" + std::to_string(fi.line) + "</>";
  }
  buf += "\n";
  if (next) {
    buf += "\nPrevious error:\n";
    FormatErrorChain(buf, next, shortenPaths);
  }
  return true;
}

}  // namespace korvane::console
