// Copyright korvane authors.
//
// TraceBudget: one bound on every byte of trace the agent holds, from a
// trace's arrival in its bucket to the end of its batch's upload: traces
// waiting uncompressed (in their bucket, or flushed and waiting for
// compression) and compressed batches (waiting for upload, between two tries,
// being uploaded). The bytes travel as pieces charged to their credentials: a
// trace, then the batch that its bucket's traces become, released when the
// last holder lets the batch go.
//
// At the bound, room is made from the credentials that the service refused
// first, then from those it has not accepted (yet), and last from those it
// accepted (Standing): a peer can make up credentials at will, not have the
// service accept them. Within each, from the credentials that hold most,
// oldest piece first; among the accepted, from those holding more than a
// share first (one string flooding the bound makes room from its own), then
// from those the service accepted last (a peer whose every string the service
// takes holds little under each, and came later). A waiting piece is dropped
// (its bytes freed at once), logged and counted. A standing outlives the
// bucket and the traces of its credentials: it is kept by the credentials'
// digest, fixed in size whatever a peer sends, up to StandingsMax of them. A piece being compressed
// or uploaded is busy: it counts but is never dropped. A trace may take a sixteenth of the bound
// (share), and a bucket sends its traces once they hold as much, so that the few batches being
// compressed or uploaded at once, with the buckets themselves (charged too, never dropped, and kept
// to one share by BucketsMax), leave a share free (the share rule, below): a trace within its share
// always finds room.
//
// Thread-safe. Its lock is taken last, after a bucket's and the send queue's,
// and is never held while calling out.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "client/http/agent_service.h"
#include "client/statsd/statsd.h"
#include "log/limiter.h"
#include "log/logger.h"

namespace korvane::apm {

// The share rule. A batch holds at most two shares while it is compressed (its
// traces, sent once they hold a share, the last one taking up to another), and
// no more once compressed, while it is uploaded; the buckets hold one share at
// most (BucketsMax). None of these is ever dropped, so together they must
// leave a share for the next trace.
inline constexpr size_t kTraceShares = 16;
inline constexpr int kTraceCompressors = 2;  // the intake's compression workers
inline constexpr int kTraceUploads = 5;      // the daemon's upload workers
static_assert(kTraceCompressors * 2 + kTraceUploads * 2 + 1 + 1 <= kTraceShares,
              "the batches being compressed and uploaded at once and the buckets would leave no "
              "share free");

class TraceBudget : public std::enable_shared_from_this<TraceBudget> {
  struct piece;
  struct account;

 public:
  // limit 0: no bound (the bytes are still counted). statsd may be null. The
  // drops go through lines (null: each is written).
  TraceBudget(size_t limit, std::shared_ptr<log::Logger> logger,
              std::shared_ptr<statsd::Client> statsd,
              std::shared_ptr<log::LineLimiter> lines = nullptr);
  ~TraceBudget();
  TraceBudget(const TraceBudget&) = delete;
  TraceBudget& operator=(const TraceBudget&) = delete;

  // One trace's rendered block, held until its batch is compressed or it is
  // dropped. Move-only; its end gives its bytes back.
  class Trace {
   public:
    Trace() = default;
    Trace(Trace&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), p_(std::exchange(other.p_, nullptr)) {}
    Trace& operator=(Trace&& other) noexcept;
    ~Trace();

   private:
    friend class TraceBudget;
    Trace(TraceBudget* budget, piece* p) : budget_(budget), p_(p) {}
    TraceBudget* budget_ = nullptr;
    piece* p_ = nullptr;  // owned
  };

  // Holds a trace of these credentials, making room at the bound; fails when
  // it is larger than a share, or when no room can be made.
  Result<Trace> Hold(const std::string& credentials, std::string block);

  // A flushed batch while it is compressed: its traces still held are busy.
  // Its end lets go of what was not finished.
  class Batch {
   public:
    Batch(Batch&& other) noexcept
        : budget_(other.budget_),
          traces_(std::move(other.traces_)),
          out_(std::exchange(other.out_, nullptr)),
          cost_(other.cost_),
          counted_(other.counted_),
          uncounted_(other.uncounted_) {}
    Batch& operator=(Batch&&) = delete;
    ~Batch();
    size_t size() const { return traces_.size(); }  // the traces still held
    // Trace i's block; valid until Compressed(i).
    std::string_view block(size_t i) const;
    // Traces up to i are in the output: their bytes go (a few traces at a
    // time), and the output, now of outputBytes, takes their place (room made
    // at the bound; the output is charged over it when none can be made, as it
    // cannot wait). Called for each trace in order.
    void Compressed(size_t i, size_t outputBytes);
    // The output now holds bytes (room made as above).
    void Output(size_t bytes);
    // The compressed batch, charged until its last holder lets it go; it may be
    // dropped (its payload emptied) while nobody uploads it.
    std::shared_ptr<http::APMTracesBatch> Finish(std::unique_ptr<http::APMTracesBatch> batch);

