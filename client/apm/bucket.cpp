// Copyright korvane authors.
#include "client/apm/bucket.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <random>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "base/thread.h"
#include "client/panichandler/panichandler.h"

namespace korvane::apm {
namespace {

// A gzip compressor (default level) kept per compression task and reset for
// each batch: its state is a quarter of a megabyte, too much to map and clear
// for every batch.
class GzipWriter {
 public:
  GzipWriter() {
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~GzipWriter() { deflateEnd(&zs_); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Compresses n pieces as one stream, each straight from its own storage (no
  // uncompressed copy of the batch); fed(i, output) follows piece i. The
  // output's size counts what it holds; its capacity is its unused reserve.
  Result<std::string> Compress(size_t n, const std::function<std::string_view(size_t)>& piece,
                               const std::function<void(size_t, const std::string&)>& fed) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return Error("gzip: compression failed");
    // Reserved once, so that batches of traces alike reuse each other's
    // blocks instead of leaving the heap in pieces of every growing size; the
    // reserve is given back (and, untouched, mostly not resident) once done.
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) total += piece(i).size() + kTraceSeparatorLine.size();
    std::string out;
    out.reserve(deflateBound(&zs_, total) + 64);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0 && !feed(kTraceSeparatorLine, Z_NO_FLUSH, &out))
        return Error("gzip: compression failed");
      if (!feed(piece(i), Z_NO_FLUSH, &out)) return Error("gzip: compression failed");
      if (fed) fed(i, out);
    }
    if (!feed("", Z_FINISH, &out)) return Error("gzip: compression failed");
    return out;
  }

 private:
  bool feed(std::string_view in, int flush, std::string* out) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      const size_t before = out->size();
      const size_t left = out->capacity() - before;  // within the reserve: no copy
      const size_t room = std::max<size_t>(4096, std::min(in.size() / 2, left));
      out->resize(before + room);
      zs_.next_out = reinterpret_cast<Bytef*>(out->data() + before);
      zs_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&zs_, flush);
      out->resize(before + room - zs_.avail_out);
      if (rc == Z_STREAM_ERROR) return false;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0))
        return true;
    }
  }

  z_stream zs_{};
  bool ok_ = false;
};

bool isZero(WallTime t) { return t.time_since_epoch().count() == 0; }

// Lines a peer provokes with each credentials string it makes up, or with the
// batches of its traces: at most one a second of each kind.
constexpr log::LineKind<> kBareToken{log::Severity::kWarning,
                                     "Bucket's credentials should have an ID and a token."};
constexpr log::LineKind<std::string, std::string> kBan{log::Severity::kWarning,
                                                       "Ban APM bucket '{}' until {}\n"};
constexpr log::LineKind<size_t, std::string> kBatchQueueFull{
    log::Severity::kWarning,
    "Trace batch of {} traces discarded: too many batches wait for compression ({})"};
constexpr log::LineKind<size_t, std::string, std::string> kBatchUnzipped{
    log::Severity::kError, "Trace batch of {} traces discarded: {} ({})"};
constexpr log::LineKind<size_t, std::string> kBatchUntaken{
    log::Severity::kWarning,
    "Trace batch of {} traces discarded: nobody takes batches for upload ({})"};

// A deflate state is large: each thread keeps one for its batches.
GzipWriter& threadGzip() {
  thread_local GzipWriter gz;
  return gz;
}

Dice defaultDice(Clock* clock) {
  auto rng = std::make_shared<std::mt19937_64>(
      static_cast<uint64_t>(clock->WallNow().time_since_epoch().count()));
  return [rng] { return std::uniform_int_distribution<int64_t>(0, 100000)(*rng); };
}

}  // namespace

Result<std::string> buildBatchBody(const std::vector<std::string>& blocks) {
  return threadGzip().Compress(
      blocks.size(), [&](size_t i) { return std::string_view(blocks[i]); }, nullptr);
}

std::string bucketLabel(const std::string& credentials, bool* warn) {
  *warn = false;
  if (credentials.empty()) return "default";
  const size_t colon = credentials.find(':');
  if (colon == std::string::npos) {
    *warn = true;
    // Credentials without an id are a bare token: show no more of it than of any token.
    return credentials.substr(0, 5);
  }
  // The id is the peer's to choose, of any length: a label is cut once, when
  // it is made, and every line and held line has it short.
  return text::CutValue(std::string_view(credentials).substr(0, colon)) + ':' +
         credentials.substr(colon + 1, 5);
}

