// Copyright korvane authors.
//
// The rules of each phase of a connection (serve.h's Phase), one row a phase:
// whether the loop reads its peer and what it does with the bytes, the
// phase's deadline and what its passing does, its class at the connection
// bound and the line it leaves when chosen there, and what a cut takes from
// its dialogue. The loop reads a phase's rules here only, whichever file
// holds the work a rule calls (the profiler dialogue's is in dialogue.cpp), so
// a new phase is a new row (the check below wants one for each). Internal to
// the loop: included by its sources only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "client/probe/agent.h"
#include "client/probe/lines.h"
#include "client/probe/loop.h"

namespace korvane::probe {

struct Loop::PhaseRules {
  Phase phase;  // the row's own, checked against its place
  // Whether the loop asks for the peer's bytes now, and what it does once
  // they can be read. Left out: never, nothing.
  bool (*reads)(const Conn& c) = nullptr;
  void (*readable)(Loop& l, Conn& c) = nullptr;
  // The phase's own deadline, besides the connection's and that of a reply
  // left unsent (left out, or MonoTime::max(): none), and what the passing of
  // any of them does (left out: the connection is dropped as timed out).
  MonoTime (*deadline)(const Conn& c, const AgentOptions& o) = nullptr;
  void (*expired)(Loop& l, Conn& c, MonoTime now) = timedOut;
  // What the end of a quiet peer's turn (c.yieldAt) does, for a phase that
  // has one; the dialogue goes on.
  void (*yielded)(Conn& c) = nullptr;
  // Its class at the connection bound (left out, or kNotChosen: never chosen
  // to make room), and the line it leaves once chosen, before it is dropped
  // (a ticket taken before the phase changed may be chosen; left out: the
  // line of a connection that waits for its peer).
  int (*evictable)(const Conn& c) = nullptr;
  void (*evicted)(Loop& l, Conn& c) = evictedWaiting;
  // What a cut takes from its dialogue at once. Left out: nothing.
  void (*cut)(Loop& l, ProfileDialogue& d, const Status& why) = nullptr;
  // A drain closes it while it has nothing read or queued.
  bool drains = false;

  static constexpr int kNotChosen = -1;

