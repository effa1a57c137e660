// Copyright korvane authors.
//
// Slots: the agent's table of open profiles, keyed by the request's UniqId
// (signature plus sub-profile). It creates a slot on a profile's first sample,
// refuses keys that failed (blacklisted) or just completed (tombs), drops
// slots when their query expires, and tells the trace intake whether a
// profile of given credentials is open. A slot created by Get comes with its
// token held by the caller (see profile.h for the token and its waiters).
//
// Thread-safe: every operation takes the table's lock for map work only; a
// slot's own lock is waited for outside it. Timers run on the agent's
// TimerService and hold the table weakly; each timer removes only the entry it
// was armed for, so a key reused after a removal keeps its new slot. The
// slots' aggregations run in the agent's environment (workers and budget),
// which outlives the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "client/probe/profile.h"
#include "log/logger.h"

namespace korvane::probe {

// The text of the error that marks a tombed key.
inline constexpr std::string_view kTombSlotError = "This profile is in a tomb";
bool IsTombSlotError(const Status& st);

// Timer delays never exceed this, whatever expiry a query names: a slot or a
// mark can never outlive a day.
inline constexpr std::chrono::hours kMaxSlotLife{24};

// Open slots one signed query may hold at once. Each sub-profile of a query is
// a slot of its own, and the peer names the sub-profiles; a page's calls to
// other services stay far below this.
inline constexpr size_t kMaxSlotsPerSignature = 128;

// The two unsigned parts of a slot's key, which the table, its marks and the
// slot's profile keep: longer ones are refused before any slot is made. The
// extension's sub-profile is a parent id, ":" and an id of 9 characters (19
// bytes at most); a signature is 100 characters of base64 (74 bytes).
inline constexpr size_t kMaxSubProfileBytes = 255;
inline constexpr size_t kMaxSignatureBytes = 511;
// Fails with "'sub_profile' may hold at most 255 bytes, this one 900000" (or
// 'signature' and its bound).
Status SlotKeyFits(std::string_view signature, std::string_view subProfile);

// Tombs and erroneous marks one signed query may leave, and all queries
// together; past either the oldest goes first (of the query, or of all). A
// tomb lives 30 s, a mark until its query expires (a day at most).
inline constexpr size_t kMaxTombsPerSignature = kMaxSlotsPerSignature;
inline constexpr size_t kMaxMarksPerSignature = kMaxSlotsPerSignature;
inline constexpr size_t kMaxTombs = 4096;
inline constexpr size_t kMaxMarks = 4096;

class Slots : public std::enable_shared_from_this<Slots> {
 public:
  Slots(Verifier verifier, std::shared_ptr<log::Logger> logger, TimerService* timers,
        const Aggregator::Env* env, std::chrono::nanoseconds tombLife = std::chrono::seconds(30));
  ~Slots();

  struct Got {
    std::shared_ptr<Profile> profile;
    bool created = false;  // the slot is new and its token is the caller's
  };
  // key: the request's UniqId; query: its query's signed part, which counts
  // the slots open for one query.
  Result<Got> Get(const std::vector<std::string>& acceptedServerIDs, const std::string& key,
                  const std::string& expires, const std::string& query);
  // Marks key as erroneous until expires, the expiry of the slot's verified
  // query (its first accepted sample's), clamped as the slots' are. An expiry
  // that is past or does not read makes a mark that lives as long as a tomb:
  // such a query opens no slot anyway. query: that query's signed part.
  void Blacklist(const std::string& key, const std::string& expires, const std::string& query);
  // query: the signed part of the slot's verified query.
  void Tombstone(const std::string& key, const std::string& query);
  void Remove(const std::string& key, bool cancel);
  bool HasProfileByCredentials(const std::string& probeID, const std::string& probeToken) const;

  // Open and blacklisted entries, tombs, and blacklisted entries alone (tests).
  size_t size() const;
  size_t tombs() const;
  size_t marks() const;

  const Verifier& verifier() const { return verifier_; }
  TimerService* timers() const { return timers_; }

 private:
  // What one signed query holds in the table: its open slots, and the gens of
  // its tombs and marks, oldest first.
  struct QueryUse {
    size_t open = 0;
    std::set<uint64_t> tombs, marks;
  };
  using QueryIt = std::map<std::string, QueryUse>::iterator;
  struct Entry {
    std::shared_ptr<Profile> profile;  // none: blacklisted
    uint64_t gen = 0;
    TimerService::TimerId timer = 0;
    QueryIt query;
  };
  struct Tomb {
    uint64_t gen = 0;
    TimerService::TimerId timer = 0;
    QueryIt query;
  };
  // Delay until a Unix-seconds instant, clamped to kMaxSlotLife; negative when past.
  std::chrono::nanoseconds untilExpiry(int64_t expires) const;
  QueryIt useLocked(const std::string& query) KVN_REQUIRES(mu_);
  void releaseLocked(QueryIt q) KVN_REQUIRES(mu_);
  // Stop the entry's timer (unless it is the one firing) and forget it.
  void eraseLocked(std::map<std::string, Entry>::iterator it, bool stopTimer = true)
      KVN_REQUIRES(mu_);
  void eraseTombLocked(std::map<std::string, Tomb>::iterator it, bool stopTimer = true)
      KVN_REQUIRES(mu_);
  // Make room for one more tomb (else mark) of query: its oldest, then the
  // oldest of all, go at the bounds. Gives the bounds met, for the log.
  std::vector<std::string> roomLocked(const std::string& query, bool tomb) KVN_REQUIRES(mu_);
  // Timers carry the gen of what they were armed for, not its key.
  void removeIfGen(uint64_t gen, bool cancel);
  void endTomb(uint64_t gen);

  Verifier verifier_;
  std::shared_ptr<log::Logger> logger_;
  TimerService* timers_;
  const Aggregator::Env* env_;
  std::chrono::nanoseconds tombLife_;

  mutable Mutex mu_;
  std::map<std::string, Entry> profiles_ KVN_GUARDED_BY(mu_);
  std::map<std::string, Tomb> tombs_ KVN_GUARDED_BY(mu_);
  std::map<std::string, QueryUse> queries_ KVN_GUARDED_BY(mu_);
  // The key of every entry and tomb by its gen; marks' and tombs' gens, oldest first.
  std::map<uint64_t, const std::string*> keys_ KVN_GUARDED_BY(mu_);
  std::set<uint64_t> markOrder_ KVN_GUARDED_BY(mu_);
  std::set<uint64_t> tombOrder_ KVN_GUARDED_BY(mu_);
  uint64_t gen_ KVN_GUARDED_BY(mu_) = 0;
};

}  // namespace korvane::probe
