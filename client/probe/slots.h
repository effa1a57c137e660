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
#include <string>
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
  void Blacklist(const std::string& key, const std::string& expires);
  void Tombstone(const std::string& key);
  void Remove(const std::string& key, bool cancel);
  bool HasProfileByCredentials(const std::string& probeID, const std::string& probeToken) const;

  // Open and blacklisted entries, and tombs (tests).
  size_t size() const;
  size_t tombs() const;

  const Verifier& verifier() const { return verifier_; }
  TimerService* timers() const { return timers_; }

 private:
  struct Entry {
    std::shared_ptr<Profile> profile;  // none: blacklisted
    uint64_t gen = 0;
    TimerService::TimerId timer = 0;
    std::string query;  // the signed part, of an open slot
  };
  struct Tomb {
    uint64_t gen = 0;
    TimerService::TimerId timer = 0;
  };
  // Delay until a Unix-seconds instant, clamped to kMaxSlotLife; negative when past.
  std::chrono::nanoseconds untilExpiry(int64_t expires) const;
  // Stops the entry's timer (unless it is the one firing) and forgets it.
  void eraseLocked(std::map<std::string, Entry>::iterator it, bool stopTimer = true)
      KVN_REQUIRES(mu_);
  void removeIfGen(const std::string& key, uint64_t gen, bool cancel);

  Verifier verifier_;
  std::shared_ptr<log::Logger> logger_;
  TimerService* timers_;
  const Aggregator::Env* env_;
  std::chrono::nanoseconds tombLife_;

  mutable Mutex mu_;
  std::map<std::string, Entry> profiles_ KVN_GUARDED_BY(mu_);
  std::map<std::string, Tomb> tombs_ KVN_GUARDED_BY(mu_);
  std::map<std::string, size_t> open_ KVN_GUARDED_BY(mu_);  // open slots per query
  uint64_t gen_ KVN_GUARDED_BY(mu_) = 0;
};

}  // namespace korvane::probe
