// Copyright korvane authors.
//
// The verified key list that agents trust, its retrieval from the service and
// its refresh. RetrievePublicKeys verifies the service's list against the
// master key, stores it as the current list, hands a copy to PublicKeysChan
// and arms one refresh after the list's max-age; every call arms at most one
// next call. Refresh timers run on a process-wide TimerService (replaceable
// in tests with one on a FakeClock).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "client/http/agent_service.h"
#include "client/http/keychain.h"
#include "log/logger.h"

namespace korvane::clientapp {

struct PublicKeys {
  std::vector<http::PublicKey> Keys;  // passed verification, in the service's order
  WallTime FetchedAt{};
  Duration MaxAge{0};  // how long the list stays current: the next refresh's delay
};

PublicKeys NewPublicKeys();

// Where new key sets reach the program's main task. Holds at most one set: a
// newer set replaces one that nobody has taken yet, so a program that stops
// taking sets leaves no waiting sender behind.
class KeysMailbox {
 public:
  void Send(PublicKeys keys);
  // Blocks until a set is there and takes it; nullopt once closed.
  std::optional<PublicKeys> Receive();
  std::optional<PublicKeys> ReceiveFor(Duration timeout);
  void Close() { ch_.Close(); }

 private:
  std::mutex send_mu_;  // makes the replace-then-send step atomic between senders
  Channel<PublicKeys> ch_{1};
};

KeysMailbox& PublicKeysChan();

PublicKeys verifyPublicKeys(const http::Keychain* keychain, log::Logger* logger);
Status RetrievePublicKeys(std::shared_ptr<http::AgentService> service, std::shared_ptr<log::Logger> logger);

// The current list (empty until the first successful retrieval).
PublicKeys CurrentPublicKeys();

// Test seams: the timer service and clock used for refreshes and FetchedAt.
void SetTimerServiceForTest(TimerService* timers);
void ResetPublicKeysForTest();

// Starts a refresh task (keys and spec): by default a detached thread that
// logs a panic. A test may run the tasks inline (on the thread that advances
// its fake clock) so that it can check each refresh without waiting; null
// restores the default.
void startRefreshTask(std::shared_ptr<log::Logger> logger, std::function<void()> fn);
void SetRefreshStarterForTest(std::function<void(std::function<void()>)> start);

}  // namespace korvane::clientapp
