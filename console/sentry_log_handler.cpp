// Copyright korvane authors.

#include "console/sentry_log_handler.h"

#include "log/logger.h"

namespace korvane::console {
namespace {

std::mutex gMu;
std::shared_ptr<SentryLogHandler> gHandler;  // guarded by gMu

}  // namespace

SentryLogHandler::SentryLogHandler() : base_(log::Severity::kDebug) { records_.reserve(16); }

void SentryLogHandler::Handle(log::Record record) {
  base_.Prepare(&record);
  std::lock_guard<std::mutex> l(mu_);
  if (records_.size() >= kMaxBreadcrumbs) records_.erase(records_.begin());
  records_.push_back(std::move(record));
}

std::vector<log::Record> SentryLogHandler::Records() const {
  std::lock_guard<std::mutex> l(mu_);
  return records_;
}

std::shared_ptr<SentryLogHandler> SentryHandler() {
  std::lock_guard<std::mutex> l(gMu);
  return gHandler;
}

void SetSentryHandler(std::shared_ptr<SentryLogHandler> h) {
  std::lock_guard<std::mutex> l(gMu);
  gHandler = std::move(h);
}

void DisableSentry() {
  std::shared_ptr<SentryLogHandler> h;
  {
    std::lock_guard<std::mutex> l(gMu);
    h.swap(gHandler);
  }
  if (h) log::PopHandler(std::static_pointer_cast<log::HandlerInterface>(h));
}

}  // namespace korvane::console
