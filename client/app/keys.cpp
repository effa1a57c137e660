// Copyright korvane authors.
#include "client/app/keys.h"

#include "base/text.h"
#include "client/panichandler/panichandler.h"

namespace korvane::clientapp {
namespace {

struct State {
  std::mutex mu;
  PublicKeys current;  // guarded by mu
  TimerService* timers = nullptr;  // guarded by mu
  std::function<void(std::function<void()>)> starter;  // guarded by mu; test seam
};

State& state() {
  static State* s = new State();
  return *s;
}

TimerService* timers() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.timers == nullptr) s.timers = new TimerService();  // lives as long as the process
  return s.timers;
}

}  // namespace

PublicKeys NewPublicKeys() { return PublicKeys{}; }

void KeysMailbox::Send(PublicKeys keys) {
  std::lock_guard lock(send_mu_);
  while (!ch_.TrySend(keys)) {
    if (ch_.closed()) return;
    (void)ch_.TryReceive();  // nobody took the older set: the new one replaces it
  }
}

std::optional<PublicKeys> KeysMailbox::Receive() { return ch_.Receive(); }
std::optional<PublicKeys> KeysMailbox::ReceiveFor(Duration timeout) { return ch_.ReceiveFor(timeout); }

KeysMailbox& PublicKeysChan() {
  static KeysMailbox* m = new KeysMailbox();
  return *m;
}

PublicKeys verifyPublicKeys(const http::Keychain* keychain, log::Logger* logger) {
  PublicKeys keys = NewPublicKeys();
  if (keychain == nullptr) return keys;
  logger->Debugf("Started verification of '{}' public keys\n", keychain->PublicKeys.size());
  auto [kept, errs] = http::Verified(*keychain);
  if (errs.Len() > 0) {
    const log::Severity sev = errs.GetLogSeverity();
    logger->AddRecord(sev, "While verifying public keys:");
    for (size_t i = 0; i < errs.Errors.size(); ++i) {
      logger->AddRecord(sev, fmt::format("#{}: {}\n", i + 1, errs.Errors[i].LogText()));
    }
  }
  keys.Keys = std::move(kept.PublicKeys);
  return keys;
}

PublicKeys CurrentPublicKeys() {
  std::lock_guard lock(state().mu);
  return state().current;
}

Status RetrievePublicKeys(std::shared_ptr<http::AgentService> service, std::shared_ptr<log::Logger> logger) {
  logger->Debug("Retrieving public keys from API\n");
  State& s = state();
  TimerService* t = timers();

  Status err;
  std::optional<PublicKeys> handOver;
  auto fetched = service->GetPublicKeys();
  if (!fetched.ok()) {
    err = fetched.status();
  } else {
    PublicKeys keys = verifyPublicKeys(fetched->keychain.get(), logger.get());
    Duration maxAge = fetched->max_age;
    // A negative age would arm no refresh and leave the keys unrefreshed for
    // good: it counts as an absent one.
    if (maxAge <= Duration(0)) {
      size_t held;
      {
        std::lock_guard lock(s.mu);
        held = s.current.Keys.size();
      }
      maxAge = held > 0 ? Duration(std::chrono::hours(24)) : Duration(std::chrono::minutes(1));
      logger->Debugln("API did not send a max-age value. Automatically setting max age to",
                      text::FormatDuration(maxAge.count()));
    }
    keys.FetchedAt = t->clock()->WallNow();
    keys.MaxAge = maxAge;
    {
      std::lock_guard lock(s.mu);
      s.current = keys;
    }
    handOver = std::move(keys);
  }

  Duration next;
  {
    std::lock_guard lock(s.mu);
    next = s.current.MaxAge;
  }
  if (next > Duration(0)) {
    t->AfterFunc(next, [service, logger] {
      startRefreshTask(logger, [service, logger] {
        Status e = RetrievePublicKeys(service, logger);
        if (!e.ok()) logger->Errorln("Error while retrieving public keys from API:", e);
      });
    });
  }
  // Handed over last: whoever takes the set finds the next refresh already armed.
  if (handOver) PublicKeysChan().Send(std::move(*handOver));
  return err;
}

void startRefreshTask(std::shared_ptr<log::Logger> logger, std::function<void()> fn) {
  std::function<void(std::function<void()>)> starter;
  {
    std::lock_guard lock(state().mu);
    starter = state().starter;
  }
  if (starter) {
    starter(std::move(fn));
    return;
  }
  panichandler::Go(std::move(logger), std::move(fn));
}

void SetRefreshStarterForTest(std::function<void(std::function<void()>)> start) {
  std::lock_guard lock(state().mu);
  state().starter = std::move(start);
}

void SetTimerServiceForTest(TimerService* t) {
  std::lock_guard lock(state().mu);
  state().timers = t;
}

void ResetPublicKeysForTest() {
  std::lock_guard lock(state().mu);
  state().current = PublicKeys{};
  while (PublicKeysChan().ReceiveFor(Duration(0))) {
  }
}

}  // namespace korvane::clientapp