  static void timedOut(Loop& l, Conn& c, MonoTime) { l.drop(c, net::TimeoutError()); }
  static void evictedWaiting(Loop& l, Conn&) {
    l.agent_->logger_->Debugln(
        "Closing a connection that waits for its peer: too many connections");
  }
};

inline constexpr Loop::PhaseRules Loop::kPhases[] = {
    {
        .phase = Phase::kPayload,
        // The peer reads its replies before it sends more.
        .reads = [](const Conn& c) { return !c.closing && !c.writing(); },
        .readable = [](Loop& l, Conn& c) { l.readPayload(c); },
        .deadline =
            [](const Conn& c, const AgentOptions& o) {
              return c.closing ? MonoTime::max() : c.lastRead + o.payloadTimeout;
            },
        .expired =
            [](Loop& l, Conn& c, MonoTime) {
              const Status timeout = net::TimeoutError();
              // A payload that never came is reported as the read that timed out.
              if (!c.further && !c.closing) {
                l.agent_->lines_->Log(kinds::kPayloadUnread, timeout.message());
              }
              l.drop(c, timeout);
            },
        .evictable = [](const Conn& c) -> int {
          return c.writing() ? Evictables::kPeer : Evictables::kPayload;
        },
        .evicted =
            [](Loop& l, Conn&) {
              l.agent_->logger_->Debugln(
                  "Closing the connection that waited longest for its payload: too many "
                  "connections");
            },
        .drains = true,
    },
    {
        .phase = Phase::kSlotWait,
        .deadline = [](const Conn& c, const AgentOptions&) { return c.lockWaitEnd; },
        .expired =
            [](Loop& l, Conn& c, MonoTime now) {
              if (c.lockWaitEnd <= now) return l.lockWaitOver(c);
              l.drop(c, net::TimeoutError());
            },
        .evictable = [](const Conn&) -> int { return Evictables::kPeer; },
        .evicted =
            [](Loop& l, Conn&) {
              l.agent_->logger_->Debugln(
                  "Closing a connection that waits for a busy profile: too many connections");
            },
        .cut =
            [](Loop& l, ProfileDialogue& d, const Status&) {
              (void)l.agent_->slots_->timers()->Stop(d.timer);
              // When the token was granted meanwhile, its grant finds the
              // connection gone and passes it on.
              (void)d.slot->Withdraw(d.connId);
            },
    },
    {
        .phase = Phase::kWorker,
        // Nothing to cut: the job lets go of what the dialogue holds when it
        // is done (orphaned).
    },
    {
        .phase = Phase::kSizeBlocks,
        .reads = [](const Conn&) { return true; },
        .readable =
            [](Loop& l, Conn& c) {
              if (Status st = l.readIn(c); !st.ok()) c.eof = st;
              l.sizeBlocks(c);
            },
        .deadline = [](const Conn& c,
                       const AgentOptions& o) { return c.lastRead + o.blockTimeout; },
        .expired =
            [](Loop& l, Conn& c, MonoTime) {
              const Status timeout = net::TimeoutError();
              if (c.dlg && c.dlg->block) (void)c.dlg->block->Feed(&c.in, timeout);
              l.drop(c, timeout);
            },
        .evictable = [](const Conn&) -> int { return Evictables::kPeer; },
        .cut = [](Loop& l, ProfileDialogue& d, const Status& why) { l.cutStream(d, why); },
    },
    {
        .phase = Phase::kStream,
        // A stream waiting for room in the budget is not read.
        .reads = [](const Conn& c) { return !c.paused; },
        .readable = [](Loop& l, Conn& c) { l.readStream(c); },
        .deadline =
            [](const Conn& c, const AgentOptions& o) {
              MonoTime d = MonoTime::max();
              // A probe writes a body at once: a line left unfinished means a
              // stalled peer. Between lines it may be profiling its request.
              if (!c.lastLF && !c.paused && !c.closing) d = c.lastRead + o.blockTimeout;
              if (!c.closing) d = std::min(d, c.yieldAt);
              return d;
            },
        .yielded =
            [](Conn& c) {
              // Quiet for a while: its turn at parsing may go to a stream that waits.
              if (c.dlg && c.dlg->input && !c.dlg->input->failed()) c.dlg->input->Idle();
            },
        .evictable = [](const Conn& c) -> int {
          if (c.writing()) return Evictables::kPeer;
          // Waiting for room in the budget, it is waited for by the agent.
          return c.paused ? PhaseRules::kNotChosen : Evictables::kStream;
        },
        .evicted =
            [](Loop& l, Conn& c) {
              if (c.writing() || !c.dlg) return PhaseRules::evictedWaiting(l, c);
              // Its profile goes with it: once, at WARNING, instead of the
              // error of a broken stream.
              c.dlg->cutToMakeRoom = true;
              l.agent_->lines_->Log(kinds::kStreamEvicted, c.dlg->tag, l.agent_->boundBy_);
            },
        .cut = [](Loop& l, ProfileDialogue& d, const Status& why) { l.cutStream(d, why); },
    },
    {
        .phase = Phase::kEnding,
        // No class at the bound: it closes once its last reply is sent.
    },
};

inline const Loop::PhaseRules& Loop::rules(Phase p) {
  static_assert(
      [] {
        for (size_t i = 0; i < std::size(kPhases); ++i) {
          if (kPhases[i].phase != static_cast<Phase>(i)) return false;
        }
        return std::size(kPhases) == static_cast<size_t>(Phase::kEnding) + 1;
      }(),
      "one row a phase, in the order of the enum (kEnding last)");
  return kPhases[static_cast<size_t>(p)];
}

}  // namespace korvane::probe
