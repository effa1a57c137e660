// Copyright korvane authors.
#include "client/apm/trace_budget.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>

#include "client/apm/bucket.h"

namespace korvane::apm {
namespace {

constexpr std::string_view kRoomRule =
    "the service refused, then those it has not accepted, then those it accepted (those holding "
    "more than a sixteenth first, then those accepted last), holding the most, oldest first";

// A peer's traces make room as fast as it sends them: one line a second of each.
constexpr log::LineKind<int64_t, std::string, size_t, std::string_view> kBatchDropped{
    log::Severity::kWarning,
    "Batch of {} traces dropped before its upload ({}): the traces the agent holds would pass {} "
    "MiB (profile-buffer-limit), and room is made from the credentials that {}"};
constexpr log::LineKind<std::string, size_t, std::string_view> kTraceDropped{
    log::Severity::kWarning,
    "Trace dropped before its compression ({}): the traces the agent holds would pass {} MiB "
    "(profile-buffer-limit), and room is made from the credentials that {}"};

}  // namespace

// Guarded by the budget's lock, but for the block of a busy trace, which only
// its holder (the compressor) reads.
struct TraceBudget::piece {
  account* acct = nullptr;  // null once dropped or given back
  piece* prev = nullptr;    // in its account's list, oldest first
  piece* next = nullptr;
  uint64_t seq = 0;  // age: the order of arrival of its (first) trace
  size_t bytes = 0;
  int64_t traces = 1;
  bool busy = false;
  int uploads = 0;  // of a finished batch: busy while any is under way
  bool dropped = false;
  std::string block;                      // a trace's text, until compressed
  http::APMTracesBatch* batch = nullptr;  // a finished batch's record
};

struct TraceBudget::account {
  std::string credentials;
  Standing standing = Standing::kUnknown;
  uint64_t taken = 0;  // as its standing record's
  // Likewise, in nanoseconds since the epoch: written under the budget's
  // lock, read by its bucket's charge without it.
  std::atomic<int64_t> bannedUntil{0};
  size_t held = 0;         // by its pieces
  size_t bucket = 0;       // its bucket's charge; the account stays while there is one
  int64_t returned = 0;    // sampling counts of its dropped batches, for its bucket
  piece* first = nullptr;  // its pieces, oldest first
  piece* last = nullptr;
  rank ranked{};  // its place in ranks_, as of its last ranking
  bool inRanks = false;
  bool dirty = false;  // changed since: in dirty_

