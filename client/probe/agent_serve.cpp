// Copyright korvane authors.
//
// The agent's serving life: the loops it runs, the bound on connections in
// service, and the orderly stop (Close) and the end (the destructor).

#include <algorithm>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "client/panichandler/panichandler.h"
#include "client/probe/agent.h"
#include "client/probe/lines.h"
#include "client/probe/loop.h"

namespace korvane::probe {

Agent::Agent() = default;

Agent::~Agent() {
  if (uploads_) StopUploads();
  stopServing();
  // Jobs end before what they reach (the queues, the counters, the slots);
  // then every aggregation still open drops what it holds.
  if (pool_) pool_->Stop();
  aggregations_.ShutdownAll();
  // The intake and the slots arm timers on the agent's service: they go first.
  intake_.reset();
  APM.reset();
  slots_.reset();
  // The counts still held are written now, not when the last holder goes.
  if (lines_) lines_->Flush();
}

void Agent::postAll(const std::function<void(Loop&)>& task) {
  MutexLock lock(serve_mu_);
  for (auto& loop : loops_) task(*loop);
}

void Agent::Accept() {
  std::vector<Loop*> loops;
  {
    MutexLock lock(serve_mu_);
    if (!l_ || serving_ || closed_) return;
    serving_ = true;
    for (int i = 0; i < options_.loops; ++i) {
      auto loop = std::make_unique<Loop>(this);
      if (Status st = loop->Init(); !st.ok()) {
        logger_->Errorln("Error while accepting new connection:", st);
        break;
      }
      loops_.push_back(std::move(loop));
      loops.push_back(loops_.back().get());
    }
  }
  if (loops.empty()) return;
  // Parsing that frees room lets the loops read the streams they paused.
  budget_->SetWake([this] { postAll([](Loop& l) { l.ResumePaused(); }); });
  // Every loop's thread is there before any serves.
  std::latch started(1);
  std::vector<std::thread> others;
  for (size_t i = 1; i < loops.size(); ++i) {
    others.push_back(panichandler::Start(logger_, [loop = loops[i], &started] {
      started.wait();
      loop->Run();
    }));
  }
  started.count_down();
  loops[0]->Run();
  for (auto& t : others) t.join();
}

Status Agent::Close() {
  {
    MutexLock lock(mu_);
    accept_ = false;
  }
  if (l_) l_->Close();
  {
    MutexLock lock(serve_mu_);
    closed_ = true;
  }
  // Idle connections go at once; dialogues under way get the drain, then
  // whatever is left is cut.
  postAll([](Loop& l) { l.Drain(); });
  if (!wg_.WaitFor(options_.drainTimeout)) {
    logger_->Warningln("Closing connections still in service after the drain time");
    postAll([](Loop& l) { l.Cut(); });
    wg_.Wait();
  }
  postAll([](Loop& l) { l.Stop(); });
  return Status::OK();
}

void Agent::stopServing() {
  {
    MutexLock lock(mu_);
    accept_ = false;
  }
  if (l_) l_->Close();
  if (budget_) budget_->SetWake(nullptr);
  std::vector<std::unique_ptr<Loop>> loops;
  {
    MutexLock lock(serve_mu_);
    closed_ = true;
    loops.swap(loops_);
  }
  // Accept has returned (its caller holds the agent): the loops are idle, and
  // dropping them cuts the connections they held.
  loops.clear();
}

std::unique_ptr<Served> Agent::admit(std::unique_ptr<net::Conn> conn) {
  logger_->DebugFn([&] {
    return fmt::format("Accepted new connection (local address: {}, remote address: {})\n",
                       net::PeerName(conn->fd(), true), net::PeerName(conn->fd(), false));
  });
  // The loop keeps the connection's deadlines; these are what a log shows.
  logger_->DebugFn([&] {
    return text::Sprintln("Setting connection write deadline to", options_.connDeadline.count(),
                          "ns from now");
  });
  logger_->DebugFn([&] {
    return text::Sprintln("Setting connection read deadline to", options_.connDeadline.count(),
                          "ns from now");
  });
  {
    MutexLock lock(mu_);
    if (!accept_) {
      conn->Close();
      return nullptr;
    }
    wg_.Add(1);
  }
  ++descriptors_;
  const int64_t open = ++inService_;
  auto served = std::make_unique<Served>(this, std::move(conn));
  if (open <= options_.maxConnections) return served;
  if (!atBound_.exchange(true)) {
    evicted_ = 0;
    refused_ = 0;
    lines_->Log(kinds::kAtBound, options_.maxConnections, boundBy_);
  }
  // Any loop's connection that waits makes room.
  if (evictables_.EvictOne()) {
    ++evicted_;
    return served;
  }
  // Connections that ended since this one was counted may have made room.
  if (inService_.load() <= options_.maxConnections) return served;
  ++refused_;
  logger_->Debugln("Connection refused: too many connections");
  return nullptr;
}

void Agent::leaveCount() {
  const int64_t open = --inService_;
  if (open < options_.maxConnections && atBound_.load() && atBound_.exchange(false)) {
    lines_->Log(kinds::kUnderBound, options_.maxConnections, evicted_.load(), refused_.load());
  }
}

void Agent::connectionEnded(bool counted) {
  if (counted) leaveCount();
  --descriptors_;
  wg_.Done();
}

}  // namespace korvane::probe
