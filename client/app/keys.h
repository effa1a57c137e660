// Copyright korvane authors.
//
// The verified key list that agents trust, its retrieval from the service and
// its refresh. A program makes one KeyStore and passes it where keys are
// needed. Retrieve verifies the service's list against the master key, keeps
// it as the current list, hands a copy to Updates() and plans one refresh
// after the list's max-age; every retrieval plans at most one next one.
// Refreshes run on the store's TimerService (its worker thread, or with a
// FakeClock the thread that advances it), so a test sees each one happen
// without waiting; a panic in one is logged and ends the process. Destroying
// the store cancels the planned refresh; the TimerService must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "client/http/agent_service.h"
#include "client/http/keychain.h"
#include "log/logger.h"

namespace korvane::clientapp {

struct PublicKeys {
  std::vector<http::PublicKey> Keys;  // passed verification, in the service's order
  WallTime FetchedAt{};
  Duration MaxAge{0};  // how long the list stays current: the next refresh's delay
};

// Where new key sets reach the program's main task. Holds at most one set: a
// newer set replaces one that nobody has taken yet, so a program that stops
// taking sets leaves no waiting sender behind.
class KeysMailbox {
 public:
  void Send(PublicKeys keys);
  // Blocks until a set is there and takes it; nullopt once closed, or once
  // stop is requested.
  std::optional<PublicKeys> Receive(std::stop_token stop = {});
  std::optional<PublicKeys> ReceiveFor(Duration timeout);
  void Close() { ch_.Close(); }

 private:
  Mutex send_mu_;  // makes the replace-then-send step atomic between senders
  Channel<PublicKeys> ch_{1};
};

PublicKeys verifyPublicKeys(const http::Keychain* keychain, log::Logger* logger);

class KeyStore {
 public:
  explicit KeyStore(TimerService* timers);
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  Status Retrieve(std::shared_ptr<http::AgentService> service, std::shared_ptr<log::Logger> logger);
  // The current list (empty until the first successful retrieval).
  PublicKeys Current() const;
  // Where every newly retrieved list goes.
  KeysMailbox& Updates();

 private:
  struct State;
  static Status retrieve(const std::shared_ptr<State>& s,
                         std::shared_ptr<http::AgentService> service,
                         std::shared_ptr<log::Logger> logger);
  std::shared_ptr<State> state_;
};

}  // namespace korvane::clientapp
