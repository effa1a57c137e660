// Copyright korvane authors.
#include "client/panichandler/panichandler.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "base/thread.h"

namespace korvane::panichandler {

// Created once, on the first call, as a function-local static; threaded=1 lets every thread's
// StackTrace share it.
backtrace_state* BacktraceState() {
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return s;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A non-zero status, such as a name that is not mangled, returns the input unchanged; the buffer
  // that __cxa_demangle allocates is freed after it is copied.
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

namespace {

struct Collector {
  std::string out;
  int skip;
  int frames = 0;
};

int onFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* c = static_cast<Collector*>(data);
  if (c->skip > 0) {
    --c->skip;
    return 0;
  }
  // Frames with neither a function nor a file are left out and do not count toward the cap.
  if (function == nullptr && filename == nullptr) return 0;
  char addr[32];
  std::snprintf(addr, sizeof addr, "0x%lx", static_cast<unsigned long>(pc));
  c->out += "\n";
  c->out += function != nullptr ? Demangle(function) : "??";
  c->out += "\n\t";
  c->out += filename ? filename : addr;
  if (filename) {
    c->out += ':';
    c->out += std::to_string(lineno);
  }
  // A non-zero return stops backtrace_full, so at most 64 frames are written.
  return ++c->frames >= 64 ? 1 : 0;
}

void onError(void*, const char*, int) {}

}  // namespace

std::string StackTrace(int skip) {
  // The extra 1 drops StackTrace's own frame, so skip 0 starts at its caller; Panic passes 1 to
  // drop its constructor.
  Collector c{std::string(), skip + 1};
  backtrace_full(BacktraceState(), 0, onFrame, onError, &c);
  return c.out;
}

std::string DescribeException(std::exception_ptr value) {
  try {
    // Rethrowing lets the catch clauses sort the value by type, in order, so a Panic is caught as
    // a std::exception and gives its what().
    std::rethrow_exception(value);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Status& s) {
    return s.message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    // Any other type is named by its demangled type name: a thrown 7 gives "int".
    std::type_info* t = abi::__cxa_current_exception_type();
    return t ? Demangle(t->name()) : "unknown exception";
  }
}

void RunAndLogPanic(log::Logger* logger, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    std::exception_ptr ep = std::current_exception();
    std::string stack;
    // The value is rethrown only to learn whether it is a Panic, which carries the stack of its
    // throw site; any other value gets the stack of this handler.
    try {
      std::rethrow_exception(ep);
    } catch (const Panic& p) {
      stack = p.stack();
    } catch (...) {
      stack = StackTrace();
    }
    if (logger != nullptr) {
      logger->AddEmergency("Unexpected panic: " + DescribeException(ep),
                           std::make_shared<const log::Value>(log::Value::String(stack)));
    }
    throw;
  }
}

namespace {

// A failure escaping a task ends the process with status 2 once it is logged.
void runGuarded(const std::shared_ptr<log::Logger>& logger, const std::function<void()>& fn) {
  try {
    RunAndLogPanic(logger.get(), fn);
  } catch (...) {
    // _Exit ends the process at once, without atexit handlers or static destructors.
    std::_Exit(2);
  }
}

}  // namespace

std::thread Start(std::shared_ptr<log::Logger> logger, std::function<void()> fn) {
  return StartThread([logger = std::move(logger), fn = std::move(fn)] { runGuarded(logger, fn); });
}

Tasks::~Tasks() {
  Stop();
  Wait();
}

void Tasks::Go(std::function<void()> fn) {
  Go([fn = std::move(fn)](std::stop_token) { fn(); });
}

void Tasks::Go(std::function<void(std::stop_token)> fn) {
  std::list<Task> ended;
  {
    MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      // Finished tasks are moved out under the lock and joined only when ended is cleared after
      // it.
      if (it->done) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    // A std::list keeps t at one address while other entries are added or spliced out, so the
    // thread may hold &t.
    Task& t = tasks_.emplace_back();
    // The task marks itself done under mu_, which is held until its thread is
    // stored: it can never touch a half-made entry.
    t.thread = StartThread<std::jthread>([this, &t, fn = std::move(fn)](std::stop_token stop) {
      runGuarded(logger_, [&] { fn(stop); });
      MutexLock done(mu_);
      t.done = true;
    });
    // A task started after Stop is asked to stop at once.
    if (stopped_) t.thread.request_stop();
  }
  // Joined outside the lock: an ended task may still be leaving mu_.
  ended.clear();
}

void Tasks::Stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  for (auto& t : tasks_) t.thread.request_stop();
}

void Tasks::Wait() {
  for (;;) {
    std::list<Task> one;
    {
      MutexLock lock(mu_);
      if (tasks_.empty()) return;
      // Tasks are taken out one at a time and joined without the lock, so Go can still add tasks,
      // and the loop ends only when the list is empty.
      one.splice(one.end(), tasks_, tasks_.begin());
    }
    one.front().thread.join();
  }
}

size_t Tasks::Running() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

}  // namespace korvane::panichandler