   private:
    friend class TraceBudget;
    explicit Batch(TraceBudget* budget) : budget_(budget) {}
    TraceBudget* budget_;
    std::vector<Trace> traces_;
    piece* out_ = nullptr;  // owned: the batch's own piece, busy until finished
    size_t cost_ = 0;       // what it holds besides its output (BatchCost)
    size_t counted_ = 0;    // traces given back
    size_t uncounted_ = 0;  // bytes of those compressed since
  };
  // Claims the traces that were not dropped, in order.
  Batch StartBatch(std::vector<Trace> traces);

  // A finished batch kept busy while it is uploaded.
  class Upload {
   public:
    Upload(Upload&&) = default;
    ~Upload();
    // False when the batch was dropped while it waited: nothing to upload.
    explicit operator bool() const { return ok_; }

   private:
    friend class TraceBudget;
    explicit Upload(bool ok) : ok_(ok) {}
    std::shared_ptr<http::APMTracesBatch> batch_;  // set while busy
    bool ok_;
  };
  // What the service made of the credentials' traces (an upload's answer):
  // refused (4xx, which bans them), not yet known, or accepted (2xx). In this
  // order room is made.
  enum class Standing : uint8_t { kRefused, kUnknown, kAccepted };
  // The service took the credentials' traces; true when it had not before
  // (as far as the standings kept tell). Not during a ban: no upload is sent
  // then, so a 2xx that comes during one answers an upload sent before the
  // refusal, which it does not undo.
  bool Accept(const std::string& credentials, WallTime now);
  // The service refused them; their traces are refused until `until`. The
  // one place a ban is kept: a bucket asks its charge.
  void Refuse(const std::string& credentials, WallTime until);
  // Standings kept apart from buckets: past this many, those of refused
  // credentials whose ban ends first go, then those accepted last.
  size_t StandingsMax() const { return kStandingsPerBucket * BucketsMax(); }
  size_t StandingsKept() const;
  // The credentials' standing, whether or not they have a bucket.
  Standing StandingOf(const std::string& credentials) const;

  // A bucket's own memory, charged to its credentials from its start to its
  // end. Never dropped: the number of buckets is kept to BucketsMax, which
  // bounds them to a share. Gives the credentials' standing, and the sampling
  // counts of their batches dropped here (for the bucket's next batch).
  class BucketCharge {
   public:
    BucketCharge(BucketCharge&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), a_(other.a_) {}
    BucketCharge& operator=(BucketCharge&&) = delete;
    ~BucketCharge();
    Standing standing() const;
    // The end of the credentials' ban (the epoch: none); read without the
    // budget's lock, on every trace.
    WallTime bannedUntil() const;
    // The sampling counts of the credentials' batches dropped since the last call.
    int64_t TakeReturned();

   private:
    friend class TraceBudget;
    BucketCharge(TraceBudget* budget, account* a) : budget_(budget), a_(a) {}
    TraceBudget* budget_;
    account* a_;
  };
  // Room is made for it as for a trace; it is charged whether or not any can
  // be made (a bucket cannot wait). It takes the standing kept for its credentials.
  BucketCharge ChargeBucket(const std::string& credentials);
  size_t BucketsMax() const { return std::max<size_t>(1, share() / kBucketCost); }
  // What the eviction of buckets needs of each, read under one lock.
  struct ChargeState {
    Standing standing;
    uint64_t taken;  // accepted: the order of the acceptance
    bool returned;   // sampling counts wait for the bucket's next batch
  };
  std::vector<ChargeState> StatesOf(const std::vector<const BucketCharge*>& charges) const;
  // Lets these traces go; returns how many were still held (not dropped).
  size_t Release(std::vector<Trace> traces);

  // A batch not made here (tests) is always uploaded.
  static Upload StartUpload(const std::shared_ptr<http::APMTracesBatch>& batch);
  static bool Dropped(const std::shared_ptr<http::APMTracesBatch>& batch);

  size_t limit() const { return limit_; }
  // The most one trace may take, and what a bucket's traces hold when it
  // sends them.
  size_t share() const { return limit_ / kTraceShares; }
  struct Figures {
    size_t held;            // bytes, the buckets' included
    size_t buckets;         // bytes of the buckets
    size_t droppedBatches;  // dropped and still referenced (send queue, retry timer...)
  };
  Figures Now() const;

  // Whether a ban that ends at `until` holds at `now`, to the second.
  static bool Banned(WallTime until, WallTime now);

