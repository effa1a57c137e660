// Copyright korvane authors.
#include "client/apm/apm.h"

#include <fmt/format.h>

#include "base/text.h"
#include "client/apm/bucket.h"
#include "client/apm/trace.h"
#include "client/http/json.h"

namespace korvane::apm {
namespace {

// Fields read from a profile query request's "key: value" lines; each stays empty when its line is
// absent.
struct profileRequest {
  std::string credentials, keyPageID, uri, method;
};

// Splits each line at its first colon only, so "korvane-auth: id:tok" gives the value "id:tok".
// Lines without a colon are skipped, keys match exactly and are case-sensitive ("Key-Page-Id" is
// not read), values are trimmed, and a repeated key keeps its last value. *r is filled even when
// this fails.
Status newProfileRequest(const std::vector<std::string>& lines, profileRequest* r) {
  for (const auto& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, colon);
    const std::string value(text::TrimSpace(std::string_view(line).substr(colon + 1)));
    if (key == "uri") {
      r->uri = value;
    } else if (key == "method") {
      r->method = value;
    } else if (key == "key-page-id") {
      r->keyPageID = value;
    } else if (key == "korvane-auth") {
      r->credentials = value;
    }
  }
  // Only the key page is required: an absent or blank value fails. Empty credentials are allowed
  // and name the default bucket.
  if (r->keyPageID.empty()) return newInvalidPayloadError("'key-page-id' is required");
  return Status::OK();
}

// A peer sends as many requests as it likes, and its credentials' answers
// bring their key pages: at most one line a second of each kind.
constexpr log::LineKind<std::string> kQueryRequestInvalid{log::Severity::kWarning,
                                                          "Invalid Profile's token request: {}\n"};
// Used when non-empty credentials hold no colon to split an id from a token.
constexpr log::LineKind<> kQueryRequestCredentials{
    log::Severity::kWarning, "Invalid Profile's token request: invalid credentials format"};
// Arguments in order: pages kept, pages received, bucket label, page cap, byte cap.
constexpr log::LineKind<size_t, size_t, std::string, size_t, size_t> kKeyPagesKept{
    log::Severity::kWarning,
    "Keeping the first {} of {} key pages ({}): at most {} pages and {} bytes of them are kept\n"};

// The profile title that names the key page; the id is escaped so that any
// id keeps the option valid JSON.
std::string profileTitle(const std::string& keyPageID) {
  // Encoding a JSON string yields a quoted literal with escapes, so an id such as a"b becomes
  // "a\"b" and cannot close the string early.
  std::string quoted = http::json::Encode(http::json::Json(keyPageID));
  return "{\"korvane-metadata\": {\"key-page-id\": " + quoted + "}}";
}

}  // namespace

// Empty credentials pass. The bound is inclusive: 511 bytes pass and 512 fail.
Status checkCredentials(const std::string& credentials) {
  if (credentials.size() <= kMaxCredentials) return Status::OK();
  return newInvalidPayloadError(fmt::format("'korvane-auth' may hold at most {} bytes, this one {}",
                                            kMaxCredentials, credentials.size()));
}

// ---------------------------------------------------------------------------
// Profiling queries and configuration of a bucket

void bucket::provisionProfileQueries() {
  MutexLock lock(mutex);
  // The unsafe variant expects the bucket's mutex to be held.
  unsafeProvisionProfileQueries();
}

// Caller holds the mutex. Returns at once while a request is outstanding or the stock is still
// enough. The standing is checked before takeUnacceptedFetch, so accepted credentials never use up
// a shared turn.
void bucket::unsafeProvisionProfileQueries() {
  if (profileQueriesRequested || !unsafeNeedProfileQueries()) return;
  if (charge.standing() != TraceBudget::Standing::kAccepted && !mgr->takeUnacceptedFetch()) {
    // Asked again when the service accepts the credentials' traces, or at the
    // next provisioning.
    logger->DebugFn([&] {
      return fmt::format(
          "Profile queries not requested yet: the service has not accepted these credentials, "
          "and others it has not accepted took the turns ({})",
          label);
    });
    // profileQueriesRequested stays false, so a later provisioning retries.
    return;
  }
  // Never wait on a full queue under the lock: a request that finds no room
  // stays not outstanding, and the next provisioning asks again.
  if (mgr->chProfileQueriesRequest->TrySend(credentials)) profileQueriesRequested = true;
}