std::string formatRate(double v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return text::FormatFloat(v);
  return std::string(buf, r.ptr);
}

std::string formatTime(WallTime t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", std::chrono::floor<std::chrono::seconds>(t));
}

// ---------------------------------------------------------------------------
// bucket

bucket::bucket(envManager* m, std::string creds, bool returned_)
    : credentials(std::move(creds)),
      mgr(m),
      returned(returned_),
      logger(m->logger),
      charge(m->budget()->ChargeBucket(credentials)) {
  bool warn = false;
  label = bucketLabel(credentials, &warn);
  if (warn) mgr->lines->Log(kBareToken);
  config = EnvConfig::Default(logger);
  dice = mgr->newDice ? mgr->newDice() : defaultDice(mgr->clock);
}

void bucket::start() {
  MutexLock lock(mutex);
  unsafeProvisionProfileQueries();
  armFlushTimer();
  armProvisionTimer();
}

void bucket::armFlushTimer() {
  std::weak_ptr<bucket> weak = weak_from_this();
  flushTimer = mgr->timers->AfterFunc(mgr->timeThreshold, mgr->gated([weak] {
    if (auto b = weak.lock()) {
      panichandler::RunAndLogPanic(b->logger.get(), [&] { b->flushPeriodic(); });
    }
  }));
}

void bucket::armProvisionTimer() {
  std::weak_ptr<bucket> weak = weak_from_this();
  provisionTimer = mgr->timers->AfterFunc(kProvisionInterval, mgr->gated([weak] {
    if (auto b = weak.lock()) {
      panichandler::RunAndLogPanic(b->logger.get(), [&] {
        MutexLock lock(b->mutex);
        if (b->closed) return;
        b->unsafeProvisionProfileQueries();
        b->armProvisionTimer();
      });
    }
  }));
}

void bucket::touch() {
  MutexLock lock(mutex);
  lastActivity = mgr->clock->WallNow();
}

Status bucket::addTrace(Trace& trace, std::string& block) {
  MutexLock lock(mutex);
  const WallTime now = mgr->clock->WallNow();
  lastActivity = now;
  // The ban is the credentials' standing: it outlives the bucket.
  if (const WallTime until = charge.bannedUntil(); TraceBudget::Banned(until, now)) {
    return Error(fmt::format(
        "bucket is banned until {}. Check your credentials or that the APM is enabled for the "
        "targeted environment",
        formatTime(until)));
  }
  if (closed) return Error("bucket is closed");
  const double rate = config.SampleRate;
  if (trace.sampleRate != rate) {
    logger->DebugFn([&] {
      return fmt::format("The trace's sample rate differs from the bucket's sample rate ({})",
                         label);
    });
    const double ratio = rate / trace.sampleRate;
    if (ratio < 1) {
      const int64_t draw = dice();
      // Clamped before the conversion, whatever rates led here.
      if (draw > static_cast<int64_t>(ClampRate(ratio) * 100000)) {
        logger->DebugFn(
            [&] { return fmt::format("Trace discarded because of its sample rate ({})", label); });
        ++droppedCounter;
        return Status::OK();
      }
      trace.data["sample-rate"] = formatRate(rate);
      block = RenderTraceBlock(trace);
    }
  }
  // Room is made at the bound, whoever's the traces it drops, this bucket's too.
  const size_t bytes = block.capacity() + TraceBudget::kPieceCost;
  auto held = mgr->budget()->Hold(credentials, std::move(block));
  if (!held.ok()) return held.status();
  traces.push_back(std::move(*held));
  tracesBytes += bytes;
  if (static_cast<int64_t>(traces.size()) >= mgr->tracesThreshold) {
    logger->DebugFn(
        [&] { return fmt::format("Bucket traces threshold reached, call flush ({})", label); });
    unsafeFlush();
  } else if (tracesBytes >= mgr->budget()->share()) {
    // A batch is compressed and uploaded whole, and cannot be dropped then:
    // its size is bounded so that a few of them never fill the bound.
    logger->DebugFn([&] {
      return fmt::format("Bucket traces size threshold reached, call flush ({})", label);
    });
    unsafeFlush();
  }
  return Status::OK();
}

