// Copyright korvane authors.
//
// How the agent serves connections (internal to the package): event loops
// that own every read and write of their connections, in every phase of every
// dialogue, at the peer's pace; the workers get bytes already received and post
// their results back to the connection's loop (TaskQueue). A connection is a
// state machine on its loop (Phase): its request lines, then, for a profiler
// dialogue, the wait for the slot's token, the reply (built on a worker), the
// size blocks, the header section (built on a worker) and the profile stream,
// whose bytes go to the slot's aggregation within the stream budget. Trace and
// profile-query dialogues are answered on the loop itself.
//
// Each phase that waits has a deadline of its own (AgentOptions); the loop
// keeps them in a timer heap. The connections open at once are bounded: at
// the bound, a connection that waits (for its peer, or for its slot's token)
// is closed to make room, whichever loop holds it, and past those the profile
// stream silent longest (Evictables). Each phase's rules (what it reads, its
// deadline, its class at the bound, what a cut does) stand in its row of
// phases.h.
//
// Threads: a Loop's connections and everything in Conn are touched by its own
// thread only; a ProfileDialogue is the loop's except while a job of it runs
// on a worker (the job owns it until it posts its result). TaskQueue,
// Evictables and Served's end are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/net/net.h"
#include "base/status.h"
#include "client/probe/aggregation.h"
#include "client/probe/held.h"
#include "client/probe/profile.h"
#include "client/probe/readwriter.h"
#include "client/probe/size_block.h"

namespace korvane::probe {

class Agent;
class Profile;
class Served;

// Work posted to one event loop from any thread; an eventfd wakes the loop.
// After Close, posts fail (their captures released on the poster); Close
// returns what was posted and not yet taken.
class TaskQueue {
 public:
  TaskQueue();
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  int fd() const { return fd_; }
  bool Post(std::function<void()> task);
  // The loop: what was posted, in order.
  std::vector<std::function<void()>> Take();
  std::vector<std::function<void()>> Close();

 private:
  const int fd_;
  Mutex mu_;
  std::vector<std::function<void()>> tasks_ KVN_GUARDED_BY(mu_);
  bool signaled_ KVN_GUARDED_BY(mu_) = false;
  bool closed_ KVN_GUARDED_BY(mu_) = false;
};

// The connections that wait, across all loops, in the order they are given
// up at the connection bound: those still waiting for their request, oldest
// first, then the dialogues that wait for the peer's bytes past their reply,
// for it to read, or for their slot's token, longest first, then the profile
// streams, the one whose peer has been silent longest first (a stream's
// profile is lost with it). A stream that waits for room in the budget is
// waited for by the agent, not by its peer: it is never chosen.
class Evictables {
 public:
  enum Class { kPayload = 0, kPeer = 1, kStream = 2 };
  struct Ticket;
  using Handle = std::shared_ptr<Ticket>;

  // evict runs (under the registry's lock, so it only posts) when the
  // connection is chosen; the connection leaves the count of those in
  // service then, its place going to the one that made it. A stream's since
  // is when its peer was last heard, moved on by Heard.
  Handle Add(Class cls, MonoTime since, Served* served, std::function<void()> evict);
  // The stream's peer sent bytes at `at` (its owner's thread; lock-free).
  static void Heard(const Handle& h, MonoTime at);
  // False when the connection was chosen meanwhile: its owner closes it.
  bool Remove(const Handle& h);
  // Chooses one and runs its evict; false when none waits.
  bool EvictOne();

 private:
  using Key = std::tuple<int, MonoTime, uint64_t>;
  Mutex mu_;
  std::map<Key, Handle> waiting_ KVN_GUARDED_BY(mu_);
  uint64_t seq_ KVN_GUARDED_BY(mu_) = 0;
};

// One connection in service, from its admission until it is dropped, which
// closes it and counts it out (unless it was counted out when it was chosen
// to make room).
class Served {
 public:
  Served(Agent* agent, std::unique_ptr<net::Conn> conn) : agent_(agent), conn_(std::move(conn)) {}
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  net::Conn* conn() const { return conn_.get(); }
  // Leaves the count of connections in service now (it is about to close).
  void Uncount();

