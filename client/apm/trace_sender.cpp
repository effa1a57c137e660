// Copyright korvane authors.
#include "client/apm/trace_sender.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <tuple>

#include "base/text.h"
#include "base/thread.h"
#include "client/panichandler/panichandler.h"
#include "log/formatter.h"

namespace korvane::apm {
namespace {

std::string sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

constexpr log::LineKind<int64_t> kRetriesSpent{
    log::Severity::kError, "Unable to send APM traces after {} retry attempts.\n"};
constexpr log::LineKind<> kExpired{log::Severity::kWarning, "Evicting expired traces."};
constexpr log::LineKind<std::string> kUploadFailed{log::Severity::kError,
                                                   "Error detected during APM events upload: {}\n"};
constexpr log::LineKind<std::string> kStatsdFailed{log::Severity::kWarning,
                                                   "Error sending statsd data: {}"};
constexpr log::LineKind<std::string, std::string> kConfigUnread{
    log::Severity::kWarning, "Cannot decode APM configuration ({}): {}"};

}  // namespace

TraceSender::~TraceSender() {
  {
    MutexLock lock(alive_->mu);
    alive_->alive = false;
  }
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  threads_.clear();  // asks the feeder to stop, then joins every thread
  own_timers_.reset();
}

void TraceSender::Init(std::shared_ptr<APM> apm, std::shared_ptr<http::AgentService> api,
                       std::shared_ptr<statsd::Client> statsdClient,
                       std::shared_ptr<log::Logger> logger, int64_t maxRetries,
                       SenderOptions options) {
  apm_ = std::move(apm);
  api_ = std::move(api);
  statsd_ = std::move(statsdClient);
  logger_ = std::move(logger);
  lines_ = options.lines ? std::move(options.lines) : std::make_shared<log::LineLimiter>(logger_);
  maxRetries_ = maxRetries < 1 ? 20 : maxRetries;
  timers_ = options.timers;
  if (timers_ == nullptr) {
    own_timers_ = std::make_unique<TimerService>();
    timers_ = own_timers_.get();
  }
  queue_.Init(statsd_, logger_, timers_->clock(), timers_);
  queue_.SetOnPush([this] {
    {
      MutexLock lock(mu_);
      ++pushes_;
    }
    wake_.NotifyOne();
  });
  Clock* clock = timers_->clock();
  queue_.AddEvictionPolicy([this, clock](const TraceBucketQueue&, const TraceQueueEntry& e) {
    // Dropped at the trace bound, and logged then: only its record is left.
    if (TraceBudget::Dropped(e.TracesBatch)) return true;
    if (e.RetryCount > maxRetries_) {
      lines_->Log(kRetriesSpent, maxRetries_);
      return true;
    }
    if (e.TracesBatch->ExpiresAt < clock->WallNow()) {
      lines_->Log(kExpired);
      return true;
    }
    return false;
  });
}

void TraceSender::StartWithWorkerCount(int n) {
  if (n < 1) return;
  running_ = true;
  for (int i = 0; i < n; ++i) {
    threads_.push_back(StartThread<std::jthread>(
        [this] { panichandler::RunAndLogPanic(logger_.get(), [this] { work(); }); }));
  }
  threads_.push_back(StartThread<std::jthread>([this](std::stop_token stop) {
    panichandler::RunAndLogPanic(logger_.get(), [&] { feed(stop); });
  }));
}

void TraceSender::feed(std::stop_token stop) {
  size_t sweepAt = kSweepDropped;
  while (auto batch = apm_->Traces.Receive(stop)) {
    queue_.PushRawTrace(std::move(*batch));
    // The records of batches dropped at the trace bound wait in the queue
    // until a worker takes them; while a stalled service holds every worker,
    // they are swept out here rather than piling up.
    if (apm_->droppedBatchesHeld() > sweepAt) {
      sweepDropped();
      sweepAt = std::max(kSweepDropped, 2 * apm_->droppedBatchesHeld());
    }
  }
}

void TraceSender::sweepDropped() {
  queue_.Evict([](const TraceBucketQueue&, const TraceQueueEntry& e) {
    return TraceBudget::Dropped(e.TracesBatch);
  });
  MutexLock lock(alive_->mu);
  std::erase_if(alive_->retrying,
                [](const auto& w) { return TraceBudget::Dropped(w.second.TracesBatch); });
}

void TraceSender::work() {
  for (;;) {
    uint64_t seen;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      seen = pushes_;
    }
    if (auto e = queue_.Pop()) {
      sendOne(std::move(*e));
      continue;
    }
    // Nothing to take: wait for a push, or for a rate-limited queue's next
    // fetch when one holds entries.
    const std::optional<MonoTime> ready = queue_.NextReady();
    MutexLock lock(mu_);
    const auto woken = [&]() KVN_REQUIRES(mu_) { return stopping_ || pushes_ != seen; };
    if (ready) {
      (void)timers_->clock()->WaitUntil(mu_, wake_, *ready, woken);
    } else {
      wake_.Wait(mu_, woken);
    }
  }
}

void TraceSender::requeueAfter(TraceQueueEntry entry, Duration delay) {
  entry.PrepareForRetry();
  uint64_t id;
  {
    MutexLock lock(alive_->mu);
    id = alive_->next++;
    alive_->retrying.emplace(id, std::move(entry));
  }
  std::weak_ptr<Alive> weak = alive_;
  timers_->AfterFunc(delay, [this, weak, id] {
    auto alive = weak.lock();
    if (!alive) return;
    MutexLock lock(alive->mu);
    if (!alive->alive) return;
    auto it = alive->retrying.find(id);
    if (it == alive->retrying.end()) return;  // swept: dropped at the trace bound
    TraceQueueEntry e = std::move(it->second);
    alive->retrying.erase(it);
    queue_.Push(std::move(e));
  });
}