void bucket::flushPeriodic() {
  MutexLock lock(mutex);
  if (closed) return;
  if (!traces.empty()) {
    logger->DebugFn(
        [&] { return fmt::format("Bucket time threshold reached, call flush ({})", label); });
    unsafeFlush();
  }
  armFlushTimer();
}

void bucket::unsafeFlush() {
  pendingBatch p;
  p.credentials = credentials;
  p.label = label;
  p.logger = logger;
  p.batch.traces = std::move(traces);
  p.batch.droppedCounter = droppedCounter + charge.TakeReturned();
  p.batch.expiresAt = mgr->clock->WallNow() + std::chrono::seconds(config.TracesTTL);
  traces.clear();
  tracesBytes = 0;
  traces.reserve(static_cast<size_t>(std::min<int64_t>(mgr->tracesThreshold, 1024)));
  droppedCounter = 0;
  mgr->forward(std::move(p));
}

bool bucket::unsafeHoldsNothing() {
  droppedCounter += charge.TakeReturned();
  // A dropped-trace count is content too: it is only reported with a batch.
  return traces.empty() && droppedCounter == 0;
}

Status bucket::close() {
  MutexLock lock(mutex);
  if (!unsafeHoldsNothing()) return Error("cannot remove the bucket as it is not empty");
  closed = true;
  mgr->timers->Stop(flushTimer);
  mgr->timers->Stop(provisionTimer);
  logger->DebugFn([&] { return fmt::format("Bucket periodic routines terminated ({})", label); });
  return Status::OK();
}

ProbeConfig bucket::getProbeConfigCopy(const Trace& trace) {
  ProbeConfig c;
  c.ProbeConfigVersion = trace.get("config-version");
  const std::string& language = trace.get("language");
  c.ProbeCapabilities = trace.capabilities;
  c.BucketLabel = label;
  MutexLock lock(mutex);
  if (auto it = config.Languages.find(language); it != config.Languages.end()) {
    c.FunctionArgs = it->second.FunctionArgs;
    c.Timespans = it->second.Timespans;
  }
  c.KeyPages = config.KeyPages.DeepCopy();
  c.BrowserKey = config.BrowserKey;
  c.SampleRate = config.SampleRate;
  c.ExtendedSampleRate = config.ExtendedSampleRate;
  c.SpanTimeThreshold = config.SpanTimeThreshold;
  c.AgentConfigVersion = config.Version;
  return c;
}

// ---------------------------------------------------------------------------
// envManager

envManager::envManager(APM* apm, std::shared_ptr<log::Logger> l, int64_t tracesThreshold_,
                       Duration timeThreshold_, APMOptions options)
    : logger(std::move(l)),
      lines(options.lines ? std::move(options.lines) : std::make_shared<log::LineLimiter>(logger)),
      tracesThreshold(tracesThreshold_ <= 0 ? 100 : tracesThreshold_),
      timeThreshold(timeThreshold_ <= Duration::zero() ? Duration(std::chrono::seconds(20))
                                                       : timeThreshold_),
      chTracesBatch(&apm->Traces),
      chProfileQueriesRequest(&apm->ProfileQueriesRequest),
      timers(options.timers),
      newDice(std::move(options.newDice)),
      handOffWait_(options.tracesHandOffWait),
      budget_(std::make_shared<TraceBudget>(options.heldTraceLimit, logger,
                                            std::move(options.statsd), lines)),
      pending_(kPendingBatches) {
  if (timers == nullptr) {
    own_timers_ = std::make_unique<TimerService>();
    timers = own_timers_.get();
  }
  clock = timers->clock();
  const int n = std::max(1, options.compressWorkers);
  for (int i = 0; i < n; ++i) {
    workers_.push_back(StartThread(
        [this] { panichandler::RunAndLogPanic(logger.get(), [this] { compressLoop(); }); }));
  }
  armGC();
}

envManager::~envManager() {
  gate_.Close();
  warnRoom();  // what a timer was to tell
  // No callback re-arms the clean-up past here.
  timers->Stop(gcTimer_.load());
  stop_.request_stop();
  {
    WriterLock lock(mutex_);
    for (auto& [creds, b] : buckets_) {
      MutexLock bl(b->mutex);
      b->closed = true;
      timers->Stop(b->flushTimer);
      timers->Stop(b->provisionTimer);
    }
  }
  own_timers_.reset();  // joins the timer worker: no callback runs past here
  pending_.Close();
  for (auto& t : workers_) t.join();
  WriterLock lock(mutex_);
  buckets_.clear();
}