bool bucket::unsafeNeedProfileQueries() {
  // The size test comes first, so front() is never read on an empty stock.
  if (profileQueries.size() < 10) {
    logger->DebugFn([&] {
      return fmt::format("Request new profiles queries, less than 10 in memory ({})", label);
    });
    return true;
  }
  // Only the front query's expiry is checked; queries are handed out from the front.
  const std::string& expires = profileQueries.front().Expires;
  // Base 10, 64-bit; a value such as "soon" fails to parse and triggers a new request.
  auto e = text::ParseInt(expires, 10, 64);
  if (!e.ok()) {
    logger->DebugFn([&] {
      return fmt::format("Request new profiles queries, 'expires' value ({}) cannot be parsed ({})",
                         expires, label);
    });
    return true;
  }
  // Example: at wall time 1000 s, inOneHour is 4600; an expiry of "4500" asks again, "4700" does
  // not.
  const int64_t inOneHour =
      std::chrono::duration_cast<std::chrono::seconds>(mgr->clock->WallNow().time_since_epoch())
          .count() +
      3600;
  if (*e < inOneHour) {
    logger->DebugFn([&] {
      return fmt::format("Request new profiles queries, expiration in less than 1 hour ({})",
                         label);
    });
    return true;
  }
  return false;
}

// Provisioning runs before any refusal, so even a request that returns "" may post a fetch.
// Refusals come in this order: unknown page, page that may not profile, no query left. Otherwise
// the page is locked for kKeyPageLock and the oldest query is handed out.
std::string bucket::requestProfileQuery(const std::string& keyPageID, const std::string& uri,
                                        const std::string& method) {
  MutexLock lock(mutex);
  unsafeProvisionProfileQueries();
  KeyPage* page = config.KeyPages.findKeyPage(keyPageID);
  if (page == nullptr) {
    logger->DebugFn([&] {
      return fmt::format("Do not profile URI '{}' with method '{}', key-page '{}' not found ({})",
                         uri, method, keyPageID, label);
    });
    return "";
  }
  if (!page->CanProfile()) {
    logger->DebugFn([&] {
      return fmt::format("Do not profile URI '{}' with method '{}' ({})", uri, method, label);
    });
    return "";
  }
  if (profileQueries.empty()) {
    logger->DebugFn([&] {
      return fmt::format("No query available to profile URI '{}' with method '{}' ({})", uri,
                         method, label);
    });
    return "";
  }
  logger->DebugFn([&] { return fmt::format("Locking profiling for key-page '{}'", keyPageID); });
  // Until the unlock timer fires, a later request for this page stops at the CanProfile check.
  page->lockProfiling();
  // Read now, under the lock, because the page pointer is not kept past this call.
  const int64_t threshold = page->TimespanThreshold;
  std::weak_ptr<bucket> weak = weak_from_this();
  // The timer holds a weak pointer and the id, not the page: by the time it fires, the bucket may
  // be gone or a configuration update may have replaced its pages. It looks the page up again by
  // id under the bucket's lock, and does nothing if either is missing.
  mgr->timers->AfterFunc(kKeyPageLock, mgr->gated([weak, keyPageID] {
    auto b = weak.lock();
    if (!b) return;
    MutexLock l(b->mutex);
    if (KeyPage* p = b->config.KeyPages.findKeyPage(keyPageID)) {
      b->logger->DebugFn(
          [&] { return fmt::format("Unlocking profiling for key-page '{}'", keyPageID); });
      p->unlockProfiling();
    }
  }));
  // Moved out, then erased; the remaining queries shift forward in order.
  http::Signature query = std::move(profileQueries.front());
  profileQueries.erase(profileQueries.begin());
  // Options are only extended when they form a JSON object; otherwise the query text goes out as
  // fetched.
  if (query.Options.IsMap()) {
    // A threshold of 0 or less adds no option, as for a page configured without one.
    if (threshold > 0) query.Options.SetInt("timespan_threshold", threshold);
    query.Options.SetString("profile_title", profileTitle(keyPageID));
  }
  // The rendered text carries the full signature. Only the log line is reduced to a fingerprint.
  std::string text = query.String();
  // The query is a bearer token for hours: the log shows a fingerprint only.
  logger->DebugFn([&] {
    return fmt::format("Let's profile URI '{}' with method '{}' with signature '{}' ({})", uri,
                       method, http::Fingerprint(query.SignatureText), label);
  });
  return text;
}

