// Copyright korvane authors.
//
// Aggregator: the aggregation of one profile slot, from its first sample until
// the profile is queued for upload or the slot is cancelled. It holds the
// merged graph and no thread: the bytes of each sample are parsed as they
// arrive by a strand of jobs on the agent's workers (one job of a slot at a
// time, in order, each a bounded batch that submits its successor), started by
// the arrival of bytes. Once the sample that completes the profile is parsed,
// the last job tags, transforms (failing closed around the anonymiser), writes
// it and queues it on the agent's Profiles, never waiting for room (a profile
// that finds the queue full is dropped and logged). A slot that waits for its
// next sample holds its graph only; once it has lost its parsing permit too,
// that graph counts among the waiting ones, which the budget bounds together
// (past the bound, room is made from the signed query whose waiting graphs
// hold the most).
//
// SampleInput is one sample's profile text on its way from its connection
// (an event loop reads it) to the strand. The loop reserves room in the
// StreamBudget before each read (Reserve), hands the bytes over (Append), says
// when the peer has been quiet for a while (Idle) and when the stream ended
// (End); it stops reading when Reserve gives no room and goes on when its
// wake runs. A sample whose parsing failed is failed(): its connection reads
// the rest and drops it. Only a slot's aggregation that holds a permit parses.
//
// Threads: the loop that owns a sample's connection calls its loop-side
// methods; Cancel, Running and Shutdown from any thread; the strand runs on
// the workers. Scheduling fields are guarded by the budget's lock; a sample's
// unparsed bytes by its own (a leaf). Each slot run owns its state: a
// cancelled run winding down never touches its successor's.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chunked_buffer.h"
#include "base/mutex.h"
#include "client/graph/decoder.h"
#include "client/graph/profile.h"
#include "client/probe/pending.h"
#include "client/probe/stream_budget.h"
#include "client/probe/workers.h"
#include "log/limiter.h"
#include "log/logger.h"

namespace korvane::probe {

class Aggregator;
class Profile;

// Every aggregation of an agent, so that the agent's end can drop those still
// open (a slot that waits for samples that never come). Thread-safe.
class Aggregations {
 public:
  void Track(const std::shared_ptr<Aggregator>& a);
  // Drops what each holds; REQUIRES: no job of theirs runs any more.
  void ShutdownAll();

 private:
  Mutex mu_;
  std::vector<std::weak_ptr<Aggregator>> all_ KVN_GUARDED_BY(mu_);
};

class SampleInput {
 public:
  const std::string& tag() const { return tag_; }
  // The aggregation stopped (this sample's text was refused, or the slot was
  // cancelled): the rest of the stream is read and dropped.
  bool failed() const { return failed_.load(); }
  // Its own text was refused (already logged), rather than the slot stopped.
  bool refused() const { return refused_.load(); }

  // The loop's side. Room to read now (0: wait for the wake), the bytes read
  // (within the room reserved), bytes read before the stream began (counted
  // whatever the budget holds), and the peer having sent nothing for a while
  // (what it sent is parsed, and its turn may go to another).
  size_t Reserve(size_t want);
  void Append(std::string_view bytes);
  void AppendHeld(std::string_view bytes);
  void Idle();

 private:
  friend class Aggregator;
  std::shared_ptr<Aggregator> run_;  // none when nothing would take its text
  std::string tag_;
  std::shared_ptr<Profile> slot_;  // kept while its bytes wait for the strand
  std::function<void()> wake_;     // resumes its connection's reading
  std::atomic<bool> failed_{false};
  std::atomic<bool> refused_{false};
  Mutex mu_;
  io::ChunkedBuffer bytes_ KVN_GUARDED_BY(mu_);
  // Guarded by the budget's lock (see Aggregator).
  bool ended_ = false;   // the stream ended: nothing more will be appended
  bool idle_ = false;    // the peer has sent nothing for a while
  bool upload_ = false;  // this sample completes the profile
  PendingProfile pending_;
};

class Aggregator : public std::enable_shared_from_this<Aggregator> {
 public:
  struct Env {
    WorkerPool* pool = nullptr;
    StreamBudget* budget = nullptr;
    Aggregations* all = nullptr;
    std::shared_ptr<log::Logger> logger;
    // The most a profile's graph and headers may take; 0: no bound.
    size_t graphLimit = 0;
    // The agent's line limiter (it outlives the slots and aggregations);
    // null: every line is written.
    log::LineLimiter* lines = nullptr;
  };
  // slot: the profile it aggregates, marked broken when the budget drops it;
  // query: the signed part of the slot's query, whose waiting graphs make
  // room together.
  explicit Aggregator(const Env& env, std::weak_ptr<Profile> slot = {}, std::string query = {})
      : env_(env), budget_(env.budget), slot_(std::move(slot)), query_(std::move(query)) {}
  ~Aggregator();
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // A new sample of the slot, after the samples opened before. wake runs on
  // any thread when the sample's connection may read again.
  std::shared_ptr<SampleInput> Open(std::shared_ptr<Profile> slot, std::string tag,
                                    std::function<void()> wake);
  // The hand-over: false when the aggregation had already stopped. handed
  // runs in the same step when it did not (never with another lock taken).
  bool End(SampleInput* in, bool upload, PendingProfile pending,
           const std::function<void()>& handed);

