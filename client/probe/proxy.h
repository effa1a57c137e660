// Copyright korvane authors.
//
// Proxy: stands between a profiled command and the client's in-process agent.
// It relays each connection byte for byte in both directions (the lines go to
// the log at TRACE), notices an agent that refuses the request or closes first,
// and tells the run command through a SyncedWaiting when the first relayed
// connection has ended and with which error. A relay ends once the agent closed
// its side of the dialogue, not before. Stop sends the agent a cancel
// request for the profile. One task runs Start; each connection has its own
// task and two relay tasks; Close may come from any task. Close also ends the
// relays in flight, and destroying the proxy waits for their tasks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/mutex.h"
#include "base/net/net.h"
#include "base/status.h"
#include "client/panichandler/panichandler.h"
#include "client/probe/source.h"
#include "log/logger.h"

namespace korvane::probe {

// Follows one activity: Start raises it the first time, Done lowers it the
// first time; an error is recorded before the Done it belongs to.
class SyncedWaiting {
 public:
  void Start();
  void Done();
  void Error(Status err);
  // The recorded error; OK when none was.
  Status GetError() const;
  // Called once an error is recorded (at once when one already is), so that
  // a waiter need not look again and again.
  void OnError(std::function<void()> hook);
  // Returns once Done ran, or at once when Start never did.
  void Wait();

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool up_ KVN_GUARDED_BY(mu_) = false;
  bool down_ KVN_GUARDED_BY(mu_) = false;
  Status error_ KVN_GUARDED_BY(mu_);
  std::function<void()> onError_ KVN_GUARDED_BY(mu_);
};

class Proxy {
 public:
  Proxy(Source src, std::string agentAddr, std::string signature,
        std::shared_ptr<log::Logger> logger, std::shared_ptr<SyncedWaiting> sw);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  Status Listen();
  void Start();
  Status Stop();
  Status Close();
  // Relays the connections still waiting to be accepted, then waits until no
  // relay is in flight (each ends once the agent closed its side, so whatever a
  // relayed probe sent has been handled), or until deadline; false when relays
  // remain. For a program that has ended: its connections are all made.
  bool Settle(net::Deadline deadline);

  std::string Addr;  // set by Listen

 private:
  // Relays one accepted connection on a task of its own.
  void relay(std::shared_ptr<net::Conn> probe);
  Status handleConn(std::shared_ptr<net::Conn> probe);
  // Registers a relay's two connections; false (and both closed) once the proxy is closed.
  bool track(const std::shared_ptr<net::Conn>& probe, const std::shared_ptr<net::Conn>& agent);

  Source src_;
  std::string addr_;
  std::string signature_;
  std::unique_ptr<net::Listener> l_;
  std::atomic<bool> isClosed_{false};
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<SyncedWaiting> sw_;

  Mutex relaysMu_;
  std::vector<std::weak_ptr<net::Conn>> relayConns_ KVN_GUARDED_BY(relaysMu_);
  size_t inFlight_ KVN_GUARDED_BY(relaysMu_) = 0;  // relays started and not ended
  CondVar relayEnded_;
  // The connection tasks use this object: declared last, they end first.
  panichandler::Tasks relays_;
};

std::unique_ptr<Proxy> NewProxy(Source src, std::string agentAddr, std::string signature,
                                std::shared_ptr<log::Logger> logger,
                                std::shared_ptr<SyncedWaiting> sw);

// The query text with "%3D" as "=" and its sample count set to 0, as the
// cancel request carries it.
std::string cancelQuery(const std::string& query);

}  // namespace korvane::probe
