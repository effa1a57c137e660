// Copyright korvane authors.
//
// Logger: a named channel that turns one call into a Record and hands it to its
// stack of handlers (most recently pushed first). Any thread may log at any
// time; dispatch holds the logger's read lock, stack changes its write lock.
// The lock is not re-entrant: never log from inside a handler or formatter.
//
// The plain forms (Debug, Info, ...) follow the print rule of base/print.h, the
// "ln" forms the line rule, the "f" forms take a {fmt} format string. They build
// their text before any level test; DebugFn, TraceFn and TraceLn test first and
// build nothing when no handler takes the level.
#pragma once

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/print.h"
#include "log/handler.h"
#include "log/record.h"

namespace korvane::log {

class Logger {
 public:
  explicit Logger(std::string name) : Name(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string Name;

  void PushHandler(std::shared_ptr<HandlerInterface> h);
  // Removes the front handler; on an empty stack returns "Handlers stack is empty".
  Status PopHandler();
  void PushProcessor(std::shared_ptr<Processor> p);
  Status PopProcessor();
  // Removes the first occurrence of h (package-wide PopHandler).
  void RemoveHandler(const HandlerInterface* h);
  // A snapshot of the stack, front first.
  std::deque<std::shared_ptr<HandlerInterface>> Handlers() const;

  // True when some handler takes the level.
  bool Accepts(Severity level) const;

  void AddRecord(Severity level, std::string message,
                 std::shared_ptr<const Value> context = nullptr);
  void AddTrace(std::string m, std::shared_ptr<const Value> c = nullptr) {
    AddRecord(Severity::kTrace, std::move(m), std::move(c));
  }
  void AddDebug(std::string m, std::shared_ptr<const Value> c = nullptr) {
    AddRecord(Severity::kDebug, std::move(m), std::move(c));
  }
  void AddInfo(std::string m, std::shared_ptr<const Value> c = nullptr) {
    AddRecord(Severity::kInfo, std::move(m), std::move(c));
  }
  void AddNotice(std::string m, std::shared_ptr<const Value> c = nullptr) {
    AddRecord(Severity::kNotice, std::move(m), std::move(c));
  }
  void AddWarning(std::string m, std::shared_ptr<const Value> c = nullptr) {
    AddRecord(Severity::kWarning, std::move(m), std::move(c));
  }
  void AddError(std::string m, std::shared_ptr<const Value> c = nullptr) {
    AddRecord(Severity::kError, std::move(m), std::move(c));
  }
  void AddCritical(std::string m, std::shared_ptr<const Value> c = nullptr) {
    AddRecord(Severity::kCritical, std::move(m), std::move(c));
  }
  void AddAlert(std::string m, std::shared_ptr<const Value> c = nullptr) {
    AddRecord(Severity::kAlert, std::move(m), std::move(c));
  }
  void AddEmergency(std::string m, std::shared_ptr<const Value> c = nullptr) {
    AddRecord(Severity::kEmergency, std::move(m), std::move(c));
  }

#define KVN_LOG_LEVEL_FORMS(Name, Level)                     \
  template <typename... A>                                   \
  void Name(const A&... a) {                                 \
    AddRecord(Level, text::Sprint(a...));                    \
  }                                                          \
  template <typename... A>                                   \
  void Name##f(fmt::format_string<A...> f, A&&... a) {       \
    AddRecord(Level, fmt::format(f, std::forward<A>(a)...)); \
  }                                                          \
  template <typename... A>                                   \
  void Name##ln(const A&... a) {                             \
    AddRecord(Level, text::Sprintln(a...));                  \
  }
  KVN_LOG_LEVEL_FORMS(Debug, Severity::kDebug)
  KVN_LOG_LEVEL_FORMS(Info, Severity::kInfo)
  KVN_LOG_LEVEL_FORMS(Notice, Severity::kNotice)
  KVN_LOG_LEVEL_FORMS(Warning, Severity::kWarning)
  KVN_LOG_LEVEL_FORMS(Error, Severity::kError)
  KVN_LOG_LEVEL_FORMS(Critical, Severity::kCritical)
  KVN_LOG_LEVEL_FORMS(Alert, Severity::kAlert)
  KVN_LOG_LEVEL_FORMS(Emergency, Severity::kEmergency)
#undef KVN_LOG_LEVEL_FORMS

  // Calls cb (returning the message text) only when a handler takes DEBUG.
  template <typename F>
  void DebugFn(F&& cb) {
    if (Accepts(Severity::kDebug)) AddRecord(Severity::kDebug, std::string(cb()));
  }
  template <typename F>
  void TraceFn(F&& cb) {
    if (Accepts(Severity::kTrace)) AddRecord(Severity::kTrace, std::string(cb()));
  }
  template <typename... A>
  void TraceLn(const A&... a) {
    if (Accepts(Severity::kTrace)) AddRecord(Severity::kTrace, text::Sprintln(a...));
  }

 private:
  mutable SharedMutex mu_;
  std::deque<std::shared_ptr<HandlerInterface>> handlers_ KVN_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Processor>> processors_ KVN_GUARDED_BY(mu_);
};

// A logger whose stack starts with the package handler list; kept in the
// registry for the life of the process.
std::shared_ptr<Logger> NewLogger(std::string name);

// Pushes h on every registered logger, then appends it to the package list.
// Start-up only: the registry has no lock of its own.
void PushHandler(std::shared_ptr<HandlerInterface> h);
// Removes the first occurrence of h from every logger and from the package list.
void PopHandler(const std::shared_ptr<HandlerInterface>& h);

}  // namespace korvane::log
