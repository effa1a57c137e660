// Copyright korvane authors.

#include "client/probe/aggregation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "client/graph/encoder.h"
#include "client/osversion/osversion.h"
#include "client/probe/agent.h"
#include "client/probe/lines.h"
#include "client/probe/profile.h"
#include "client/probe/protocol.h"

namespace korvane::probe {
namespace {

// Bytes one job parses before it lets other work have the worker.
constexpr size_t kBatch = 1u << 20;

}  // namespace

void Aggregations::Track(const std::shared_ptr<Aggregator>& a) {
  MutexLock lock(mu_);
  std::erase_if(all_, [](const auto& w) { return w.expired(); });
  all_.push_back(a);
}

void Aggregations::ShutdownAll() {
  std::vector<std::weak_ptr<Aggregator>> all;
  {
    MutexLock lock(mu_);
    all.swap(all_);
  }
  for (auto& w : all) {
    if (auto a = w.lock()) a->Shutdown();
  }
}

Aggregator::~Aggregator() = default;

std::shared_ptr<SampleInput> Aggregator::Open(std::shared_ptr<Profile> slot, std::string tag,
                                              std::function<void()> wake) {
  auto in = std::make_shared<SampleInput>();
  in->tag_ = std::move(tag);
  in->slot_ = std::move(slot);
  in->wake_ = std::move(wake);
  MutexLock lock(budget_->mu_);
  tag_ = in->tag_;
  if (closed_ || canceled_) {
    in->failed_ = true;  // nothing will take its text
    in->slot_.reset();
    return in;
  }
  in->run_ = shared_from_this();
  inputs_.push_back(in);
  return in;
}

size_t SampleInput::Reserve(size_t want) { return run_ ? run_->reserve(want) : want; }

void SampleInput::Append(std::string_view bytes) {
  if (run_) run_->append(this, bytes, false);
}

void SampleInput::AppendHeld(std::string_view bytes) {
  if (run_) run_->append(this, bytes, true);
}

void SampleInput::Idle() {
  if (run_) run_->idle(this);
}

size_t Aggregator::reserve(size_t want) {
  StreamBudget::Actions then;
  size_t n;
  {
    MutexLock lock(budget_->mu_);
    n = budget_->reserveLocked(want, budget_->holdsLocked(this), pending_);
    // Bytes wait here while others parse, or while unfinished lines hold the
    // budget: a permit, in turn, frees them or lets this stream read.
    if (n == 0) wantLocked(&then);
  }
  for (auto& a : then) a();
  return n;
}

void Aggregator::append(SampleInput* in, std::string_view bytes, bool held) {
  StreamBudget::Actions then;
  {
    MutexLock lock(budget_->mu_);
    if (held) budget_->holdLocked(bytes.size());
    if (closed_ || canceled_) {
      // Nobody parses them any more: they leave at once.
      budget_->releaseLocked(bytes.size(), &then);
    } else {
      // The bytes and their count go in together: the strand that takes the
      // one always sees the other.
      {
        MutexLock b(in->mu_);
        in->bytes_.Append(bytes);
      }
      pending_ += bytes.size();
      in->idle_ = false;
      wantLocked(&then);
    }
  }
  for (auto& a : then) a();
}

void Aggregator::idle(SampleInput* in) {
  StreamBudget::Actions then;
  {
    MutexLock lock(budget_->mu_);
    in->idle_ = true;
    // What waits in a block being filled is parsed now; with nothing left,
    // the permit may go to a stream that waits.
    if (pending_ > 0) {
      wantLocked(&then);
    } else {
      maybeRestLocked(&then);
    }
  }
  for (auto& a : then) a();
}

bool Aggregator::End(SampleInput* in, bool upload, PendingProfile pending,
                     const std::function<void()>& handed) {
  StreamBudget::Actions then;
  {
    MutexLock lock(budget_->mu_);
    if (closed_ || canceled_) return false;  // pending leaves the count with the token
    handed();
    in->ended_ = true;
    in->upload_ = upload;
    in->pending_ = std::move(pending);
    wantLocked(&then);
  }
  for (auto& a : then) a();
  return true;
}

void Aggregator::Cancel(const std::function<void()>& also) {
  MutexLock lock(budget_->mu_);
  cancelLocked(also);
}

void Aggregator::cancelLocked(const std::function<void()>& also) {
  if (also) also();
  if (closed_ || canceled_) return;
  canceled_ = true;
  for (auto& in : inputs_) in->failed_ = true;
  // The strand drops what the run holds, on a worker: a large graph is not
  // freed on an event loop.
  if (!scheduled_) {
    scheduled_ = true;
    submitLocked();
  }
}

bool Aggregator::Running() const {
  MutexLock lock(budget_->mu_);
  return !closed_ && !canceled_;
}

void Aggregator::Shutdown() {
  {
    MutexLock lock(budget_->mu_);
    canceled_ = true;
  }
  cleanUp(false);
}

void Aggregator::wantLocked(StreamBudget::Actions* then) {
  if (scheduled_ || closed_ || canceled_) return;
  if (budget_->takePermitLocked(shared_from_this(), then)) scheduleLocked(then);
}

void Aggregator::scheduleLocked(StreamBudget::Actions* then) {
  (void)then;
  scheduled_ = true;
  submitLocked();
}

void Aggregator::submitLocked() {
  // The slot's parsing stays on its permit's worker: one thread, one heap.
  auto job = [self = shared_from_this()](std::stop_token) { self->work(); };
  const int worker = budget_->permitLocked(this);
  if (worker >= 0) {
    env_.pool->SubmitTo(worker, std::move(job));
  } else {
    env_.pool->Submit(std::move(job));
  }
}

void Aggregator::lockedBy(const StreamBudget& budget) const {
  if (&budget != budget_) std::abort();
}

void Aggregator::granted(StreamBudget::Actions* then) {
  if (!scheduled_ && !closed_ && !canceled_) scheduleLocked(then);
  // A stream that waited for the budget may read its window now.
  for (auto& in : inputs_) {
    if (!in->ended_ && in->wake_) then->push_back(in->wake_);
  }
}

size_t Aggregator::carried() const { return carried_; }

void Aggregator::stalled() const {
  std::shared_ptr<SampleInput> in;
  {
    MutexLock lock(budget_->mu_);
    if (closed_ || canceled_ || inputs_.empty()) return;
    in = inputs_.front();
  }
  log::Limited(env_.lines, env_.logger.get(), kinds::kStreamStalled, in->tag());
  // As a broken stream: later samples of the slot are refused.
  in->slot_->Cancel();
}

size_t Aggregator::graph() const {
  return closed_ || canceled_ ? 0 : graph_;  // one about to go waits for nothing
}

void Aggregator::dropped(StreamBudget::Actions* then) {
  if (closed_ || canceled_) return;
  std::shared_ptr<Profile> slot = slot_.lock();
  // Broken in the same step: a sample that comes next is refused, never
  // accepted into a run that is gone.
  cancelLocked([&slot] {
    if (slot) slot->MarkBroken();
  });
  // Told here, once: its connection, if a sample is still coming, reads the
  // rest and drops it quietly.
  for (auto& in : inputs_) in->refused_ = true;
  then->push_back([slot = std::move(slot), logger = env_.logger, lines = env_.lines, tag = tag_,
                   limit = budget_->graphLimit()] {
    log::Limited(lines, logger.get(), kinds::kWaitingDropped, tag, limit >> 20, kWaitingGraphs);
    if (slot) slot->DropFiles();
  });
}

void Aggregator::maybeRestLocked(StreamBudget::Actions* then) {
  if (scheduled_ || pending_ > 0) return;
  // A peer that paused only between two writes keeps the turn: giving it up
  // at every pause would have every stream's graph grow at once.
  for (auto& in : inputs_) {
    if (in->ended_ || !in->idle_) return;  // work to do, or the peer is sending
  }
  budget_->restLocked(this, then);
}

void Aggregator::work() {
  size_t done = 0;
  for (;;) {
    std::shared_ptr<SampleInput> in;
    io::ChunkedBuffer bytes;
    bool ended = false;
    {
      StreamBudget::Actions then;
      MutexLock lock(budget_->mu_);
      if (canceled_ || closed_) break;
      if (inputs_.empty() || !budget_->holdsLocked(this)) {
        scheduled_ = false;
        if (!inputs_.empty()) {
          wantLocked(&then);  // the permit went to another while this one rested
        } else {
          maybeRestLocked(&then);
        }
        lock.Unlock();
        for (auto& a : then) a();
        return;
      }
      if (done >= kBatch) {
        // Other slots' work and the replies get their turn; this one goes on
        // behind them.
        submitLocked();
        return;
      }
      in = inputs_.front();
      {
        // Full blocks are taken as they fill, and the buffer goes on in ever
        // larger blocks; the one being filled is taken too at the end, once
        // the peer has been quiet a while, or when the stream waits for room
        // in its window.
        MutexLock b(in->mu_);
        if (!in->ended_) bytes = in->bytes_.TakeFull();
        if (in->ended_ || (bytes.empty() && (in->idle_ || pending_ >= kStreamWindow / 2))) {
          bytes = std::move(in->bytes_);
          in->bytes_ = io::ChunkedBuffer();
        }
      }
      ended = in->ended_;
      if (bytes.empty() && !ended) {
        scheduled_ = false;
        maybeRestLocked(&then);
        lock.Unlock();
        for (auto& a : then) a();
        return;
      }
    }
    const size_t n = bytes.size();
    const bool ok = parse(*in, std::move(bytes));
    {
      StreamBudget::Actions then;
      {
        MutexLock lock(budget_->mu_);
        parsedLocked(n, &then);
        // A stream that filled its window waits for this: it may read again.
        if (budget_->holdsLocked(this)) {
          for (auto& next : inputs_) {
            if (!next->ended_ && next->wake_) then.push_back(next->wake_);
          }
        }
      }
      for (auto& a : then) a();
    }
    done += n;
    if (!ok || !ended) continue;
    const bool closed = closeSample(*in);
    bool over;
    {
      StreamBudget::Actions then;
      {
        MutexLock lock(budget_->mu_);
        parsedLocked(0, &then);  // the sample's parser went, and what it carried
        if (closed && !inputs_.empty() && inputs_.front() == in) inputs_.pop_front();
        over = closed_;
      }
      for (auto& a : then) a();
    }
    if (over) break;
  }
  bool announce;
  {
    MutexLock lock(budget_->mu_);
    announce = canceled_ && !refused_;
  }
  cleanUp(announce);
}

void Aggregator::cleanUp(bool announce) {
  std::deque<std::shared_ptr<SampleInput>> inputs;
  StreamBudget::Actions then;
  {
    MutexLock lock(budget_->mu_);
    closed_ = true;
    scheduled_ = false;
    inputs.swap(inputs_);
    for (auto& in : inputs) {
      in->failed_ = true;
      MutexLock b(in->mu_);
      in->bytes_ = io::ChunkedBuffer();
    }
    budget_->releaseLocked(pending_ + carried_, &then);
    pending_ = 0;
    carried_ = 0;
    budget_->dropPermitLocked(this, &then);
    graph_ = 0;
  }
  for (auto& a : then) a();
  // A program that failed or was stopped ends its profile this way: no error.
  if (announce) env_.logger->Debugln("Aggregation canceled.");
  // Whatever the samples still held (a profile in flight among them) goes here.
  inputs.clear();
  parser_.reset();
  aggreg_.reset();
}

void Aggregator::startSample(const SampleInput& in, const Profile& slot) {
  if (!aggreg_) {
    Status osErr;
    std::string header = osversion::GetOSHeader(&osErr);
    if (!osErr.ok()) log::Limited(env_.lines, env_.logger.get(), kinds::kOSInfo, osErr.message());
    if (header.empty()) header = "unknown";
    std::shared_ptr<const graph::Transformer> transformer;
    if (auto config = slot.Configuration()) transformer = config->Transformer;
    aggreg_ = graph::NewProfile(transformer, header);
  }
  if (!parser_) {
    env_.logger->Debugf("[{}] Aggregating graph\n", in.tag());
    parser_ = std::make_unique<graph::Unmarshaller>(aggreg_.get(), env_.logger.get());
    parser_->SetLimiter(env_.lines);
    parser_->SetBounds({.line = kMaxProfileLine,
                        .memory = env_.graphLimit,
                        .memorySetting = "profile-graph-limit"});
    parsed_ = 0;
  }
}

void Aggregator::parsedLocked(size_t n, StreamBudget::Actions* then) {
  const size_t carried = parser_ ? parser_->carried() : 0;
  graph_ = footprint_;
  pending_ -= std::min(n, pending_);
  // A carry grows only by bytes just parsed: n + carried_ >= carried.
  budget_->releaseLocked(n + carried_ - carried, then);
  carried_ = carried;
}

bool Aggregator::parse(SampleInput& in, io::ChunkedBuffer bytes) {
  Profile& slot = *in.slot_;
  startSample(in, slot);
  parsed_ += bytes.size();
  // Each block is freed once its lines are merged.
  Status st = parsed_ > kMaxProfileStream
                  ? Status(StatusCode::kOutOfRange,
                           fmt::format("Profile text larger than {} MiB", kMaxProfileStream >> 20))
                  : parser_->Consume(&bytes);
  footprint_ = parser_->Footprint();
  if (st.ok()) return true;
  failSample(in, slot, st);
  return false;
}

bool Aggregator::closeSample(SampleInput& in) {
  Profile& slot = *in.slot_;
  startSample(in, slot);
  env_.logger->TraceFn([&] { return fmt::format("[{}] Graph: {} bytes\n", in.tag(), parsed_); });
  Status st = parser_->Close();
  footprint_ = parser_->Footprint();
  // What profile-graph-limit is measured against, for whoever sets it.
  if (st.ok()) {
    env_.logger->Debugf("[{}] The profile takes {} bytes in memory\n", in.tag(), footprint_);
  }
  parser_.reset();
  if (!st.ok()) {
    failSample(in, slot, st);
    return false;
  }
  aggreg_->HeadersLocked = true;
  if (!slot.ProfileTitle().empty()) aggreg_->Header["profile-title"] = slot.ProfileTitle();
  bool upload;
  {
    MutexLock lock(budget_->mu_);
    upload = in.upload_;
  }
  if (!upload) return true;
  (void)finish(in, slot);
  MutexLock lock(budget_->mu_);
  closed_ = true;
  return true;
}

void Aggregator::failSample(SampleInput& in, Profile& slot, const Status& st) {
  refused_ = true;
  in.refused_ = true;
  in.failed_ = true;
  if (st.code() == StatusCode::kOutOfRange) {
    // Past one of the agent's bounds: the profile is whole, but too large.
    log::Limited(env_.lines, env_.logger.get(), kinds::kUnmarshallFailed, in.tag(), st.message());
  } else {
    env_.logger->Debugf("[{}] Error while unmarshalling graph. {}\n", in.tag(), st.message());
    log::Limited(env_.lines, env_.logger.get(), kinds::kTruncated, Profile::kTroubleshootingURL);
  }
  // Cancelled before the error is offered: whoever sees the error sees a
  // broken slot.
  slot.Cancel();
  if (Agent* owner = slot.agent()) (void)owner->Errors.TrySend(st);
}

bool Aggregator::finish(SampleInput& in, Profile& slot) {
  const std::string& id = in.tag();
  PendingProfile pending;
  {
    MutexLock lock(budget_->mu_);
    pending = std::move(in.pending_);
  }
  env_.logger->Debugf("[{}] Tag graph.\n", id);
  std::shared_ptr<const configuration::Configuration> config = slot.Configuration();
  auto hierarchy = std::make_shared<const graph::Hierarchy>(aggreg_->GetHierarchy());
  auto tagger = config ? config->NewTagger(hierarchy)
                       : Result<std::shared_ptr<const graph::Tagger>>(Error("no configuration"));
  if (!tagger.ok()) {
    log::Limited(env_.lines, env_.logger.get(), kinds::kTaggerFailed, id,
                 tagger.status().message());
    return false;
  }
  if (*tagger) aggreg_->Tag(**tagger);
  env_.logger->Debugf("[{}] Transform graph.\n", id);
  // The chain fails closed around the anonymiser, so its error leaves nothing raw.
  Status tst = aggreg_->Transform();
  if (!tst.ok()) {
    log::Limited(env_.lines, env_.logger.get(), kinds::kTransformFailed, id, tst.message());
  }
  Agent* owner = slot.agent();
  graph::MarshallOptions written;
  if (owner) written.AgentVersion = owner->options().agentVersion;
  auto text = graph::Marshall(*aggreg_, written);
  if (!text.ok()) {
    log::Limited(env_.lines, env_.logger.get(), kinds::kMarshallFailed, id,
                 text.status().message());
    return false;
  }
  aggreg_.reset();
  config.reset();  // the written profile's goes with its files
  env_.logger->Debugf("[{}] Uploading profile.\n", id);
  if (!owner) return false;
  pending.request = slot.NewProfileRequest(std::move(*text));
  // Counted only when a profile is really handed over: a program that sees
  // the counter rise can rely on a profile to upload. Counted first so that
  // whoever takes the profile already sees it.
  ++owner->Upload;
  // Never waited for: a worker held here would hold up every other profile.
  // While the program does not take them (a slow service, a shutdown), the
  // profiles past the queue's room are dropped, and leave the count of those
  // in flight with their token.
  if (owner->Profiles.TrySend(std::move(pending))) return true;
  --owner->Upload;
  log::Limited(env_.lines, env_.logger.get(), kinds::kUploadQueueFull, id,
               owner->Profiles.capacity());
  return false;
}

}  // namespace korvane::probe
