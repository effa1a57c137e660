// Copyright korvane authors.
//
// StreamBudget: the agent's bound on profile-stream bytes received and not yet
// parsed, across all connections, and the permits that say which slots'
// aggregations parse at once (one per worker, so that at most that many
// graphs grow at a time; the others' streams wait within the budget).
//
// Bytes: an event loop reserves room before it reads a stream and gives back
// what the read did not use; the aggregation gives bytes back once parsed, but
// for those of a line not yet ended, which stay counted until it ends. Past
// the limit a loop stops reading (the socket pushes back), and the first
// release that makes room again calls the wake callback, which resumes the
// loops. An aggregation that holds a permit may still read up to a window of
// its own unparsed bytes past the limit, so a full budget can never stall the
// parsing that would empty it, nor a line (of kMaxProfileLine at most) its
// end. Only a holder parses, so only holders go past the limit; one whose
// permit goes while the budget is past it and its peer has stopped in the
// middle of a line longer than kKeptLine loses its profile (stalled): held
// bytes never exceed limit + permits x (window + kMaxProfileLine) + a
// shorter line per connection.
//
// Graphs: a slot's graph grows only while its aggregation holds a permit
// (at most permits graphs at once). Once a resting holder's permit goes to
// another, its graph waits (for the slot's next sample, for its PHP side to
// go on between two lines, or for a permit) and counts among the waiting
// graphs, bounded together by graphLimit: past it, room is made from the
// signed query whose waiting graphs hold the most, the one that waited
// longest first (each dropped profile is logged and its slot broken), the
// graph that starts waiting counted with its query's. A query is its signed
// part, whatever text of its signature came, and a peer may open as many
// sub-profiles of it as it likes: what it sends under one query never pushes
// out the profiles of others. Each query the service signs for it counts
// apart: many, each holding less than another's graph, push that one out
// once they pass the bound together. A graph leaves the count when its
// aggregation gets a permit again or ends.
//
// Permits and each aggregation's scheduling fields are guarded by mu_ (the
// aggregations take it to decide what runs next; see aggregation.h). Actions
// that a decision leads to (starting a job, waking a loop) are collected and
// run after mu_ is released. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace korvane::probe {

class Aggregator;

// A profile stream with a permit may read this far ahead of its parsing
// whatever the budget holds.
inline constexpr size_t kStreamWindow = 1u << 20;
// An unfinished line that may stay past the limit when its stream gives its
// permit up (a profile's lines are far shorter).
inline constexpr size_t kKeptLine = 64u << 10;
// The graphs that wait may take this many times profile-graph-limit together.
inline constexpr size_t kWaitingGraphs = 2;

class StreamBudget {
 public:
  using Actions = std::vector<std::function<void()>>;

  // limit: bytes; permits: at least 1; graphLimit: bytes of waiting graphs,
  // 0 for no bound.
  StreamBudget(size_t limit, int permits, size_t graphLimit = 0);
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;

  // Called (without mu_) when bytes are given back after a reader found no room.
  void SetWake(std::function<void()> wake);

  // Gives back room reserved and not used, or bytes parsed or dropped.
  void Release(size_t n);

  size_t limit() const { return limit_; }
  int permits() const { return permits_; }
  // Bytes received and not yet parsed, now and at most so far (tests, logs).
  size_t Held() const;
  size_t HighWater() const;
  // The waiting graphs' bound, and the most they held at once (tests).
  size_t graphLimit() const { return graphLimit_; }
  size_t WaitingGraphsHighWater() const;

 private:
  friend class Aggregator;

