// Copyright korvane authors.
//
// The breadcrumb log handler of the error-reporting code, and the switch that
// removes it. The console start-up pushes one SentryLogHandler on every logger;
// both programs call DisableSentry first thing in main, so that afterwards the
// default logger holds only the console log handler and no record (secrets
// included) is kept in memory. The handler is thread-safe; SentryHandler and
// DisableSentry belong to start-up (no other thread may log meanwhile).
#pragma once

#include <memory>
#include <vector>

#include "base/mutex.h"
#include "log/handler.h"

namespace korvane::console {

class SentryLogHandler final : public log::HandlerInterface {
 public:
  SentryLogHandler();

  void Close() override {}
  std::shared_ptr<log::Formatter> GetFormatter() const override { return base_.GetFormatter(); }
  log::Severity GetSeverity() const override { return base_.GetSeverity(); }
  // The newest records kept; older ones are dropped.
  static constexpr size_t kMaxBreadcrumbs = 100;

  // Keeps a prepared copy of the record.
  void Handle(log::Record record) override;
  Status PopProcessor() override { return base_.PopProcessor(); }
  void PushProcessor(std::shared_ptr<log::Processor> p) override {
    base_.PushProcessor(std::move(p));
  }
  bool Accepts(log::Severity level) const override { return base_.Accepts(level); }
  void SetFormatter(std::shared_ptr<log::Formatter> f) override {
    base_.SetFormatter(std::move(f));
  }
  void SetSeverity(log::Severity level) override { base_.SetSeverity(level); }

  std::vector<log::Record> Records() const;

 private:
  log::Handler base_;
  mutable Mutex mu_;
  std::vector<log::Record> records_ KVN_GUARDED_BY(mu_);
};

// The breadcrumb handler made at start-up; null once DisableSentry has run.
std::shared_ptr<SentryLogHandler> SentryHandler();
void SetSentryHandler(std::shared_ptr<SentryLogHandler> h);
// Removes the breadcrumb handler from every logger and the package list.
void DisableSentry();

}  // namespace korvane::console
