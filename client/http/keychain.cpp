// Copyright korvane authors.
#include "client/http/keychain.h"

#include <ctime>

#include "client/sign/sign.h"

namespace korvane::http {

Status PublicKey::DecodeJSON(const json::Object& o) {
  KVN_RETURN_IF_ERROR(o.Field("publicKey", &Key));
  KVN_RETURN_IF_ERROR(o.Field("signature", &Signature));
  KVN_RETURN_IF_ERROR(o.Field("expires", &Expires));
  return Status::OK();
}

Status Keychain::DecodeJSON(const json::Object& o) { return o.Field("publicKeys", &PublicKeys); }

Result<WallTime> PublicKey::ExpiresAt() const {
  auto bad = [&] {
    return Status(StatusCode::kInvalidArgument, "parsing time \"" + Expires + "\" as \"20060102\": cannot parse");
  };
  if (Expires.size() != 8) return bad();
  for (char c : Expires) {
    if (c < '0' || c > '9') return bad();
  }
  int y = std::stoi(Expires.substr(0, 4));
  int m = std::stoi(Expires.substr(4, 2));
  int d = std::stoi(Expires.substr(6, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) {
    return Status(StatusCode::kInvalidArgument, "parsing time \"" + Expires + "\": day out of range");
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

bool PublicKey::Expired(WallTime now) const {
  auto at = ExpiresAt();
  return !at.ok() || now > *at;
}

std::string VerificationError::Error() const {
  switch (kind) {
    case Kind::kExpiredKey: return "Public key expired " + held;
    case Kind::kInvalidKey: return "Failed to verify signature=" + held;
    case Kind::kNoValidKey: return "No valid public key found";
  }
  return "";
}

std::string VerificationError::LogText() const {
  if (kind != Kind::kInvalidKey || held.size() <= 12) return Error();
  return "Failed to verify signature=" + held.substr(0, 12) + "...";
}

log::Severity VerificationError::Severity() const {
  switch (kind) {
    case Kind::kNoValidKey: return log::Severity::kError;
    case Kind::kInvalidKey: return log::Severity::kWarning;
    default: return log::Severity::kDebug;
  }
}

log::Severity VerificationErrors::GetLogSeverity() const {
  log::Severity s = log::Severity::kDebug;
  for (const auto& e : Errors) {
    if (static_cast<int>(e.Severity()) < static_cast<int>(s)) s = e.Severity();
  }
  return s;
}

std::pair<Keychain, VerificationErrors> Verified(const Keychain& chain, WallTime now) {
  Keychain kept;
  VerificationErrors errs;
  for (const PublicKey& k : chain.PublicKeys) {
    if (!sign::VerifyBase64(k.Signature, k.Key + "," + k.Expires)) {
      errs.Append({VerificationError::Kind::kInvalidKey, k.Signature});
      continue;
    }
    if (k.Expired(now)) {
      errs.Append({VerificationError::Kind::kExpiredKey, k.Key});
      continue;
    }
    kept.PublicKeys.push_back(k);
  }
  if (kept.PublicKeys.empty()) errs.Append({VerificationError::Kind::kNoValidKey, ""});
  return {std::move(kept), std::move(errs)};
}

}  // namespace korvane::http