void envManager::armGC() {
  gcTimer_ = timers->AfterFunc(kGCInterval, gated([this] {
                                 panichandler::RunAndLogPanic(logger.get(), [this] { runGC(); });
                                 armGC();
                               }));
}

heldBucket envManager::getEnvBucket(const std::string& credentials) {
  {
    ReaderLock lock(mutex_);
    if (auto it = buckets_.find(credentials); it != buckets_.end()) {
      logger->DebugFn([&] { return fmt::format("APM bucket found ({})", it->second->label); });
      return heldBucket(it->second);
    }
  }
  // One bucket is made at a time, outside the writer's lock: the traces of
  // buckets that exist never wait for its making.
  MutexLock making(makeMu_);
  size_t count;
  {
    ReaderLock lock(mutex_);
    if (auto it = buckets_.find(credentials); it != buckets_.end()) return heldBucket(it->second);
    count = buckets_.size();
  }
  const bool returned = takeLost(credentials);
  // A peer makes up credentials at will: their buckets count in the trace
  // bound, and their number is bounded. Room is made a sixteenth at a time,
  // so that each new bucket does not look them all over. Ahead of the cap,
  // on the timers' task, only buckets that hold nothing go; buckets that hold
  // traces go only here, at the cap itself.
  const size_t most = budget_->BucketsMax();
  const size_t step = std::max<size_t>(1, most / 16);
  if (count >= most) {
    const maker m{budget_->StandingOf(credentials), returned, most};
    makeBucketRoom(most - step, &m);
  } else if (count + step >= most &&
             clock->Now().time_since_epoch().count() >=
                 aheadAfter_.load(std::memory_order_relaxed) &&
             !roomQueued_.exchange(true)) {
    timers->AfterFunc(Duration::zero(), gated([this, most, step] {
                        roomQueued_ = false;
                        panichandler::RunAndLogPanic(logger.get(), [&] {
                          if (!makeBucketRoom(most > 2 * step ? most - 2 * step : 0, nullptr)) {
                            aheadAfter_ =
                                (clock->Now() + kAheadRetryInterval).time_since_epoch().count();
                          }
                        });
                      }));
  }
  auto made = std::make_shared<bucket>(this, credentials, returned);
  heldBucket held(made);  // from before it is in the map
  {
    WriterLock lock(mutex_);
    buckets_.emplace(std::string_view(made->credentials), made);
    made->listed = listed_.size();
    listed_.push_back(made.get());
  }
  logger->DebugFn([&] { return fmt::format("New APM bucket created ({})", made->label); });
  made->start();
  return held;
}

bool envManager::makeBucketRoom(size_t keep, const maker* making) {
  const bool atCap = making != nullptr;
  // Buckets leave the map only under this lock: the list taken stays valid.
  MutexLock removing(roomMu_);
  std::vector<bucket*> all;
  {
    ReaderLock lock(mutex_);
    if (listed_.size() <= keep) return true;
    all = listed_;
  }
  const size_t n = all.size() - keep;
  eviction e = chooseForEviction(all, n, atCap, atCap && making->returned);
  // What the cap itself needs; a sixteenth is taken at once only from the
  // new bucket's standing and below.
  const size_t need = atCap && all.size() >= making->most ? all.size() + 1 - making->most : 0;
  if (atCap) ++e.held[static_cast<size_t>(making->standing)];
  std::vector<std::shared_ptr<bucket>> gone;
  gone.reserve(n);
  {
    WriterLock lock(mutex_);
    size_t below = 0;  // held, of the standings below the candidate's
    size_t level = 0;
    for (const candidate& c : e.order) {
      if (gone.size() == n) break;
      bucket* b = c.b;
      const auto standing = static_cast<size_t>(c.standing);
      if (atCap) {
        for (; level < standing; ++level) below += e.held[level];
        // An accepted string's traces go only for the cap itself, whoever
        // makes the bucket: an accepted maker taking a sixteenth of them would
        // send their strings back as accepted makers in turn.
        const bool spare = c.standing > making->standing ||
                           (c.holds && c.standing == TraceBudget::Standing::kAccepted);
        if (gone.size() + below >= (spare ? need : n)) break;
      }
      // A caller found it since: it holds it (users are counted under this
      // lock's reader side, so none comes now).
      if (b->users.load(std::memory_order_acquire) != 0) {
        ++e.held[standing];
        continue;
      }
      if (!c.holds) {
        // It must still hold nothing (a trace may have come since it was
        // read); closed here, nothing comes into it after. One that does not
        // stays as a held one does, in place of one of a higher standing.
        bool empty = false;
        if (b->mutex.TryLock()) {
          empty = b->unsafeHoldsNothing();
          if (empty) b->closed = true;
          b->mutex.Unlock();
        }
        if (!empty) {
          ++e.held[standing];
          continue;
        }
      }
      auto it = buckets_.find(b->credentials);
      gone.push_back(std::move(it->second));
      unsafeUnlist(b);
      buckets_.erase(it);
    }
  }
  const bool made = gone.size() == n;
  retire(std::move(gone));
  return made;
}