void bucket::updateConfig(EnvConfig newConfig, const std::string& version) {
  MutexLock lock(mutex);
  // Versions are compared as strings. An equal version skips the merge entirely, even if the
  // content differs.
  if (version == config.Version) {
    logger->TraceFn([&] {
      return fmt::format("Bucket configuration has not changed ({}), still version '{}'", label,
                         version);
    });
    return;
  }
  // Counted before merge moves newConfig away. Example: 120 pages with 20 dropped logs "first 100
  // of 120".
  const size_t pages = newConfig.KeyPages.Pages.size() + newConfig.KeyPages.Unread;
  if (const size_t dropped = config.merge(std::move(newConfig), version); dropped > 0) {
    mgr->lines->Log(kKeyPagesKept, pages - dropped, pages, label, kMaxKeyPages, kMaxKeyPagesBytes);
  }
  logger->TraceFn([&] {
    // TraceFn calls the lambda synchronously, so config.String() is read while the lock is still
    // held.
    mutex.AssertHeld();  // run at once, under the lock
    return fmt::format("Updating bucket configuration ({}), now at version '{}': {}", label,
                       version, config.String());
  });
}

void bucket::updateProfileQueries(std::vector<http::Signature> queries) {
  MutexLock lock(mutex);
  // Cleared before the empty check, so a failed fetch still lets the next provisioning ask again.
  profileQueriesRequested = false;
  if (queries.empty()) {
    logger->DebugFn([&] {
      return fmt::format("Cannot update bucket profile queries with an empty list ({})", label);
    });
    return;
  }
  logger->TraceFn([&] {
    std::vector<std::string> marks;
    for (const auto& q : queries) marks.push_back(http::Fingerprint(q.SignatureText));
    return fmt::format("Updating bucket profile queries ({}): [{}]", label,
                       text::Join(marks, ", "));
  });
  // Replaces the stock rather than appending to it.
  profileQueries = std::move(queries);
}

// ---------------------------------------------------------------------------
// APM

APM::APM(std::shared_ptr<log::Logger> logger, int64_t tracesThreshold, Duration timeThreshold,
         ProfileChecker profileChecker, APMOptions options)
    : logger_(std::move(logger)), profileChecker_(std::move(profileChecker)) {
  // The manager receives this APM's pointer, so the APM must outlive it; the unique_ptr member
  // guarantees that.
  envManager_ = std::make_unique<envManager>(this, logger_, tracesThreshold, timeThreshold,
                                             std::move(options));
}

// Defined here, where envManager is a complete type, as unique_ptr's deleter requires.
APM::~APM() = default;

Status APM::AddTrace(const std::vector<std::string>& lines, ProbeConfig* config) {
  Trace trace;
  // Parse errors are held back: the credentials check and the configuration copy come first, so
  // *config is set whatever the outcome.
  Status parsed = newTrace(lines, &trace);
  if (Status st = checkCredentials(trace.credentials); !st.ok()) {
    // No bucket: a refusal's answer carries no configuration.
    bool warn;
    *config = ProbeConfig{};
    // The label's warning flag is ignored on this path.
    config->BucketLabel = bucketLabel(trace.credentials, &warn);
    config->ProbeCapabilities = trace.capabilities;
    return st;
  }
  // Held until the trace is in: it does not go meanwhile.
  heldBucket b = envManager_->getEnvBucket(trace.credentials);
  *config = b->getProbeConfigCopy(trace);
  // touch() is called on each path that files nothing.
  if (!parsed.ok()) {
    b->touch();
    return parsed;
  }
  // The noop check reads the config copy's capabilities, which come from the trace.
  if (config->HasCapability("noop")) {
    b->touch();
    logger_->DebugFn([] { return "APM configuration requested by the probe"; });
    return Status::OK();
  }
  // Rendered outside the bucket's lock; the map goes with this task.
  std::string block = RenderTraceBlock(trace);
  // addTrace takes the bucket's lock; rendering was done before it, outside the lock.
  Status st = b->addTrace(trace, block);
  if (st.ok()) logger_->DebugFn([] { return "Trace added to the env bucket"; });
  return st;
}