  // Links p before `before` (null: at the end).
  void link(piece* p, piece* before) {
    p->next = before;
    p->prev = before != nullptr ? before->prev : last;
    (p->prev != nullptr ? p->prev->next : first) = p;
    (before != nullptr ? before->prev : last) = p;
  }
  void unlink(piece* p) {
    (p->prev != nullptr ? p->prev->next : first) = p->next;
    (p->next != nullptr ? p->next->prev : last) = p->prev;
    p->prev = p->next = nullptr;
  }
};

struct TraceBudget::release {
  std::shared_ptr<TraceBudget> budget;
  piece* p;
  void operator()(http::APMTracesBatch* b) const {
    budget->releasePiece(p);
    delete b;
  }
};

TraceBudget::TraceBudget(size_t limit, std::shared_ptr<log::Logger> logger,
                         std::shared_ptr<statsd::Client> statsd,
                         std::shared_ptr<log::LineLimiter> lines)
    : limit_(limit > 0 ? limit : SIZE_MAX),
      logger_(std::move(logger)),
      lines_(lines ? std::move(lines) : std::make_shared<log::LineLimiter>(logger_)),
      statsd_(std::move(statsd)) {}

TraceBudget::~TraceBudget() = default;

TraceBudget::Trace& TraceBudget::Trace::operator=(Trace&& other) noexcept {
  if (this != &other) {
    if (p_ != nullptr) budget_->releasePiece(p_);
    budget_ = std::exchange(other.budget_, nullptr);
    p_ = std::exchange(other.p_, nullptr);
  }
  return *this;
}

TraceBudget::Trace::~Trace() {
  if (p_ != nullptr) budget_->releasePiece(p_);
}

TraceBudget::account* TraceBudget::accountFor(const std::string& credentials, const digest* d) {
  if (auto it = accounts_.find(credentials); it != accounts_.end()) return it->second.get();
  auto a = std::make_unique<account>();
  a->credentials = credentials;
  const digest own = d != nullptr ? *d : digestOf(credentials);
  if (auto it = standings_.find(own); it != standings_.end()) {
    a->standing = it->second.standing;
    a->taken = it->second.taken;
    a->bannedUntil.store(it->second.bannedUntil.time_since_epoch().count(),
                         std::memory_order_relaxed);
  }
  account* made = a.get();
  accounts_.emplace(std::string_view(made->credentials), std::move(a));
  return made;
}

size_t TraceBudget::digestHash::operator()(const digest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

TraceBudget::digest TraceBudget::digestOf(const std::string& credentials) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(credentials.data(), credentials.size(), md, &len, EVP_sha256(), nullptr);
  digest d;
  std::memcpy(d.data(), md, d.size());
  return d;
}

TraceBudget::standingOrder TraceBudget::orderOf(const standingRecord& r, const digest& d) {
  if (r.standing == Standing::kAccepted) return {1, -static_cast<int64_t>(r.taken), d};
  return {0, r.bannedUntil.time_since_epoch().count(), d};
}

TraceBudget::standingRecord& TraceBudget::recordFor(const digest& d) {
  auto [it, added] = standings_.try_emplace(d);
  if (added && standings_.size() > StandingsMax() && !standingsOrder_.empty()) {
    // A refused standing costs a peer a refused upload, an accepted one an
    // upload the service took: a peer's own go first.
    auto first = standingsOrder_.begin();
    standings_.erase(std::get<2>(*first));
    standingsOrder_.erase(first);
  }
  return it->second;
}

void TraceBudget::reorder(const digest& d, const standingRecord& before,
                          const standingRecord& after) {
  if (before.standing != Standing::kUnknown) standingsOrder_.erase(orderOf(before, d));
  standingsOrder_.insert(orderOf(after, d));
}

void TraceBudget::changed(account* a) {
  if (a->dirty) return;
  a->dirty = true;
  dirty_.push_back(a);
  // Ranked when room is made; before then, often enough that accounts given
  // up by credentials that never come back do not pile up.
  if (dirty_.size() > 64 + 2 * ranks_.size()) rerank();
}

void TraceBudget::rerank() {
  for (account* a : dirty_) {
    a->dirty = false;
    if (a->first == nullptr) {
      if (a->inRanks) ranks_.erase(a->ranked);
      a->inRanks = false;
      if (a->bucket == 0) accounts_.erase(accounts_.find(a->credentials));
      continue;
    }
    // The same node, moved: no allocation.
    auto node = a->inRanks ? ranks_.extract(a->ranked) : decltype(ranks_)::node_type();
    const bool accepted = a->standing == Standing::kAccepted;
    const bool over = accepted && a->held > share();
    a->ranked = {a->standing, over, accepted && !over ? a->taken : 0, a->held, a->first->seq, a};
    if (node) {
      node.value() = a->ranked;
      ranks_.insert(std::move(node));
    } else {
      ranks_.insert(a->ranked);
    }
    a->inRanks = true;
  }
  dirty_.clear();
}

void TraceBudget::charge(piece* p, size_t bytes) {
  account* a = p->acct;
  a->held = a->held - p->bytes + bytes;
  held_ = held_ - p->bytes + bytes;
  if (p->busy) busyHeld_ = busyHeld_ - p->bytes + bytes;
  p->bytes = bytes;
  changed(a);
}

void TraceBudget::setBusy(piece* p, bool busy) {
  if (p->busy == busy) return;
  p->busy = busy;
  if (p->acct != nullptr) busyHeld_ = busy ? busyHeld_ + p->bytes : busyHeld_ - p->bytes;
}

void TraceBudget::detach(piece* p) {
  account* a = p->acct;
  if (a == nullptr) return;
  charge(p, 0);
  a->unlink(p);
  p->acct = nullptr;
  changed(a);  // given up at the next ranking once it holds nothing
}

TraceBudget::piece* TraceBudget::victim() {
  rerank();
  for (const rank& r : ranks_) {
    for (piece* p = r.a->first; p != nullptr; p = p->next) {
      if (!p->busy) return p;
    }
  }
  return nullptr;
}

bool TraceBudget::makeRoom(size_t need, std::vector<dropped>* out,
                           std::vector<std::string>* freed) {
  // What is busy, and the buckets, cannot go: past them, dropping would not make room.
  if (need > limit_ || busyHeld_ + bucketsHeld_ > limit_ - need) return false;
  while (held_ > limit_ - need) {
    piece* p = victim();
    if (p == nullptr) return false;
    out->push_back({p->acct->credentials, p->traces, p->batch != nullptr});
    if (p->batch != nullptr) {
      // Its sampling count rides on the bucket's next batch.
      p->acct->returned += p->batch->DroppedCounter;
      // Nobody reads the payload of a batch that is not being uploaded.
      freed->push_back(std::exchange(p->batch->CompressedPayload, {}));
      ++droppedBatches_;
    } else {
      freed->push_back(std::exchange(p->block, {}));
    }
    p->dropped = true;
    detach(p);
  }
  return true;
}

void TraceBudget::resize(piece* p, size_t bytes, std::vector<dropped>* out,
                         std::vector<std::string>* freed) {
  // Over the bound when no room can be made: what is busy cannot wait.
  if (bytes > p->bytes) (void)makeRoom(bytes - p->bytes, out, freed);
  charge(p, bytes);
}

void TraceBudget::report(const std::vector<dropped>& drops) const {
  if (drops.empty()) return;
  int64_t traces = 0;
  for (const auto& d : drops) {
    traces += d.traces;
    bool warn;
    const std::string label = bucketLabel(d.credentials, &warn);
    if (d.batch) {
      lines_->Log(kBatchDropped, d.traces, label, limit_ >> 20, kRoomRule);
    } else {
      lines_->Log(kTraceDropped, label, limit_ >> 20, kRoomRule);
    }
  }
  logger_->Debugf("Dropped {} of the oldest traces\n", traces);
  // Rate 0, as the memory-limit eviction reports it.
  if (statsd_) (void)statsd_->SetInt(statsd::kDroppedTraces, traces, 0);
}

Result<TraceBudget::Trace> TraceBudget::Hold(const std::string& credentials, std::string block) {
  const size_t bytes = block.capacity() + kPieceCost;
  if (bytes > share()) {
    // In bytes where the KiB would read the same.
    const bool kib = (bytes >> 10) != (share() >> 10);
    const int shift = kib ? 10 : 0;
    const std::string_view unit = kib ? "KiB" : "bytes";
    return Error(fmt::format(
        "a trace may take at most {} {} (a sixteenth of profile-buffer-limit), this one {} {}",
        share() >> shift, unit, bytes >> shift, unit));
  }
  auto p = std::make_unique<piece>();
  p->block = std::move(block);
  std::vector<dropped> drops;
  std::vector<std::string> freed;
  bool ok;
  {
    MutexLock lock(mu_);
    ok = makeRoom(bytes, &drops, &freed);
    if (ok) {
      account* a = accountFor(credentials, nullptr);
      p->acct = a;
      p->seq = nextSeq_++;
      a->link(p.get(), nullptr);
      charge(p.get(), bytes);
    }
  }
  freed.clear();
  report(drops);
  if (!ok) {
    return Error(fmt::format("the traces the agent holds would pass {} MiB (profile-buffer-limit)",
                             limit_ >> 20));
  }
  return Trace(this, p.release());
}

TraceBudget::Batch TraceBudget::StartBatch(std::vector<Trace> traces) {
  Batch b(this);
  {
    MutexLock lock(mu_);
    for (Trace& t : traces) {
      piece* p = t.p_;
      if (p == nullptr || p->acct == nullptr) continue;  // dropped
      if (b.out_ == nullptr) {
        // The batch takes its first trace's place and age.
        b.out_ = new piece;
        b.out_->acct = p->acct;
        b.out_->seq = p->seq;
        b.out_->traces = 0;
        b.out_->busy = true;
        b.cost_ = BatchCost(p->acct->credentials.size());
        p->acct->link(b.out_, p);
        changed(p->acct);
      }
      setBusy(p, true);
      ++b.out_->traces;
      b.traces_.push_back(std::move(t));
    }
  }
  traces.clear();  // the dropped ones, outside the lock
  return b;
}

TraceBudget::Batch::~Batch() {
  traces_.clear();
  if (out_ != nullptr) budget_->releasePiece(std::exchange(out_, nullptr));
}

std::string_view TraceBudget::Batch::block(size_t i) const { return traces_[i].p_->block; }

void TraceBudget::Batch::Compressed(size_t i, size_t outputBytes) {
  // Given back a few at a time: one lock per trace would hold up the intake.
  constexpr size_t kStep = 64 << 10;
  uncounted_ += traces_[i].p_->block.size();
  if (uncounted_ < kStep && i + 1 < traces_.size()) return;
  uncounted_ = 0;
  std::vector<piece*> done;
  std::vector<dropped> drops;
  std::vector<std::string> freed;
  {
    MutexLock lock(budget_->mu_);
    for (; counted_ <= i; ++counted_) {
      piece* p = std::exchange(traces_[counted_].p_, nullptr);
      budget_->detach(p);
      done.push_back(p);
    }
    budget_->resize(out_, outputBytes + cost_, &drops, &freed);
  }
  for (piece* p : done) delete p;
  freed.clear();
  budget_->report(drops);
}

void TraceBudget::Batch::Output(size_t bytes) {
  std::vector<dropped> drops;
  std::vector<std::string> freed;
  {
    MutexLock lock(budget_->mu_);
    budget_->resize(out_, bytes + cost_, &drops, &freed);
  }
  freed.clear();
  budget_->report(drops);
}

std::shared_ptr<http::APMTracesBatch> TraceBudget::Batch::Finish(
    std::unique_ptr<http::APMTracesBatch> batch) {
  if (out_ == nullptr) return std::shared_ptr<http::APMTracesBatch>(std::move(batch));
  std::vector<dropped> drops;
  std::vector<std::string> freed;
  {
    MutexLock lock(budget_->mu_);
    out_->batch = batch.get();
    // What the compressor still held when the last trace went comes out now.
    budget_->resize(out_, batch->CompressedPayload.capacity() + cost_, &drops, &freed);
    budget_->setBusy(out_, false);
  }
  freed.clear();
  budget_->report(drops);
  traces_.clear();
  return std::shared_ptr<http::APMTracesBatch>(
      batch.release(), release{budget_->shared_from_this(), std::exchange(out_, nullptr)});
}

void TraceBudget::releasePiece(piece* p) {
  std::string block;
  {
    MutexLock lock(mu_);
    setBusy(p, false);
    detach(p);
    if (p->batch != nullptr && p->dropped) --droppedBatches_;
    block = std::exchange(p->block, {});
  }
  delete p;
}

TraceBudget::Upload::~Upload() {
  if (!batch_) return;
  const release* r = std::get_deleter<release>(batch_);
  MutexLock lock(r->budget->mu_);
  if (--r->p->uploads == 0) r->budget->setBusy(r->p, false);
}

TraceBudget::Upload TraceBudget::StartUpload(const std::shared_ptr<http::APMTracesBatch>& batch) {
  const release* r = std::get_deleter<release>(batch);
  if (r == nullptr) return Upload(true);
  MutexLock lock(r->budget->mu_);
  if (r->p->dropped) return Upload(false);
  if (r->p->uploads++ == 0) r->budget->setBusy(r->p, true);
  Upload u(true);
  u.batch_ = batch;
  return u;
}

bool TraceBudget::Dropped(const std::shared_ptr<http::APMTracesBatch>& batch) {
  const release* r = std::get_deleter<release>(batch);
  if (r == nullptr) return false;
  MutexLock lock(r->budget->mu_);
  return r->p->dropped;
}

TraceBudget::Figures TraceBudget::Now() const {
  MutexLock lock(mu_);
  return {held_, bucketsHeld_, droppedBatches_};
}

bool TraceBudget::Banned(WallTime until, WallTime now) {
  using std::chrono::seconds;
  return std::chrono::floor<seconds>(until) > std::chrono::floor<seconds>(now);
}

bool TraceBudget::Accept(const std::string& credentials, WallTime now) {
  const digest d = digestOf(credentials);
  MutexLock lock(mu_);
  auto acct = accounts_.find(credentials);
  // The account keeps the ban while its credentials are in use, should their
  // record have gone to make room among the standings.
  if (acct != accounts_.end() &&
      Banned(WallTime(Duration(acct->second->bannedUntil.load(std::memory_order_relaxed))), now)) {
    return false;
  }
  standingRecord& r = recordFor(d);
  if (r.standing == Standing::kRefused && Banned(r.bannedUntil, now)) return false;
  const bool before = r.standing == Standing::kAccepted;
  if (!before) {
    const standingRecord was = r;
    r.standing = Standing::kAccepted;
    r.taken = nextTaken_++;
    r.bannedUntil = {};
    reorder(d, was, r);
  }
  if (acct != accounts_.end()) {
    account* a = acct->second.get();
    a->bannedUntil.store(0, std::memory_order_relaxed);
    if (a->standing != Standing::kAccepted || a->taken != r.taken) {
      a->standing = Standing::kAccepted;
      a->taken = r.taken;
      changed(a);
    }
  }
  return !before;
}

void TraceBudget::Refuse(const std::string& credentials, WallTime until) {
  const digest d = digestOf(credentials);
  MutexLock lock(mu_);
  standingRecord& r = recordFor(d);
  const standingRecord was = r;
  r.standing = Standing::kRefused;
  r.taken = 0;
  r.bannedUntil = until;
  reorder(d, was, r);
  if (auto it = accounts_.find(credentials); it != accounts_.end()) {
    account* a = it->second.get();
    a->bannedUntil.store(until.time_since_epoch().count(), std::memory_order_relaxed);
    if (a->standing != Standing::kRefused) {
      a->standing = Standing::kRefused;
      a->taken = 0;
      changed(a);
    }
  }
}

TraceBudget::Standing TraceBudget::StandingOf(const std::string& credentials) const {
  const digest d = digestOf(credentials);
  MutexLock lock(mu_);
  if (auto it = accounts_.find(credentials); it != accounts_.end()) return it->second->standing;
  auto it = standings_.find(d);
  return it != standings_.end() ? it->second.standing : Standing::kUnknown;
}

size_t TraceBudget::StandingsKept() const {
  MutexLock lock(mu_);
  return standings_.size();
}

std::vector<TraceBudget::ChargeState> TraceBudget::StatesOf(
    const std::vector<const BucketCharge*>& charges) const {
  std::vector<ChargeState> out;
  out.reserve(charges.size());
  MutexLock lock(mu_);
  for (const BucketCharge* c : charges) {
    out.push_back({c->a_->standing, c->a_->taken, c->a_->returned != 0});
  }
  return out;
}

TraceBudget::BucketCharge TraceBudget::ChargeBucket(const std::string& credentials) {
  const digest d = digestOf(credentials);
  std::vector<dropped> drops;
  std::vector<std::string> freed;
  account* a;
  {
    MutexLock lock(mu_);
    (void)makeRoom(kBucketCost, &drops, &freed);
    a = accountFor(credentials, &d);
    a->bucket += kBucketCost;
    held_ += kBucketCost;
    bucketsHeld_ += kBucketCost;
  }
  freed.clear();
  report(drops);
  return BucketCharge(this, a);
}

TraceBudget::BucketCharge::~BucketCharge() {
  if (budget_ == nullptr) return;
  MutexLock lock(budget_->mu_);
  a_->bucket -= kBucketCost;
  budget_->held_ -= kBucketCost;
  budget_->bucketsHeld_ -= kBucketCost;
  budget_->changed(a_);  // given up at the next ranking once it holds nothing
}

TraceBudget::Standing TraceBudget::BucketCharge::standing() const {
  MutexLock lock(budget_->mu_);
  return a_->standing;
}

WallTime TraceBudget::BucketCharge::bannedUntil() const {
  return WallTime(Duration(a_->bannedUntil.load(std::memory_order_relaxed)));
}

int64_t TraceBudget::BucketCharge::TakeReturned() {
  MutexLock lock(budget_->mu_);
  return std::exchange(a_->returned, 0);
}

size_t TraceBudget::Release(std::vector<Trace> traces) {
  size_t held = 0;
  {
    MutexLock lock(mu_);
    for (const Trace& t : traces) held += t.p_ != nullptr && t.p_->acct != nullptr;
  }
  return held;  // the traces go here, each giving its bytes back
}

}  // namespace korvane::apm
