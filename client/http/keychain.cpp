// Copyright korvane authors.
#include "client/http/keychain.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "client/http/json.h"
#include "client/sign/sign.h"
#include "log/formatter.h"

namespace korvane::http {

// A member that is absent or null leaves its field unchanged. A member of the wrong type stops
// decoding, and its error is returned.
Status PublicKey::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("publicKey", &Key));
  KVN_RETURN_IF_ERROR(o.Field("signature", &Signature));
  KVN_RETURN_IF_ERROR(o.Field("expires", &Expires));
  return Status::OK();
}

// A non-null "publicKeys" replaces the whole vector, and any entry that is not an object fails the
// whole list.
Status Keychain::DecodeJSON(const json::Object& o) { return o.Field("publicKeys", &PublicKeys); }

namespace {

// Days since 1970-01-01 of a YYYYMMDD text; kept in days so that no date of
// the format can overflow (a nanosecond clock spans only about 1678-2262).
std::optional<std::chrono::sys_days> expiryDay(const std::string& text) {
  // Only exactly eight ASCII digits get past this point, so the std::stoi calls below cannot
  // throw.
  if (text.size() != 8) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::chrono::year_month_day ymd{
      std::chrono::year{std::stoi(text.substr(0, 4))},
      std::chrono::month{static_cast<unsigned>(std::stoi(text.substr(4, 2)))},
      std::chrono::day{static_cast<unsigned>(std::stoi(text.substr(6, 2)))}};
  // ok() refuses month 13 and days past the month's end, such as "20300231", or "20300229" because
  // 2030 is not a leap year.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

}  // namespace

Result<WallTime> PublicKey::ExpiresAt() const {
  const bool digits =
      Expires.size() == 8 &&
      std::all_of(Expires.begin(), Expires.end(), [](char c) { return c >= '0' && c <= '9'; });
  // This check is kept apart from expiryDay so that malformed text ("2030-06-16") and an
  // impossible date ("20301301") get different messages.
  if (!digits) {
    return Status(StatusCode::kInvalidArgument,
                  "parsing time \"" + Expires + "\" as \"20060102\": cannot parse");
  }
  const auto day = expiryDay(Expires);
  if (!day)
    return Status(StatusCode::kInvalidArgument,
                  "parsing time \"" + Expires + "\": day out of range");
  // Dates past the clock's range are clamped to its ends, which keeps them in order.
  const auto first = std::chrono::ceil<std::chrono::days>(WallTime::min());
  const auto last = std::chrono::floor<std::chrono::days>(WallTime::max());
  if (*day < first) return WallTime::min();
  if (*day > last) return WallTime::max();
  // For example, 20300615 gives 1907712000 seconds, midnight UTC of that day.
  return std::chrono::time_point_cast<WallTime::duration>(*day);
}

bool PublicKey::Expired(WallTime now) const {
  const auto day = expiryDay(Expires);
  // A date that cannot be read makes the key expired at any time.
  if (!day) return true;
  // now > 00:00:00 UTC of that day, compared in whole seconds (64 bits hold
  // every date of the format) and then now's fraction of a second.
  const int64_t expiry = int64_t{day->time_since_epoch().count()} * 86400;
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const int64_t s = secs.time_since_epoch().count();
  // At exactly midnight the key is still valid. Any later instant, even a fraction of a second
  // later, is expired, because floor leaves secs below now.
  return s > expiry || (s == expiry && now > secs);
}

std::string VerificationError::Error() const {
  switch (kind) {
    case Kind::kExpiredKey:
      return "Public key expired " + held;
    case Kind::kInvalidKey:
      return "Failed to verify signature=" + held;
    case Kind::kNoValidKey:
      return "No valid public key found";
  }
  // Reached only for a kind value outside the three cases.
  return "";
}

std::string VerificationError::LogText() const {
  // Both texts come from the service.
  if (kind != Kind::kInvalidKey || held.size() <= 12) return log::PeerText(Error());
  // Only the first 12 bytes of a longer signature are logged, followed by "...".
  return "Failed to verify signature=" + log::PeerText(held.substr(0, 12)) + "...";
}

log::Severity VerificationError::Severity() const {
  switch (kind) {
    case Kind::kNoValidKey:
      return log::Severity::kError;
    case Kind::kInvalidKey:
      return log::Severity::kWarning;
    default:
      // An expired key logs at debug level.
      return log::Severity::kDebug;
  }
}

log::Severity VerificationErrors::GetLogSeverity() const {
  log::Severity s = log::Severity::kDebug;
  for (const auto& e : Errors) {
    // A smaller enum value counts as more severe here, so the loop keeps the minimum.
    if (static_cast<int>(e.Severity()) < static_cast<int>(s)) s = e.Severity();
  }
  return s;
}

std::pair<Keychain, VerificationErrors> Verified(const Keychain& chain, WallTime now) {
  Keychain kept;
  VerificationErrors errs;
  for (const PublicKey& k : chain.PublicKeys) {
    // The signed message is the key, a comma and the expiry text. A bad signature is reported
    // before expiry is looked at, so a forged entry is never reported as merely expired.
    if (!sign::VerifyBase64(k.Signature, k.Key + "," + k.Expires)) {
      errs.Append({VerificationError::Kind::kInvalidKey, k.Signature});
      continue;
    }
    if (k.Expired(now)) {
      errs.Append({VerificationError::Kind::kExpiredKey, k.Key});
      continue;
    }
    // Kept keys stay in the service's order.
    kept.PublicKeys.push_back(k);
  }
  // Appended last, so when no key is kept the list always ends with kNoValidKey.
  if (kept.PublicKeys.empty()) errs.Append({VerificationError::Kind::kNoValidKey, ""});
  return {std::move(kept), std::move(errs)};
}

}  // namespace korvane::http