  // Up to want bytes of room for a reader; 0 marks the budget as blocked so
  // that the next release wakes the readers.
  size_t reserveLocked(size_t want, bool permitted, size_t ownPending) KVN_REQUIRES(mu_);
  void releaseLocked(size_t n, Actions* then) KVN_REQUIRES(mu_);
  // Counts bytes already received, whatever room is left.
  void holdLocked(size_t n) KVN_REQUIRES(mu_);
  bool holdsLocked(const Aggregator* who) const KVN_REQUIRES(mu_);
  // The permit held (0 to permits - 1), which is also the worker that parses
  // for it; -1 when none is held.
  int permitLocked(const Aggregator* who) const KVN_REQUIRES(mu_);
  // A permit: the one held, a free one, else one taken from the holder that
  // has rested longest, else a place in the queue (false): `who` is granted
  // one in turn (Aggregator::granted).
  bool takePermitLocked(const std::shared_ptr<Aggregator>& who, Actions* then) KVN_REQUIRES(mu_);
  // A holder whose work waits for its peer: its permit goes to a waiter, at
  // once when one waits, else to the next that asks.
  void restLocked(Aggregator* who, Actions* then) KVN_REQUIRES(mu_);
  // A resting holder's permit goes to another: its graph waits; past the
  // limit, with a line longer than kKeptLine unfinished, its profile goes.
  void permitTakenLocked(Aggregator* who, Actions* then) KVN_REQUIRES(mu_);
  // The waiting graphs: who's joins them (its query's or another's make room
  // for it, see above), or leaves them.
  void graphWaitsLocked(Aggregator* who, Actions* then) KVN_REQUIRES(mu_);
  void graphWorksLocked(const Aggregator* who) KVN_REQUIRES(mu_);
  // Leaves the queue, or gives the permit back for good.
  void dropPermitLocked(const Aggregator* who, Actions* then) KVN_REQUIRES(mu_);
  void grantLocked(Actions* then) KVN_REQUIRES(mu_);

  enum class Permit { kWaiting, kHolding, kResting };
  struct Permitted {
    Permit state;
    int index;  // -1 while waiting
  };

  struct WaitingGraph {
    const Aggregator* key;
    std::weak_ptr<Aggregator> who;
    size_t bytes;
    uint64_t since;  // order of arrival among the waiting graphs
  };
  // The waiting graphs of one signed query, waiting longest first.
  struct QueryGraphs {
    std::string signedPart;  // its key in graphs_
    size_t bytes = 0;
    std::list<WaitingGraph> graphs;
  };
  // Queries by the bytes their graphs hold, then by the longest wait: the
  // last makes room first.
  using Weight = std::tuple<size_t, uint64_t, QueryGraphs*>;
  static Weight weightOf(QueryGraphs* q) {
    return {q->bytes, UINT64_MAX - q->graphs.front().since, q};
  }
  struct GraphAt {
    QueryGraphs* query;
    std::list<WaitingGraph>::iterator at;
  };

  const size_t limit_;
  const int permits_;
  const size_t graphLimit_;
  mutable Mutex mu_;
  size_t held_ KVN_GUARDED_BY(mu_) = 0;
  size_t high_ KVN_GUARDED_BY(mu_) = 0;
  bool blocked_ KVN_GUARDED_BY(mu_) = false;
  std::vector<int> free_ KVN_GUARDED_BY(mu_);                                    // permits
  std::unordered_map<const Aggregator*, Permitted> states_ KVN_GUARDED_BY(mu_);  // none: absent
  std::deque<std::shared_ptr<Aggregator>> waiting_ KVN_GUARDED_BY(mu_);
  std::list<Aggregator*> resting_ KVN_GUARDED_BY(mu_);  // oldest first
  // By their query's signed part (stable addresses, for the two indexes).
  std::unordered_map<std::string, QueryGraphs> graphs_ KVN_GUARDED_BY(mu_);
  std::set<Weight> heaviest_ KVN_GUARDED_BY(mu_);  // one entry per query in graphs_
  std::unordered_map<const Aggregator*, GraphAt> graphAt_ KVN_GUARDED_BY(mu_);
  uint64_t graphsSince_ KVN_GUARDED_BY(mu_) = 0;
  size_t graphBytes_ KVN_GUARDED_BY(mu_) = 0;
  size_t graphHigh_ KVN_GUARDED_BY(mu_) = 0;
  std::function<void()> wake_ KVN_GUARDED_BY(mu_);
};

}  // namespace korvane::probe
