// Copyright korvane authors.
#include "client/app/keys.h"

#include "base/text.h"
#include "client/panichandler/panichandler.h"

namespace korvane::clientapp {

struct KeyStore::State {
  explicit State(TimerService* t) : timers(t) {}
  TimerService* const timers;
  KeysMailbox mailbox;
  Mutex mu;
  PublicKeys current KVN_GUARDED_BY(mu);
  TimerService::TimerId timer KVN_GUARDED_BY(mu) = 0;  // the planned refresh
  bool closed KVN_GUARDED_BY(mu) = false;              // no refresh is planned once set
};

void KeysMailbox::Send(PublicKeys keys) {
  MutexLock lock(send_mu_);
  while (!ch_.TrySend(keys)) {
    if (ch_.closed()) return;
    (void)ch_.TryReceive();  // nobody took the older set: the new one replaces it
  }
}

std::optional<PublicKeys> KeysMailbox::Receive(std::stop_token stop) { return ch_.Receive(stop); }
std::optional<PublicKeys> KeysMailbox::ReceiveFor(Duration timeout) {
  return ch_.ReceiveFor(timeout);
}

PublicKeys verifyPublicKeys(const http::Keychain* keychain, log::Logger* logger) {
  PublicKeys keys;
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

KeyStore::KeyStore(TimerService* timers) : state_(std::make_shared<State>(timers)) {}

KeyStore::~KeyStore() {
  MutexLock lock(state_->mu);
  state_->closed = true;
  if (state_->timer != 0) state_->timers->Stop(state_->timer);
}

PublicKeys KeyStore::Current() const {
  MutexLock lock(state_->mu);
  return state_->current;
}

KeysMailbox& KeyStore::Updates() { return state_->mailbox; }

Status KeyStore::Retrieve(std::shared_ptr<http::AgentService> service,
                          std::shared_ptr<log::Logger> logger) {
  return retrieve(state_, std::move(service), std::move(logger));
}

Status KeyStore::retrieve(const std::shared_ptr<State>& sp,
                          std::shared_ptr<http::AgentService> service,
                          std::shared_ptr<log::Logger> logger) {
  logger->Debug("Retrieving public keys from API\n");
  State& s = *sp;
  TimerService* t = s.timers;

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
        MutexLock lock(s.mu);
        held = s.current.Keys.size();
      }
      maxAge = held > 0 ? Duration(std::chrono::hours(24)) : Duration(std::chrono::minutes(1));
      logger->Debugln("API did not send a max-age value. Automatically setting max age to",
                      text::FormatDuration(maxAge.count()));
    }
    keys.FetchedAt = t->clock()->WallNow();
    keys.MaxAge = maxAge;
    {
      MutexLock lock(s.mu);
      s.current = keys;
    }
    handOver = std::move(keys);
  }

  {
    MutexLock lock(s.mu);
    const Duration next = s.current.MaxAge;
    if (next > Duration(0) && !s.closed) {
      // The timer holds the state weakly: a store destroyed meanwhile refreshes nothing.
      std::weak_ptr<State> weak = sp;
      s.timer = t->AfterFunc(next, [weak, service, logger] {
        std::shared_ptr<State> alive = weak.lock();
        if (!alive) return;
        panichandler::RunAndLogPanic(logger.get(), [&] {
          Status e = retrieve(alive, service, logger);
          if (!e.ok()) logger->Errorln("Error while retrieving public keys from API:", e);
        });
      });
    }
  }
  // Handed over last: whoever takes the set finds the next refresh already planned.
  if (handOver) s.mailbox.Send(std::move(*handOver));
  return err;
}

}  // namespace korvane::clientapp