void TraceSender::sendOne(TraceQueueEntry entry) {
  std::optional<Duration> retry;
  {
    // Busy while it is uploaded: the trace bound counts it but never drops it.
    const TraceBudget::Upload upload = TraceBudget::StartUpload(entry.TracesBatch);
    if (!upload) return;  // dropped at the bound while it waited, and logged then
    retry = post(entry);
  }
  // Sent back only once this upload let go of it, as the retry may start at
  // once on another worker: one upload of a batch at a time.
  if (retry) requeueAfter(std::move(entry), *retry);
  logger_->Debug("Releasing APM request.");
}

std::optional<Duration> TraceSender::post(const TraceQueueEntry& entry) {
  logger_->DebugFn(
      [&] { return fmt::format("Sending APM request ({} Retry)\n", entry.RetryCount); });
  const http::APMTracesBatch& batch = *entry.TracesBatch;
  // Named, not a structured binding: lambdas below capture the label.
  const auto labelAndVersion = apm_->getBucketLabelAndVersion(batch.Credentials);
  const std::string& label = labelAndVersion.first;
  const std::string& version = labelAndVersion.second;
  http::APMTracesResult res = api_->PostAPMTraces(batch, version);
  Clock* clock = timers_->clock();

  if (!res.error.ok()) {
    lines_->Log(kUploadFailed, res.error.message());
    if (res.status == 0 || res.status >= 500) {
      const WallTime now = clock->WallNow();
      Duration delay;
      if (res.retry_after) {
        delay = std::max<Duration>(Duration::zero(), *res.retry_after - now);
        // The service's delay is capped at the longest retry interval, so that a
        // batch never waits, unseen by eviction, for longer than a back-off would.
        delay = std::min<Duration>(delay, kMaxRetryInterval);
      } else {
        delay = entry.RetryCount >= 11
                    ? kMaxRetryInterval
                    : Duration(std::chrono::seconds(int64_t{1} << entry.RetryCount));
        delay = std::min<Duration>(delay, kMaxRetryInterval);
      }
      if (now + delay > batch.ExpiresAt) {
        // It would be evicted as expired when it comes back: drop it now.
        lines_->Log(kExpired);
        return std::nullopt;
      }
      return delay;
    } else if (res.status >= 400 && res.status <= 499) {
      const std::string creds = batch.Credentials;
      apm_->banCredentials(creds, res.retry_after);
      queue_.Evict([&creds](const TraceBucketQueue&, const TraceQueueEntry& e) {
        return e.TracesBatch->Credentials == creds;
      });
    }
    // 3xx: the batch is dropped.
  } else {
    apm_->acceptCredentials(batch.Credentials);
    logger_->Debug("APM request successfully sent.");
    if (statsd_) {
      if (Status st = statsd_->Inc(statsd::kAPMTraceSend, 1, 1.0f); !st.ok()) {
        lines_->Log(kStatsdFailed, st.message());
      }
    }
    if (res.body) {
      const std::string v = res.config_version.empty() ? sha1Hex(*res.body) : res.config_version;
      EnvConfig config;
      Status st = res.body_error;
      if (st.ok()) st = DecodeEnvConfig(*res.body, &config);
      if (!st.ok()) {
        // The reason, or nothing would ever tell why the service's
        // configuration is not taken; the one in use stays. It quotes the
        // service's text (an id, the token read last), which may be long:
        // the line keeps its start.
        lines_->Log(kConfigUnread, label,
                    log::PeerText(text::CutValue(st.message(), text::kCutText)));
        logger_->DebugFn([&] {
          return fmt::format("Cannot decode APM configuration ({}): {}", label, config.String());
        });
      } else {
        apm_->updateEnvConfig(batch.Credentials, std::move(config), v);
      }
    } else {
      logger_->DebugFn([&] {
        return fmt::format("No need to update bucket ({}) configuration, still in version \"{}\"",
                           label, res.config_version);
      });
    }
  }
  return std::nullopt;
}

void TraceSender::EvictOldestPercent(int64_t percent) {
  if (percent <= 0) return;
  const size_t count = queue_.Len();
  if (count <= 10) {
    logger_->Debug("10 or less traces in the queue; not dropping anything\n");
    return;
  }
  const size_t n = count * static_cast<size_t>(std::min<int64_t>(percent, 100)) / 100;
  queue_.EvictOldest(n);
  // Rate 0: the client's sampling never sends it (a name with a blank is not
  // valid for most StatsD servers); the DEBUG line below and the daemon's
  // WARNING line report the eviction.
  if (statsd_) (void)statsd_->SetInt(statsd::kDroppedTraces, static_cast<int64_t>(n), 0);
  logger_->Debugf("Dropped {} of the oldest traces\n", n);
}

std::shared_ptr<TraceSender> NewTraceSender(std::shared_ptr<APM> apm,
                                            std::shared_ptr<http::AgentService> api,
                                            std::shared_ptr<statsd::Client> statsdClient,
                                            std::shared_ptr<log::Logger> logger, int64_t maxRetries,
                                            SenderOptions options) {
  auto s = std::make_shared<TraceSender>();
  s->Init(std::move(apm), std::move(api), std::move(statsdClient), std::move(logger), maxRetries,
          options);
  return s;
}

}  // namespace korvane::apm
