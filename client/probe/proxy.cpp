// Copyright korvane authors.
#include "client/probe/proxy.h"

#include <fmt/format.h>

#include <thread>

#include "base/text.h"
#include "base/thread.h"
#include "base/urlquery.h"
#include "client/probe/response.h"

namespace korvane::probe {
namespace {

// Each relay side reads, and forwards, at most this many bytes per read.
constexpr size_t kRelayBuffer = 4096;

// What a relay side reports: an error, or the end of its side.
struct Event {
  // fromProbe names the side that posted the event. closed marks that side's end; otherwise error
  // carries its failure.
  bool fromProbe = false;
  bool closed = false;
  Status error;
};

// Splits relayed bytes into lines for the log and the reply check.
class LineSplitter {
 public:
  // Bytes after the last LF stay in buf_ until a later Feed completes their line. Each complete
  // line reaches onLine with its LF: feeding "ab\ncd" yields "ab\n" and keeps "cd". The view
  // points into buf_ and is valid only during the call.
  template <typename F>
  void Feed(std::string_view data, F&& onLine) {
    buf_.append(data);
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      onLine(std::string_view(buf_).substr(start, nl + 1 - start));
    }
    buf_.erase(0, start);
  }

 private:
  std::string buf_;
};

// Strips every trailing CR and LF so that a traced line prints without its terminator.
std::string trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

void SyncedWaiting::Start() {
  MutexLock lock(mu_);
  // Once started, Wait blocks until Done; before Start, Wait returns at once.
  up_ = true;
}

void SyncedWaiting::Done() {
  MutexLock lock(mu_);
  // Only the first Done notifies; later calls return without effect.
  if (down_) return;
  down_ = true;
  cv_.NotifyAll();
}

void SyncedWaiting::Error(Status err) {
  std::function<void()> hook;
  {
    MutexLock lock(mu_);
    // A later error replaces an earlier one. The hook is copied under the lock and run after Done,
    // outside it, so a hook that calls GetError does not wait on a lock its own caller holds.
    error_ = std::move(err);
    hook = onError_;
  }
  Done();
  if (hook) hook();
}

void SyncedWaiting::OnError(std::function<void()> hook) {
  bool already;
  {
    MutexLock lock(mu_);
    onError_ = hook;
    already = !error_.ok();
  }
  // A hook set after an error was already recorded runs at once, so it is never missed.
  if (already) hook();
}

Status SyncedWaiting::GetError() const {
  MutexLock lock(mu_);
  return error_;
}

void SyncedWaiting::Wait() {
  MutexLock lock(mu_);
  // Wait ends when the waiter was never started or is already done.
  cv_.Wait(mu_, [&]() KVN_REQUIRES(mu_) { return !up_ || down_; });
}

std::string cancelQuery(const std::string& query) {
  // %3D is decoded first so that an encoded key is found. aggreg_samples is then forced to 0,
  // later duplicates are removed, and the pair is appended when absent. Example:
  // "a=1&aggreg_samples=10&aggreg_samples=3" becomes "a=1&aggreg_samples=0".
  const std::string text = text::ReplaceAll(query, "%3D", "=");
  std::vector<std::string> pairs = text::Split(text, "&");
  bool found = false;
  for (auto it = pairs.begin(); it != pairs.end();) {
    const std::string key = it->substr(0, it->find('='));
    if (key == "aggreg_samples") {
      if (found) {
        it = pairs.erase(it);
        continue;
      }
      *it = "aggreg_samples=0";
      found = true;
    }
    ++it;
  }
  if (!found) pairs.push_back("aggreg_samples=0");
  return text::Join(pairs, "&");
}

Proxy::Proxy(Source src, std::string agentAddr, std::string signature,
             std::shared_ptr<log::Logger> logger, std::shared_ptr<SyncedWaiting> sw)
    : src_(std::move(src)),
      addr_(std::move(agentAddr)),
      signature_(std::move(signature)),
      logger_(std::move(logger)),
      sw_(std::move(sw)),
      relays_(logger_) {}

std::unique_ptr<Proxy> NewProxy(Source src, std::string agentAddr, std::string signature,
                                std::shared_ptr<log::Logger> logger,
                                std::shared_ptr<SyncedWaiting> sw) {
  return std::make_unique<Proxy>(std::move(src), std::move(agentAddr), std::move(signature),
                                 std::move(logger), std::move(sw));
}

Status Proxy::Listen() {
  // Addr is read back from the bound listener, and isClosed_ is cleared so that relays are tracked
  // again.
  auto l = net::Listen(src_.Protocol(), src_.Addr());
  if (!l.ok()) return l.status();
  l_ = std::move(*l);
  Addr = l_->Addr();
  isClosed_ = false;
  return Status::OK();
}

Status Proxy::Close() {
  // isClosed_ is set first so that track refuses new relays. Closing the listener ends Start's
  // Accept, and closing each tracked connection ends its relay's blocked reads. The entries are
  // weak, so finished relays are not kept alive here.
  isClosed_ = true;
  if (l_) l_->Close();
  MutexLock lock(relaysMu_);
  for (auto& weak : relayConns_) {
    if (auto conn = weak.lock()) conn->Close();
  }
  relayConns_.clear();
  return Status::OK();
}

Proxy::~Proxy() {
  (void)Close();
  // Waits for every relay task, all of which use this object, before its members go.
  relays_.Wait();
}

bool Proxy::track(const std::shared_ptr<net::Conn>& probe,
                  const std::shared_ptr<net::Conn>& agent) {
  MutexLock lock(relaysMu_);
  // A relay that starts after Close closes both ends at once, including the agent connection it
  // has just dialled.
  if (isClosed_) {
    probe->Close();
    agent->Close();
    return false;
  }
  relayConns_.push_back(probe);
  relayConns_.push_back(agent);
  return true;
}

void Proxy::Start() {
  logger_->Debugln("[proxy] listening on", Addr);
  for (;;) {
    logger_->Debug("[proxy] Waiting for a connection from the probe.");
    auto conn = l_->Accept();
    if (!conn.ok()) {
      // A closed listener ends the loop. Other accept errors are logged and retried unless the
      // proxy was closed meanwhile.
      if (conn.status().IsClosed()) break;
      logger_->Error(
          fmt::format("[proxy] Error accepting a new connection: {}\n", conn.status().message()));
      if (isClosed_) return;
      continue;
    }
    relay(std::move(*conn));
  }
  logger_->Debug("[proxy] Proxy listener has been closed.");
  isClosed_ = true;
  l_->Close();
}

void Proxy::relay(std::shared_ptr<net::Conn> c) {
  {
    MutexLock lock(relaysMu_);
    // The relay is counted before its task starts, so Settle never sees zero while a relay is
    // about to run.
    ++inFlight_;
  }
  relays_.Go([this, c] {
    if (Status s = handleConn(c); !s.ok()) {
      logger_->Error(fmt::format("[proxy] Error processing connection: {}\n", s.message()));
    }
    MutexLock lock(relaysMu_);
    --inFlight_;
    relayEnded_.NotifyAll();
  });
}

bool Proxy::Settle(net::Deadline deadline) {
  // Accepted here rather than by Start's loop, which may be a step behind.
  while (l_ && !isClosed_) {
    // Drains, without blocking, the connections already waiting; then waits for inFlight_ to reach
    // zero or for the deadline.
    auto c = l_->TryAccept();
    if (!c.ok() || *c == nullptr) break;
    relay(std::move(*c));
  }
  MutexLock lock(relaysMu_);
  return relayEnded_.WaitUntil(relaysMu_, deadline,
                               [&]() KVN_REQUIRES(relaysMu_) { return inFlight_ == 0; });
}

Status Proxy::handleConn(std::shared_ptr<net::Conn> probeConn) {
  // Each probe connection gets an agent connection of its own. When the dial fails, the probe
  // connection is closed and the dial error returned.
  auto dialled = net::Dial(src_.Protocol(), addr_);
  if (!dialled.ok()) {
    probeConn->Close();
    return dialled.status();
  }
  std::shared_ptr<net::Conn> agent = std::move(*dialled);
  std::shared_ptr<net::Conn> probe = std::move(probeConn);
  if (!track(probe, agent)) return Status::OK();
  // After Start, the waiter's Wait blocks until the Done at the end of this method.
  sw_->Start();

  // Each side posts at most two events, a failure and its end, so room for 4 lets every TrySend
  // succeed even before the loop receives anything.
  auto events = std::make_shared<Channel<Event>>(4);
  auto logger = logger_;
  std::thread probeSide = StartThread([probe, agent, events, logger] {
    char buf[kRelayBuffer];
    LineSplitter lines;
    for (;;) {
      auto n = probe->Read(buf, sizeof buf);
      // A clean end of the probe's stream posts only the closed event.
      if (!n.ok()) {
        if (!n.status().IsEndOfStream()) (void)events->TrySend({true, false, n.status()});
        break;
      }
      // Bytes reach the agent before the line splitting looks at them.
      if (Status w = agent->Write(std::string_view(buf, *n)); !w.ok()) {
        (void)events->TrySend({true, false, w});
        break;
      }
      lines.Feed(std::string_view(buf, *n), [&](std::string_view line) {
        logger->TraceFn([&] { return "[proxy] -> " + trimLine(line); });
      });
    }
    (void)events->TrySend({true, true, Status::OK()});
  });
  std::thread agentSide = StartThread([probe, agent, events, logger] {
    char buf[kRelayBuffer];
    LineSplitter lines;
    bool first = true;
    Status failure;
    for (;;) {
      auto n = agent->Read(buf, sizeof buf);
      if (!n.ok()) {
        if (!n.status().IsEndOfStream()) {
          failure = Error(fmt::format("[proxy] Error while reading response from Korvane Agent: {}",
                                      n.status().message()));
        }
        break;
      }
      // The reply is checked before the probe can see it, so that a refusal is
      // recorded before the probe's side of the connection ends.
      bool stop = false;
      lines.Feed(std::string_view(buf, *n), [&](std::string_view line) {
        if (stop) return;
        logger->TraceFn([&] { return "[proxy] <- " + trimLine(line); });
        if (!first) return;
        first = false;
        // Only the first line is parsed as the agent's reply. A parse failure or an error reply
        // sets stop, which skips checking and logging of the buffer's remaining lines.
        auto reply = NewResponse(line);
        // A refusal quotes the peer's request (its signature, its agent ids):
        // the line that tells it keeps its start.
        if (!reply.ok()) {
          failure =
              Error(fmt::format("[proxy] Error while parsing response from Korvane Agent: {}\n{}",
                                text::CutValue(reply.status().message(), text::kCutText),
                                text::CutValue(line, text::kCutText)));
          stop = true;
        } else if ((*reply)->IsError()) {
          failure = Error(fmt::format("[proxy] Received an error response from the agent: {}",
                                      text::CutValue(line, text::kCutText)));
          stop = true;
        }
      });
      // The failure is posted before the buffer goes to the probe, and the buffer holding the
      // refusal is still written.
      if (stop) (void)events->TrySend({false, false, failure});
      if (Status w = probe->Write(std::string_view(buf, *n)); !w.ok() && !stop) {
        failure = Error(fmt::format("[proxy] Error while reading response from Korvane Agent: {}",
                                    w.message()));
        break;
      }
      if (stop) {
        (void)events->TrySend({false, true, Status::OK()});
        return;
      }
    }
    if (!failure.ok()) (void)events->TrySend({false, false, failure});
    (void)events->TrySend({false, true, Status::OK()});
  });

  Status err;
  bool probeDone = false;
  for (;;) {
    auto ev = events->Receive();
    if (!ev) break;
    // An event other than an end that arrives after Close is taken as the shutdown, not a peer
    // failure, and leaves err OK.
    if (!ev->closed && isClosed_) {
      // Close cut the relay's connections (the run is over): no peer failed.
      logger_->Debug("[proxy] Relay ended by the proxy's close\n");
      break;
    }
    // A probe-side failure ends the relay at once with that error.
    if (ev->fromProbe) {
      if (!ev->closed) {
        err = ev->error;
        logger_->Error(
            fmt::format("[proxy] Error forwarding data from Probe to Agent: {}\n", err.message()));
        break;
      }
      logger_->TraceFn(
          [] { return std::string("[proxy] Forwarding data from Probe to Agent is done"); });
      // The agent reads the end of the probe's stream and ends its dialogue:
      // the relay lasts until then, so that whoever waits for it finds the
      // sample handled, never still on its way.
      probeDone = true;
      (void)agent->CloseWrite();
      // The half-close lets the agent read the end of the probe's stream while this loop still
      // waits for the agent side.
      continue;
    }
    // Once the probe is done, the agent's end ends the relay. An agent error is recorded and the
    // loop keeps waiting for that end.
    if (probeDone) {
      if (ev->closed) break;
      err = ev->error;
      logger_->Errorln("[proxy]", err.message());
      continue;
    }
    // Before the probe is done, an agent end counts as unexpected. The loop below skips probe
    // events until the agent side's end, so the refusal has reached the probe before the
    // connections close.
    err = ev->closed ? Error("The Agent closed the connection unexpectedly") : ev->error;
    logger_->Errorln("[proxy]", err.message());
    // A refusal still reaches the probe: the agent side ends once it wrote it.
    while (!ev->closed) {
      ev = events->Receive();
      if (!ev || (!ev->fromProbe && ev->closed)) break;
    }
    break;
  }

  // Error also calls Done, so the Done that follows returns at once.
  if (!err.ok()) {
    logger_->Debug(
        "[proxy] Error detected during Agent/Probe communication, unblocking main routine\n");
    sw_->Error(err);
  }
  sw_->Done();
  // Closing both connections ends any read still blocked in either thread, so both joins return;
  // each thread holds its own references to the connections.
  agent->Close();
  probe->Close();
  probeSide.join();
  agentSide.join();
  return err;
}

Status Proxy::Stop() {
  logger_->Debug("[proxy] Dialing agent\n");
  // The stop query goes over a connection of its own: one query line with aggreg_samples set to 0,
  // then a blank line. The reply is never read, and the write's status is returned.
  auto conn = net::Dial(src_.Protocol(), addr_);
  if (!conn.ok()) return conn.status();
  logger_->Debug("[proxy] Sending stop query to agent\n");
  Status w = (*conn)->Write("Korvane-Query: " + cancelQuery(signature_) + "\n\n");
  logger_->Debug("[proxy] Sent stop query to agent\n");
  (*conn)->Close();
  return w;
}

}  // namespace korvane::probe
