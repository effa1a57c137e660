// Copyright korvane authors.

#include "console/sentry_log_handler.h"

#include "log/logger.h"

namespace korvane::console {
namespace {

Mutex gMu;
std::shared_ptr<SentryLogHandler> gHandler KVN_GUARDED_BY(gMu);

}  // namespace

// With the base handler at debug severity, Accepts lets records down to debug through. The reserve
// of 16 only spares the first few reallocations; the vector still grows up to kMaxBreadcrumbs.
SentryLogHandler::SentryLogHandler() : base_(log::Severity::kDebug) { records_.reserve(16); }

void SentryLogHandler::Handle(log::Record record) {
  // Prepare runs on the record before mu_ is taken, so the base handler's work happens outside the
  // lock.
  base_.Prepare(&record);
  MutexLock l(mu_);
  // Once 100 records are stored, the front (oldest) one is erased before each append. The vector
  // then holds the newest 100 in arrival order.
  if (records_.size() >= kMaxBreadcrumbs) records_.erase(records_.begin());
  records_.push_back(std::move(record));
}

std::vector<log::Record> SentryLogHandler::Records() const {
  MutexLock l(mu_);
  // Returns a copy made under the lock.
  return records_;
}

std::shared_ptr<SentryLogHandler> SentryHandler() {
  MutexLock l(gMu);
  return gHandler;
}

void SetSentryHandler(std::shared_ptr<SentryLogHandler> h) {
  MutexLock l(gMu);
  gHandler = std::move(h);
}

void DisableSentry() {
  std::shared_ptr<SentryLogHandler> h;
  {
    MutexLock l(gMu);
    // The global is swapped out under gMu, and PopHandler runs only after the lock is released. A
    // second call finds gHandler null and does nothing.
    h.swap(gHandler);
  }
  if (h) log::PopHandler(std::static_pointer_cast<log::HandlerInterface>(h));
}

}  // namespace korvane::console