// Checks run in this order: parse, length, id/token format, profile in progress, then the bucket's
// own checks. Each refusal returns "".
std::string APM::RequestProfileQuery(const std::vector<std::string>& lines) {
  profileRequest r;
  if (Status st = newProfileRequest(lines, &r); !st.ok()) {
    envManager_->lines->Log(kQueryRequestInvalid, st.message());
    return "";
  }
  if (Status st = checkCredentials(r.credentials); !st.ok()) {
    envManager_->lines->Log(kQueryRequestInvalid, st.message());
    return "";
  }
  std::string id, token;
  // Empty credentials skip the split, and the checker sees an empty id and token.
  if (!r.credentials.empty()) {
    const size_t colon = r.credentials.find(':');
    if (colon == std::string::npos) {
      envManager_->lines->Log(kQueryRequestCredentials);
      return "";
    }
    // Split at the first colon: "id:to:k" gives id "id" and token "to:k".
    id = r.credentials.substr(0, colon);
    token = r.credentials.substr(colon + 1);
  }
  // With no checker set, this step is skipped.
  if (profileChecker_ && profileChecker_(id, token)) {
    logger_->DebugFn([] {
      return "Cannot trigger an automatic profile because there is already a profile in progress";
    });
    return "";
  }
  // getEnvBucket makes the bucket when none exists, so a profile request alone can create one.
  return envManager_->getEnvBucket(r.credentials)
      ->requestProfileQuery(r.keyPageID, r.uri, r.method);
}

void APM::UpdateProfileQueries(const std::string& credentials,
                               std::vector<http::Signature> queries) {
  // A bucket removed since it asked asks again once made anew: made here, it
  // would ask again at once.
  if (auto b = envManager_->findEnvBucket(credentials)) b->updateProfileQueries(std::move(queries));
}

void APM::banCredentials(const std::string& credentials, std::optional<WallTime> until) {
  envManager_->banCredentials(credentials, until);
}

void APM::acceptCredentials(const std::string& credentials) {
  envManager_->acceptCredentials(credentials);
}

std::pair<std::string, std::string> APM::getBucketLabelAndVersion(const std::string& credentials) {
  return envManager_->getBucketLabelAndVersion(credentials);
}

void APM::updateEnvConfig(const std::string& credentials, EnvConfig config,
                          const std::string& version) {
  // A bucket that went takes the configuration from the answer to its next
  // upload, which sends the default version.
  if (auto b = envManager_->findEnvBucket(credentials)) {
    b->updateConfig(std::move(config), version);
  }
}

Clock* APM::clock() const { return envManager_->clock; }
size_t APM::bucketCount() const { return envManager_->size(); }
size_t APM::heldTraceBytes() const {
  const TraceBudget::Figures f = envManager_->budget()->Now();
  // The budget's held figure includes the buckets' own charge; subtracting it leaves trace bytes
  // only.
  return f.held - f.buckets;
}
size_t APM::heldBucketBytes() const { return envManager_->budget()->Now().buckets; }
size_t APM::bucketsMax() const { return envManager_->budget()->BucketsMax(); }
size_t APM::standingsKept() const { return envManager_->budget()->StandingsKept(); }
size_t APM::droppedBatchesHeld() const { return envManager_->budget()->Now().droppedBatches; }
void APM::runGC() { envManager_->runGC(); }

std::shared_ptr<APM> NewAPM(std::shared_ptr<log::Logger> logger, int64_t tracesThreshold,
                            Duration timeThreshold, ProfileChecker profileChecker,
                            APMOptions options) {
  // Arguments are forwarded unchanged; the APM lives in a shared_ptr.
  return std::make_shared<APM>(std::move(logger), tracesThreshold, timeThreshold,
                               std::move(profileChecker), std::move(options));
}

}  // namespace korvane::apm