  // What a trace's piece costs besides its text: its records.
  static constexpr size_t kPieceCost = 256;
  // What a compressed batch costs besides its output, where each holds a
  // credentials string of its own (a peer's one-trace batches): its record
  // and shared count, its entry in the send queue and the queue of its
  // credentials there, its account and ranking here (about 1.6 KB measured,
  // bench/apm BM_MemoryPerQueuedBatch); and three copies of its credentials
  // string, whose length a peer chooses: its record's, its send queue's key,
  // its account's here once its bucket went.
  static constexpr size_t kBatchCost = 2 << 10;
  static constexpr size_t kBatchCredentialsCopies = 3;
  static size_t BatchCost(size_t credentials) {
    return kBatchCost + kBatchCredentialsCopies * credentials;
  }
  // What a bucket costs: its record, its configuration's defaults, its dice,
  // its timers, its trace list once it has sent a batch, two copies of its
  // credentials string (its own and its account's here; about 6 KB measured,
  // 7 KB with a string of kMaxCredentials, bench/apm BM_MemoryPerBucket), and
  // the allocator's own.
  static constexpr size_t kBucketCost = 8 << 10;
  // Standings kept per bucket the bound allows (about 150 bytes each).
  static constexpr size_t kStandingsPerBucket = 4;

 private:
  struct release;  // a finished batch's deleter
  // The lowest standing first; among the accepted, those over a share
  // first, then within it those accepted last; then most bytes first; among
  // equals, the oldest piece first.
  struct rank {
    Standing standing;
    bool over;       // accepted, holding more than a share
    uint64_t taken;  // accepted within a share: the order of its acceptance
    size_t held;
    uint64_t oldest;
    account* a;
    bool operator<(const rank& o) const {
      if (standing != o.standing) return standing < o.standing;
      if (over != o.over) return over;
      if (taken != o.taken) return taken > o.taken;
      if (held != o.held) return held > o.held;
      if (oldest != o.oldest) return oldest < o.oldest;
      return a < o.a;
    }
  };
  // A credentials string's standing, kept by its digest.
  using digest = std::array<uint8_t, 16>;
  struct digestHash {
    size_t operator()(const digest& d) const;
  };
  struct standingRecord {
    Standing standing = Standing::kUnknown;
    WallTime bannedUntil{};  // of refused credentials
    uint64_t taken = 0;      // of accepted ones: the order of their acceptance
  };
  // Which standing goes first when too many are kept: refused ones whose ban
  // ends first, then accepted ones taken last.
  using standingOrder = std::tuple<int, int64_t, digest>;
  static standingOrder orderOf(const standingRecord& r, const digest& d);
  static digest digestOf(const std::string& credentials);
  // Its record, made (room made among the others) when absent.
  standingRecord& recordFor(const digest& d) KVN_REQUIRES(mu_);
  void reorder(const digest& d, const standingRecord& before, const standingRecord& after)
      KVN_REQUIRES(mu_);
  struct dropped {
    std::string credentials;
    int64_t traces;
    bool batch;
  };

  // d: the credentials' digest when the caller has it.
  account* accountFor(const std::string& credentials, const digest* d) KVN_REQUIRES(mu_);
  void charge(piece* p, size_t bytes) KVN_REQUIRES(mu_);
  // Takes p out of its account (its bytes given back).
  void detach(piece* p) KVN_REQUIRES(mu_);
  bool makeRoom(size_t need, std::vector<dropped>* out, std::vector<std::string>* freed)
      KVN_REQUIRES(mu_);
  piece* victim() KVN_REQUIRES(mu_);
  // A busy piece to bytes, room made for its growth.
  void resize(piece* p, size_t bytes, std::vector<dropped>* out, std::vector<std::string>* freed)
      KVN_REQUIRES(mu_);
  void setBusy(piece* p, bool busy) KVN_REQUIRES(mu_);
  // An account's bytes or oldest piece changed: it is ranked again lazily.
  void changed(account* a) KVN_REQUIRES(mu_);
  // Ranks the accounts that changed, and gives up those that hold nothing.
  void rerank() KVN_REQUIRES(mu_);
  void releasePiece(piece* p);
  void report(const std::vector<dropped>& drops) const;

  const size_t limit_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<log::LineLimiter> lines_;
  std::shared_ptr<statsd::Client> statsd_;
  mutable Mutex mu_;
  size_t held_ KVN_GUARDED_BY(mu_) = 0;
  size_t busyHeld_ KVN_GUARDED_BY(mu_) = 0;  // of pieces being compressed or uploaded
  size_t bucketsHeld_ KVN_GUARDED_BY(mu_) = 0;
  size_t droppedBatches_ KVN_GUARDED_BY(mu_) = 0;
  uint64_t nextSeq_ KVN_GUARDED_BY(mu_) = 0;
  // Keyed by a view of the account's own string: one copy of the credentials.
  std::unordered_map<std::string_view, std::unique_ptr<account>> accounts_ KVN_GUARDED_BY(mu_);
  // Whom room is made from first, as of the last ranking; the accounts that
  // changed since wait in dirty_.
  std::set<rank> ranks_ KVN_GUARDED_BY(mu_);
  std::vector<account*> dirty_ KVN_GUARDED_BY(mu_);
  std::unordered_map<digest, standingRecord, digestHash> standings_ KVN_GUARDED_BY(mu_);
  std::set<standingOrder> standingsOrder_ KVN_GUARDED_BY(mu_);
  uint64_t nextTaken_ KVN_GUARDED_BY(mu_) = 1;
};

}  // namespace korvane::apm