 private:
  Agent* agent_;
  std::unique_ptr<net::Conn> conn_;
  std::atomic<bool> counted_{true};
};

// Each phase's rules stand in its row of phases.h (kEnding stays last).
enum class Phase : uint8_t {
  kPayload,     // request lines (and the short dialogues' replies)
  kSlotWait,    // queued for the slot's token, within the lock wait
  kWorker,      // a job of the dialogue runs; nothing is read
  kSizeBlocks,  // the project files the reply asked for
  kStream,      // the profile stream (the header section may still be sent)
  kEnding,      // the dialogue is over; what is queued is sent, then closed
};

// The profiler dialogue of one connection (see the file comment).
struct ProfileDialogue {
  ProfileDialogue(net::Conn* conn, std::shared_ptr<log::Logger> logger)
      : rw(conn, std::move(logger)) {
    rw.CaptureWrites(&built);
  }
  uint64_t connId = 0;
  ReadWriter rw;      // holds the request; writes into built, never reads
  std::string built;  // reply or header section assembled by a job
  std::string tag = "unknown", key;
  Request* req = nullptr;
  std::vector<std::string> keyTexts;
  int64_t lifetime = 0;
  std::shared_ptr<Profile> slot;
  bool holdsToken = false;
  TimerService::TimerId timer = 0;  // the lock wait on the slot timers' clock
  bool cutToMakeRoom = false;       // its loss was logged where it was chosen
  Profile::Handled handled;
  bool firstSample = false, stillFirst = false, readsFiles = false;
  bool accepted = false;  // a continue or last-sample reply
  bool handedOver = false;
  Status recorded;  // offered to Errors when the dialogue ends
  std::unique_ptr<SizeBlockReader> block;
  std::string blockBody;  // the block being read, the slot's once whole
  std::string ProjectFiles::*blockFile = nullptr;
  bool yamlLeft = false, lockLeft = false;  // size blocks still to read, in this order
  std::shared_ptr<SampleInput> input;
};

struct Conn {
  // Unique across the agent's loops: it also names the dialogue among the
  // waiters of a slot that every loop shares.
  uint64_t id = 0;
  std::unique_ptr<Served> served;
  net::Conn* c = nullptr;
  Phase phase = Phase::kPayload;
  std::string in;  // read, not yet taken by a phase
  // What of `in` and of the parsed request its dialogue keeps is past the
  // connection's free share, in the agent's bound.
  HeldBytes::Charge held;
  size_t request = 0;  // the parsed request's footprint
  // The request lines scanned so far: where the current line starts, how far
  // it was searched, and what the complete lines cost.
  size_t lineStart = 0, scanned = 0, payloadCost = 0;
  std::string out;  // replies not yet sent
  size_t sent = 0;
  bool writing() const { return sent < out.size(); }
  MonoTime since, connDeadline, lastRead, lastWrite;
  MonoTime yieldAt = MonoTime::max();      // a quiet stream gives its turn up then
  MonoTime lockWaitEnd = MonoTime::max();  // the slot wait's end
  MonoTime armed = MonoTime::max();        // the earliest timer-heap entry for it
  bool further = false;                    // a dialogue asked for another payload
  bool closing = false;                    // ends once out is sent
  bool lastLF = true;                      // the last stream byte read ended a line
  bool paused = false;                     // the stream waits for room in the budget
  bool dead = false;                       // dropped; freed at the end of the loop's turn
  Status eof;                              // the end of the peer's input, once read
  uint32_t watched = 0;                    // the epoll events asked for; 0 while not in the set
  std::shared_ptr<ProfileDialogue> dlg;
  Evictables::Handle ticket;
  int ticketClass = -1;
};

}  // namespace korvane::probe
