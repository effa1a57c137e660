// Copyright korvane authors.
#include "log/logger.h"

#include <algorithm>
#include <vector>

namespace korvane::log {
namespace {

// Start-up state: written only before other threads exist (see PushHandler).
struct Package {
  // Every logger made by NewLogger. It is held for the life of the process so that the
  // package-wide PushHandler and PopHandler can reach loggers made earlier.
  std::vector<std::shared_ptr<Logger>> registry;
  // The package handler list, oldest first. NewLogger copies it into each new logger's stack.
  std::vector<std::shared_ptr<HandlerInterface>> handlers;
};

Package& pkg() {
  // The Package is created on the first call and never deleted, so the package state stays usable
  // during static destruction.
  static Package* p = new Package();
  return *p;
}

}  // namespace

// The newest handler goes to the front, so the dispatch loops in AddRecord and Accepts visit it
// first.
void Logger::PushHandler(std::shared_ptr<HandlerInterface> h) {
  WriterLock lock(mu_);
  handlers_.push_front(std::move(h));
}

Status Logger::PopHandler() {
  WriterLock lock(mu_);
  if (handlers_.empty()) return ::korvane::Error("Handlers stack is empty");
  handlers_.pop_front();
  return Status::OK();
}

void Logger::PushProcessor(std::shared_ptr<Processor> p) {
  WriterLock lock(mu_);
  processors_.push_front(std::move(p));
}

Status Logger::PopProcessor() {
  WriterLock lock(mu_);
  if (processors_.empty()) return ::korvane::Error("Processors stack is empty");
  processors_.pop_front();
  return Status::OK();
}

// Handlers are matched by raw pointer. Only the first matching entry is erased, so a handler
// pushed twice keeps one entry. A handler that is not on the stack leaves the stack unchanged.
void Logger::RemoveHandler(const HandlerInterface* h) {
  WriterLock lock(mu_);
  auto it =
      std::find_if(handlers_.begin(), handlers_.end(), [h](const auto& x) { return x.get() == h; });
  if (it != handlers_.end()) handlers_.erase(it);
}

// The deque is copied under the read lock, so the caller can iterate its copy while other threads
// push or pop.
std::deque<std::shared_ptr<HandlerInterface>> Logger::Handlers() const {
  ReaderLock lock(mu_);
  return handlers_;
}

bool Logger::Accepts(Severity level) const {
  ReaderLock lock(mu_);
  for (const auto& h : handlers_) {
    if (h->Accepts(level)) return true;
  }
  return false;
}

// The whole call holds the read lock. If no handler takes the level, it returns before any Record,
// timestamp or Extra map is built.
void Logger::AddRecord(Severity level, std::string message, std::shared_ptr<const Value> context) {
  ReaderLock lock(mu_);
  bool taken = false;
  for (const auto& h : handlers_) {
    if (h->Accepts(level)) {
      taken = true;
      break;
    }
  }
  if (!taken) return;

  Record record;
  record.Message = std::move(message);
  record.Level = level;
  // LevelName gives "" outside 0-8. Level still keeps the raw value, so a level of -1 reaches
  // handlers with an empty name.
  record.LevelName = LevelName(level);
  record.Channel = Name;
  record.Time = std::chrono::system_clock::now();
  record.Context = std::move(context);
  // Each record gets one fresh map. Handle takes the Record by value, but every copy points at
  // this same map, so processors run by an earlier handler add entries that later handlers see.
  record.Extra = std::make_shared<ExtraMap>();
  // The logger's own processors run once, in stack order, before any handler sees the record.
  for (const auto& p : processors_) p->Process(&record);
  for (const auto& h : handlers_) {
    if (h->Accepts(level)) h->Handle(record);
  }
}

std::shared_ptr<Logger> NewLogger(std::string name) {
  auto logger = std::make_shared<Logger>(std::move(name));
  // The new stack holds the package list in its own order (oldest in front).
  const auto& list = pkg().handlers;
  // For example, the package list [A, B] pushes B and then A to the front, which leaves the stack
  // as A, B.
  for (auto it = list.rbegin(); it != list.rend(); ++it) logger->PushHandler(*it);
  pkg().registry.push_back(logger);
  return logger;
}

void PushHandler(std::shared_ptr<HandlerInterface> h) {
  // Loggers that already exist get h at the front of their stacks. New loggers get it behind the
  // older package handlers, because it is appended at the back of the list.
  for (const auto& l : pkg().registry) l->PushHandler(h);
  pkg().handlers.push_back(std::move(h));
}

void PopHandler(const std::shared_ptr<HandlerInterface>& h) {
  // A logger that does not hold h is left as it is. A logger that holds h twice loses one entry.
  for (const auto& l : pkg().registry) l->RemoveHandler(h.get());
  auto& list = pkg().handlers;
  // shared_ptr equality compares the stored pointer, so this matches the same object that
  // RemoveHandler matched above.
  auto it = std::find(list.begin(), list.end(), h);
  if (it != list.end()) list.erase(it);
}

}  // namespace korvane::log