  // Stops the aggregation: samples still coming are dropped, the graph too.
  // also runs in the same step, whether or not it still ran.
  void Cancel(const std::function<void()>& also = nullptr);
  bool Running() const;
  // The agent goes: drops everything now, on the calling thread.
  void Shutdown();

 private:
  friend class SampleInput;
  size_t reserve(size_t want);
  void append(SampleInput* in, std::string_view bytes, bool held);
  void idle(SampleInput* in);
  void scheduleLocked(StreamBudget::Actions* then) KVN_REQUIRES(budget_->mu_);
  void submitLocked() KVN_REQUIRES(budget_->mu_);
  // Work waits: a job when the permit is held, else a place in the queue.
  void wantLocked(StreamBudget::Actions* then) KVN_REQUIRES(budget_->mu_);
  void maybeRestLocked(StreamBudget::Actions* then) KVN_REQUIRES(budget_->mu_);
  // The budget calls the methods below under its lock: this tells the
  // analysis that it is this aggregation's budget (checked; a stranger's
  // call ends the process).
  void lockedBy(const StreamBudget& budget) const KVN_REQUIRES(budget.mu_)
      KVN_ASSERT_CAPABILITY(budget_->mu_);
  const std::string& query() const { return query_; }
  // A permit comes.
  void granted(StreamBudget::Actions* then) KVN_REQUIRES(budget_->mu_);
  // Bytes of its unfinished line.
  size_t carried() const KVN_REQUIRES(budget_->mu_);
  // Its permit went while the budget was past its limit and its peer had
  // stopped in the middle of a line: the profile is dropped (logged).
  void stalled() const;
  // The graph's size as of the last bytes parsed, 0 once the run stopped.
  size_t graph() const KVN_REQUIRES(budget_->mu_);
  // Its graph made room when the waiting graphs passed their bound: the
  // profile is dropped (logged), its later samples refused.
  void dropped(StreamBudget::Actions* then) KVN_REQUIRES(budget_->mu_);
  void cancelLocked(const std::function<void()>& also) KVN_REQUIRES(budget_->mu_);
  void work();
  // Drops what the run holds; its pending bytes leave the budget.
  void cleanUp(bool announce);
  // The slot's graph and a reader for the sample, made on its first bytes.
  void startSample(const SampleInput& in, const Profile& slot);
  bool parse(SampleInput& in, io::ChunkedBuffer bytes);
  // n parsed bytes leave the budget, but for those an unfinished line holds
  // (the parser's carry stays counted until its line ends or the parser goes).
  void parsedLocked(size_t n, StreamBudget::Actions* then) KVN_REQUIRES(budget_->mu_);
  bool closeSample(SampleInput& in);
  void failSample(SampleInput& in, Profile& slot, const Status& st);
  bool finish(SampleInput& in, Profile& slot);

  friend class StreamBudget;

  const Env env_;
  StreamBudget* const budget_;
  const std::weak_ptr<Profile> slot_;
  const std::string query_;

  std::deque<std::shared_ptr<SampleInput>> inputs_ KVN_GUARDED_BY(budget_->mu_);
  size_t pending_ KVN_GUARDED_BY(budget_->mu_) = 0;      // appended, not yet parsed
  size_t carried_ KVN_GUARDED_BY(budget_->mu_) = 0;      // parsed into an unfinished line
  bool scheduled_ KVN_GUARDED_BY(budget_->mu_) = false;  // a job is queued or running
  bool canceled_ KVN_GUARDED_BY(budget_->mu_) = false;
  bool closed_ KVN_GUARDED_BY(budget_->mu_) = false;  // finished or cancelled
  // The graph's size in memory as its bound counts it, as of the last bytes
  // parsed; and the tag of the last sample opened (logs).
  size_t graph_ KVN_GUARDED_BY(budget_->mu_) = 0;
  std::string tag_ KVN_GUARDED_BY(budget_->mu_);

  // The strand's own: touched by one job at a time.
  std::unique_ptr<graph::Profile> aggreg_;
  std::unique_ptr<graph::Unmarshaller> parser_;
  size_t parsed_ = 0;     // bytes of the current sample
  size_t footprint_ = 0;  // of the graph, measured as the parser goes
  bool refused_ = false;  // the strand stopped the run itself (logged already)
};

}  // namespace korvane::probe
