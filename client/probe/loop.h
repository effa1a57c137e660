// Copyright korvane authors.
//
// Loop: one event loop of the agent (internal to the package). It owns an
// epoll set over the listener (shared by every loop, each woken alone), its
// task queue and the connections it admitted, and drives each through the
// phases of serve.h. loop.cpp holds the loop itself, the request lines, the
// short dialogues, writing, deadlines and the connection bound; dialogue.cpp
// the profiler dialogue's phases; phases.h each phase's rules, in one row.
//
// Threads: Run on the loop's own thread; Post, Stop, Drain, Cut and
// ResumePaused from any thread (they post). Everything else runs on the loop.
// Once Run has ended, posts fail: what was posted before runs as Run ends,
// and a job that finds the loop ended lets its dialogue go on its worker.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/probe/serve.h"
#include "client/probe/strand.h"

namespace korvane::probe {

class Loop {
 public:
  explicit Loop(Agent* agent);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Status Init();
  void Run();

  void Stop();
  bool Post(std::function<void()> task) { return queue_->Post(std::move(task)); }
  const std::shared_ptr<TaskQueue>& queue() const { return queue_; }
  // Closes the connections that wait for a first byte or between dialogues,
  // and from then on each that comes to that point.
  void Drain();
  // Ends every connection now.
  void Cut();
  // The stream budget has room again.
  void ResumePaused();

 private:
  using Conns = std::unordered_map<uint64_t, std::unique_ptr<Conn>>;

  // loop.cpp
  bool listen();
  void pauseListener();
  int timeoutMs();
  void acceptReady();
  void onEvent(Conn& c, uint32_t events);
  // Reads what the peer sent into c.in, a bounded amount per turn; false
  // when the connection was dropped.
  Status readIn(Conn& c);
  // Request lines came: read them and serve what is whole.
  void readPayload(Conn& c);
  void servePayloads(Conn& c);
  // The next request's end once all of it is in c.in; an error past the
  // bounds on lines and requests.
  Result<std::optional<size_t>> scanPayload(Conn& c);
  void payloadFailed(Conn& c, const Status& why);
  // Counts what c.in and the parsed request of its dialogue hold past the
  // connection's free share in the agent's bound on held bytes; false when
  // growing it would pass the bound.
  bool holdIn(Conn& c);
  // The refusal of a request that finds no room in that bound.
  Status requestTooLarge() const;
  // Sends what is queued, then settles what the loop waits for.
  void flush(Conn& c);
  // Asks epoll for what the phase waits for, arms its deadline and keeps the
  // connection bound's registry in step; false when the connection was dropped.
  bool settle(Conn& c);
  bool watch(Conn& c, uint32_t events);
  MonoTime deadline(const Conn& c) const;
  void arm(Conn& c);
  void expire(MonoTime now);
  void expired(Conn& c, MonoTime now);
  bool updateEvictable(Conn& c);
  void evict(uint64_t id);
  // Queues bytes to send (the write deadline counts from the first).
  void queue(Conn& c, std::string bytes);
  // Drops the connection; a dialogue still under way is cut with why, as its
  // phase says.
  void drop(Conn& c, const Status& why);
  Conn* find(uint64_t id);

  // dialogue.cpp
  void startProfile(Conn& c, const std::vector<std::string>& lines);
  void acquireSlot(Conn& c);
  void slotGranted(uint64_t id, const std::shared_ptr<ProfileDialogue>& d);
  void slotTimedOut(uint64_t id, const std::shared_ptr<ProfileDialogue>& d);
  // The lock wait ended, whichever clock ended it first: the dialogue leaves
  // the slot's queue and gets the back-off reply, unless it was granted the
  // token meanwhile.
  void lockWaitOver(Conn& c);
  void submitReply(Conn& c);
  void replied(uint64_t id, const std::shared_ptr<ProfileDialogue>& d);
  void backedOff(uint64_t id, const std::shared_ptr<ProfileDialogue>& d);
  void endRefused(Conn& c);
  void sizeBlocks(Conn& c);
  void submitConfiguration(Conn& c);
  void configured(uint64_t id, const std::shared_ptr<ProfileDialogue>& d);
  void readStream(Conn& c);
  void resume(uint64_t id);
  void streamEnded(Conn& c);
  // What a dialogue holds in its size blocks or stream when its connection
  // goes before its end.
  void cutStream(ProfileDialogue& d, const Status& why);
  // A job's result for a connection already gone: what it held is let go.
  // Static: a job that finds its loop ended runs it on its worker.
  static void orphaned(Agent& a, ProfileDialogue& d);
  static void releaseToken(Agent& a, ProfileDialogue& d);
  void endProfile(ProfileDialogue& d);
  // Runs fn on a worker (through strand when given), then back(id, d) on
  // this loop.
  void submit(Conn& c, std::function<void(ProfileDialogue&)> fn,
              void (Loop::*back)(uint64_t, const std::shared_ptr<ProfileDialogue>&),
              Strand* strand = nullptr);

  // phases.h
  struct PhaseRules;
  static const PhaseRules kPhases[];
  static inline const PhaseRules& rules(Phase p);

  Agent* agent_;
  int epfd_ = -1;
  std::shared_ptr<TaskQueue> queue_;
  std::atomic<bool> stop_{false};
  bool draining_ = false;
  Conns conns_;
  std::vector<uint64_t> dead_;  // dropped this turn, freed at its end
  using Timer = std::pair<MonoTime, uint64_t>;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::vector<uint64_t> paused_;      // streams waiting for room in the budget
  std::vector<char> scratch_;         // one read of a stream
  std::optional<MonoTime> resumeAt_;  // the listener rests after an accept failure
  std::chrono::milliseconds backoff_{0};
};

}  // namespace korvane::probe