void envManager::unsafeUnlist(bucket* b) {
  bucket* last = listed_.back();
  listed_[b->listed] = last;
  last->listed = b->listed;
  listed_.pop_back();
}

std::shared_ptr<bucket> envManager::findEnvBucket(const std::string& credentials) const {
  ReaderLock lock(mutex_);
  auto it = buckets_.find(credentials);
  return it != buckets_.end() ? it->second : nullptr;
}

size_t envManager::size() const {
  ReaderLock lock(mutex_);
  return buckets_.size();
}

void envManager::runGC() {
  MutexLock removing(roomMu_);
  WriterLock lock(mutex_);
  const WallTime now = clock->WallNow();
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    auto& b = it->second;
    bool idle;
    {
      MutexLock bl(b->mutex);
      idle = isZero(b->lastActivity) || now - b->lastActivity > kIdleBucket;
    }
    // A bucket a caller holds is in use, whatever its last trace.
    if (idle && b->users.load(std::memory_order_acquire) == 0 && b->close().ok()) {
      logger->DebugFn([&] { return fmt::format("Remove bucket ({})", b->label); });
      unsafeUnlist(b.get());
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

envManager::eviction envManager::chooseForEviction(const std::vector<bucket*>& all, size_t n,
                                                   bool atCap, bool returning) const {
  using Standing = TraceBudget::Standing;
  using ChargeState = TraceBudget::ChargeState;
  std::vector<const TraceBudget::BucketCharge*> charges;
  charges.reserve(all.size());
  for (const auto& b : all) charges.push_back(&b->charge);
  const std::vector<TraceBudget::ChargeState> states = budget_->StatesOf(charges);
  // Those of returning strings go first only for a returning string: a
  // string new to the agent (a new honest one beside a peer's flood among
  // them) takes the idlest, or a string that once lost its bucket would lose
  // each next one.
  using Key = std::tuple<Standing, bool, uint64_t, bool, WallTime>;
  std::vector<std::pair<Key, size_t>> candidates;
  candidates.reserve(all.size());
  eviction e;
  const WallTime now = clock->WallNow();
  for (size_t k = 0; k < all.size(); ++k) {
    bucket& b = *all[k];
    const ChargeState& st = states[k];
    if (b.users.load(std::memory_order_relaxed) != 0) {
      ++e.held[static_cast<size_t>(st.standing)];
      continue;
    }
    if (!atCap && st.standing == Standing::kAccepted) continue;
    // A bucket whose lock is taken is in use: the pass never waits for it,
    // and takes it for one that holds traces and is not idle.
    bool holds = true;
    WallTime last = now;
    if (b.mutex.TryLock()) {
      holds = !b.traces.empty() || b.droppedCounter != 0 || st.returned;
      last = b.lastActivity;
      b.mutex.Unlock();
    }
    if (!atCap && holds) continue;
    const uint64_t later = holds && st.standing == Standing::kAccepted ? UINT64_MAX - st.taken : 0;
    candidates.push_back({Key{st.standing, holds, later, returning && !b.returned, last}, k});
  }
  // A few past n stand in for those a caller takes before they go.
  const size_t m = std::min(n + 16, candidates.size());
  const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(m),
                    candidates.end(), byKey);
  e.order.reserve(m);
  for (size_t i = 0; i < m; ++i) {
    const Key& key = candidates[i].first;
    e.order.push_back({all[candidates[i].second], std::get<Standing>(key), std::get<1>(key)});
  }
  return e;
}

void envManager::retire(std::vector<std::shared_ptr<bucket>> gone) {
  roomReport pass;
  pass.passes = 1;
  pass.buckets = gone.size();
  std::vector<size_t> lost;
  for (const auto& b : gone) {
    std::vector<TraceBudget::Trace> held;
    int64_t count;
    {
      MutexLock bl(b->mutex);
      held = std::move(b->traces);
      b->traces.clear();
      b->tracesBytes = 0;
      count = std::exchange(b->droppedCounter, 0) + b->charge.TakeReturned();
      b->closed = true;
      timers->Stop(b->flushTimer);
      timers->Stop(b->provisionTimer);
    }
    const size_t dropped = budget_->Release(std::move(held));
    logger->DebugFn([&] { return fmt::format("Remove bucket ({})", b->label); });
    if (dropped == 0 && count == 0) continue;
    lost.push_back(lostKey(b->credentials));
    ++pass.holding;
    pass.traces += static_cast<int64_t>(dropped);
    pass.discarded += count;
    if (pass.labels.size() < 3) pass.labels.push_back(b->label);
  }
  if (pass.holding == 0) return;
  rememberLost(lost);
  reportRoom(pass);
}

size_t envManager::lostKey(const std::string& credentials) {
  return std::hash<std::string>{}(credentials);
}

void envManager::rememberLost(const std::vector<size_t>& keys) {
  const size_t most = kLostPerBucket * budget_->BucketsMax();
  MutexLock lock(lostMu_);
  for (const size_t h : keys) {
    lost_[h] = lostNext_;
    lostOrder_.emplace_back(h, lostNext_++);
    while (lostOrder_.size() > most) {
      const auto [oldest, order] = lostOrder_.front();
      lostOrder_.pop_front();
      // Unless taken since, or remembered again later.
      if (auto it = lost_.find(oldest); it != lost_.end() && it->second == order) lost_.erase(it);
    }
  }
}

bool envManager::takeLost(const std::string& credentials) {
  MutexLock lock(lostMu_);
  if (lost_.empty()) return false;
  return lost_.erase(lostKey(credentials)) > 0;
}

void envManager::reportRoom(const roomReport& pass) {
  {
    MutexLock lock(reportMu_);
    report_.passes += pass.passes;
    report_.buckets += pass.buckets;
    report_.holding += pass.holding;
    report_.traces += pass.traces;
    report_.discarded += pass.discarded;
    for (const auto& l : pass.labels) {
      if (report_.labels.size() < 3) report_.labels.push_back(l);
    }
    if (reportArmed_) return;
    const MonoTime now = clock->Now();
    const MonoTime next = lastReport_ + kRoomReportInterval;
    if (lastReport_ != MonoTime{} && now < next) {
      // Told with those that follow within the second.
      reportArmed_ = true;
      timers->AfterFunc(next - now, gated([this] { warnRoom(); }));
      return;
    }
  }
  warnRoom();
}

void envManager::warnRoom() {
  roomReport r;
  {
    MutexLock lock(reportMu_);
    reportArmed_ = false;
    if (report_.holding == 0) return;
    r = std::exchange(report_, {});
    lastReport_ = clock->Now();
  }
  std::vector<std::string> labels = std::move(r.labels);
  if (r.holding > labels.size())
    labels.push_back(fmt::format("{} more", r.holding - labels.size()));
  logger->Warningf(
      "{} trace buckets dropped in {} {}, {} of them with {} traces and a count of {} traces "
      "discarded by sampling ({}): the agent keeps at most {} trace buckets (a sixteenth of "
      "profile-buffer-limit), and at that cap some go: of the credentials the service refused "
      "first, then of those it has not accepted, then of those it accepted, those that hold "
      "nothing first, then of those accepted last, those idle longest (for a string whose bucket "
      "went holding traces, those of other such strings first)",
      r.buckets, r.passes, r.passes == 1 ? "pass" : "passes", r.holding, r.traces, r.discarded,
      text::Join(labels, ", "), budget_->BucketsMax());
}

void envManager::banCredentials(const std::string& credentials, std::optional<WallTime> until) {
  const WallTime end = until ? *until : clock->WallNow() + kDefaultBan;
  bool warn;
  lines->Log(kBan, bucketLabel(credentials, &warn), formatTime(end));
  budget_->Refuse(credentials, end);
}

void envManager::acceptCredentials(const std::string& credentials) {
  // Newly accepted credentials fetch their key pages' queries at once, past
  // the rate of those not accepted.
  if (!budget_->Accept(credentials, clock->WallNow())) return;
  if (auto b = findEnvBucket(credentials)) b->provisionProfileQueries();
}

std::pair<std::string, std::string> envManager::getBucketLabelAndVersion(
    const std::string& credentials) {
  bool warn;
  if (auto b = findEnvBucket(credentials)) {
    MutexLock lock(b->mutex);
    return {b->label, b->config.Version};
  }
  return {bucketLabel(credentials, &warn), EnvConfig::kDefaultVersion};
}

bool envManager::takeUnacceptedFetch() {
  MutexLock lock(fetchMu_);
  const MonoTime now = clock->Now();
  if (fetchTokens_ >= kUnacceptedFetchBurst) {
    fetchRefilled_ = now;
  } else if (const auto gained = (now - fetchRefilled_) / kUnacceptedFetchInterval; gained > 0) {
    fetchTokens_ = static_cast<int>(
        std::min<int64_t>(kUnacceptedFetchBurst, fetchTokens_ + static_cast<int64_t>(gained)));
    fetchRefilled_ += gained * kUnacceptedFetchInterval;
  }
  if (fetchTokens_ == 0) return false;
  --fetchTokens_;
  return true;
}

void envManager::forward(pendingBatch p) {
  const std::string label = p.label;
  const size_t n = p.batch.traces.size();
  if (!pending_.TrySend(std::move(p))) {
    lines->Log(kBatchQueueFull, n, label);
  }
}

void envManager::compressLoop() {
  while (auto p = pending_.Receive()) sendTracesRequest(*p);
}

void envManager::sendTracesRequest(pendingBatch& p) {
  // From here the traces still held are busy: read in place, then let go one
  // by one as the output takes their place.
  TraceBudget::Batch held = budget_->StartBatch(std::move(p.batch.traces));
  const size_t n = held.size();
  if (n == 0) {
    p.logger->DebugFn([&] {
      return fmt::format("No trace left to send, all dropped at the bound ({})", p.label);
    });
    giveBackDropped(p.credentials, p.batch.droppedCounter);
    return;
  }
  p.logger->DebugFn([&] { return fmt::format("Flush {} bucket's traces ({})", n, p.label); });
  auto body = threadGzip().Compress(
      n, [&](size_t i) { return held.block(i); },
      [&](size_t i, const std::string& out) { held.Compressed(i, out.size()); });
  if (!body.ok()) {
    lines->Log(kBatchUnzipped, n, body.status().message(), p.label);
    return;
  }
  // The output's reserve counts from here, and so does a copy that shrinks it
  // (the reserve and the copy are held at once); the copy is made only where
  // it gives back at least as much as it takes.
  held.Output(body->capacity());
  if (body->size() <= body->capacity() / 2) body->shrink_to_fit();
  p.logger->TraceFn([&] { return fmt::format("Sending APM payload with {} traces\n", n); });
  std::shared_ptr<http::APMTracesBatch> batch = held.Finish(http::NewAPMTracesBatch(
      p.credentials, std::move(*body), p.batch.droppedCounter, p.batch.expiresAt));
  // The daemon drains Traces at once; where nobody does, the batch is dropped
  // after a short wait so that finished batches never pile up.
  if (!chTracesBatch->SendUntil(batch, std::chrono::steady_clock::now() + handOffWait_,
                                stop_.get_token())) {
    lines->Log(kBatchUntaken, n, p.label);
  }
}

void envManager::giveBackDropped(const std::string& credentials, int64_t droppedCounter) {
  if (droppedCounter == 0) return;
  ReaderLock lock(mutex_);
  if (auto it = buckets_.find(credentials); it != buckets_.end()) {
    MutexLock bl(it->second->mutex);
    it->second->droppedCounter += droppedCounter;
  }
}

}  // namespace korvane::apm
