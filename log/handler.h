// Copyright korvane authors.
//
// Handlers: a handler filters records by severity, runs its processors, formats
// the record and writes it to its sink. Handler is the shared base (level,
// formatter, processors); writeCloserHandler writes to a io::WriteCloser. A handler
// may be called by several threads at once (loggers dispatch under a read
// lock); its level and formatter may be changed while it runs.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/status.h"
#include "log/record.h"

namespace korvane::log {

class HandlerInterface {
 public:
  virtual ~HandlerInterface() = default;
  virtual void Close() = 0;
  virtual std::shared_ptr<Formatter> GetFormatter() const = 0;
  virtual Severity GetSeverity() const = 0;
  virtual void Handle(Record record) = 0;
  // Popping an empty stack leaves it empty and returns "Processors stack is empty".
  virtual Status PopProcessor() = 0;
  virtual void PushProcessor(std::shared_ptr<Processor> p) = 0;
  virtual bool Accepts(Severity level) const = 0;
  virtual void SetFormatter(std::shared_ptr<Formatter> f) = 0;
  virtual void SetSeverity(Severity level) = 0;
};

class RemappableHandler {
 public:
  virtual ~RemappableHandler() = default;
  // Puts wc in place of the current sink, then closes the old one and returns
  // that close's error.
  virtual Status Remap(std::unique_ptr<io::WriteCloser> wc) = 0;
};

// The longest line a handler writes, by the record's level: the final newline
// and the mark of a cut included. A log line that quotes a peer's value would
// otherwise be as long as the value, whatever the site that wrote it: the
// sites cut the values they quote (text::CutValue), and this bound holds for
// the sites that do not. A failure that ends the process writes its stack.
inline constexpr size_t kLineBoundFailure = 16 * 1024;  // EMERGENCY, ALERT, CRITICAL
inline constexpr size_t kLineBound = 1024;              // ERROR, WARNING, NOTICE, INFO
inline constexpr size_t kLineBoundDetail = 4 * 1024;    // DEBUG, TRACE
size_t LineBound(Severity level);

// line within max bytes: past them, its first bytes (never part of a UTF-8
// character), "…(N bytes)" with N the whole line's length, and its final
// newline if it has one: "abc…(1000157 bytes)\n". A line within max is
// returned as it is.
std::string CutLine(std::string line, size_t max);

// The shared base of handlers.
class Handler {
 public:
  explicit Handler(Severity level) : level_(static_cast<int>(level)) {}

  bool Accepts(Severity level) const {
    return level_.load(std::memory_order_relaxed) >= static_cast<int>(level);
  }
  Severity GetSeverity() const {
    return static_cast<Severity>(level_.load(std::memory_order_relaxed));
  }
  void SetSeverity(Severity level) {
    level_.store(static_cast<int>(level), std::memory_order_relaxed);
  }
  std::shared_ptr<Formatter> GetFormatter() const;
  void SetFormatter(std::shared_ptr<Formatter> f);
  void PushProcessor(std::shared_ptr<Processor> p);
  Status PopProcessor();
  // Runs the processors, front of the stack first.
  void Process(Record* record);
  // Process, install the default LineFormatter when there is none, Format,
  // then cut the line at LineBound of its level (unless SetLineCut(false)).
  void Prepare(Record* record);
  // Whether lines are cut at LineBound: on unless the program's own messages
  // to its user go through this handler.
  void SetLineCut(bool on) { cut_.store(on, std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
  std::atomic<bool> cut_{true};
  mutable SharedMutex mu_;
  std::shared_ptr<Formatter> formatter_ KVN_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Processor>> processors_ KVN_GUARDED_BY(mu_);
};

class writeCloserHandler final : public HandlerInterface, public RemappableHandler {
 public:
  writeCloserHandler(std::unique_ptr<io::WriteCloser> wc, Severity level);

  void Close() override;
  std::shared_ptr<Formatter> GetFormatter() const override { return base_.GetFormatter(); }
  Severity GetSeverity() const override { return base_.GetSeverity(); }
  void Handle(Record record) override;
  Status PopProcessor() override { return base_.PopProcessor(); }
  void PushProcessor(std::shared_ptr<Processor> p) override { base_.PushProcessor(std::move(p)); }
  bool Accepts(Severity level) const override { return base_.Accepts(level); }
  void SetFormatter(std::shared_ptr<Formatter> f) override { base_.SetFormatter(std::move(f)); }
  void SetSeverity(Severity level) override { base_.SetSeverity(level); }
  Status Remap(std::unique_ptr<io::WriteCloser> wc) override;
  void SetLineCut(bool on) { base_.SetLineCut(on); }

  Handler& base() { return base_; }

 private:
  Handler base_;
  Mutex wc_mu_;  // Remap may run while records are written
  std::unique_ptr<io::WriteCloser> wc_ KVN_GUARDED_BY(wc_mu_);
};

std::shared_ptr<writeCloserHandler> NewWriteCloserHandler(std::unique_ptr<io::WriteCloser> wc,
                                                          Severity level);
// Writes to the process's standard error descriptor directly (no markup).
std::shared_ptr<writeCloserHandler> NewStderrHandler(Severity level);

// A sink over a file descriptor (an io::File); owned descriptors are closed by
// Close, and descriptors 0-2 never are.
std::unique_ptr<io::WriteCloser> NewFdWriteCloser(int fd, bool owned);
// A sink that appends to a string (an io::StringWriter; tests, benchmarks). The
// string must outlive it.
std::unique_ptr<io::WriteCloser> NewStringWriteCloser(std::string* out);

// Wraps a function as a Processor.
std::shared_ptr<Processor> NewProcessor(std::function<void(Record*)> fn);

}  // namespace korvane::log
