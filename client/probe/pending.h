// Copyright korvane authors.
//
// PendingProfile: one profile in flight and its place in the agent's count of
// them (ProfilesWG). The count rises when the sample that completes a profile
// is handed to its aggregation task and falls when the token is dropped,
// whoever holds it by then: the aggregation task (no profile came of it, or
// the queue had no room for it), the Profiles queue, or the program that
// uploads the profile. Nothing else raises or lowers that count, so a program
// that waits on it waits for every profile in the making. Move-only; the count
// must outlive every token.
#pragma once

#include <memory>
#include <utility>

#include "base/channel.h"
#include "client/http/agent_service.h"

namespace korvane::probe {

class PendingProfile {
 public:
  PendingProfile() = default;
  explicit PendingProfile(WaitGroup* inFlight) : inFlight_(inFlight) { inFlight_->Add(1); }
  PendingProfile(PendingProfile&& o) noexcept
      : request(std::move(o.request)), inFlight_(std::exchange(o.inFlight_, nullptr)) {}
  PendingProfile& operator=(PendingProfile&& o) noexcept {
    if (this != &o) {
      Done();
      request = std::move(o.request);
      inFlight_ = std::exchange(o.inFlight_, nullptr);
    }
    return *this;
  }
  PendingProfile(const PendingProfile&) = delete;
  PendingProfile& operator=(const PendingProfile&) = delete;
  ~PendingProfile() { Done(); }

  http::ProfileRequest* get() const { return request.get(); }
  explicit operator bool() const { return request != nullptr; }
  http::ProfileRequest* operator->() const { return request.get(); }
  // Leaves the count now rather than when the token goes.
  void Done() {
    if (auto* wg = std::exchange(inFlight_, nullptr)) wg->Done();
  }

  // The profile, once the aggregation made it.
  std::unique_ptr<http::ProfileRequest> request;

 private:
  WaitGroup* inFlight_ = nullptr;
};

}  // namespace korvane::probe
