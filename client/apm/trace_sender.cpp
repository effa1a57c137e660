// Copyright korvane authors.
#include "client/apm/trace_sender.h"

namespace korvane::apm {

// The upload workers follow in the next change; until then nothing starts.
TraceSender::~TraceSender() = default;
void TraceSender::Init(std::shared_ptr<APM> apm, std::shared_ptr<http::AgentService> api,
                       std::shared_ptr<statsd::Client> statsdClient, std::shared_ptr<log::Logger> logger,
                       int64_t maxRetries, SenderOptions) {
  apm_ = std::move(apm);
  api_ = std::move(api);
  statsd_ = std::move(statsdClient);
  logger_ = std::move(logger);
  maxRetries_ = maxRetries < 1 ? 20 : maxRetries;
}
void TraceSender::StartWithWorkerCount(int) {}
void TraceSender::EvictOldestPercent(int64_t) {}
void TraceSender::sendOne(TraceQueueEntry) {}

std::shared_ptr<TraceSender> NewTraceSender(std::shared_ptr<APM> apm, std::shared_ptr<http::AgentService> api,
                                            std::shared_ptr<statsd::Client> statsdClient,
                                            std::shared_ptr<log::Logger> logger, int64_t maxRetries,
                                            SenderOptions options) {
  auto s = std::make_shared<TraceSender>();
  s->Init(std::move(apm), std::move(api), std::move(statsdClient), std::move(logger), maxRetries, options);
  return s;
}

}  // namespace korvane::apm
