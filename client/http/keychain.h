// Copyright korvane authors.
//
// The service's key list: signing keys, each vouched for by the master key
// over "<key>,<expires>" and valid until 00:00:00 UTC of its expiry date.
// Verified keeps the keys that pass and reports why the others failed.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "client/http/json_fwd.h"
#include "log/record.h"

namespace korvane::http {

struct PublicKey {
  std::string Key;        // JSON "publicKey": signify key text
  std::string Signature;  // JSON "signature": the master key's signature over Key + "," + Expires
  std::string Expires;    // JSON "expires": YYYYMMDD

  Status DecodeJSON(const json::Object& o);
  // 00:00:00 UTC of the expiry date; an error unless exactly eight digits of a real date.
  Result<WallTime> ExpiresAt() const;
  bool Expired(WallTime now) const;
  bool Expired() const { return Expired(std::chrono::system_clock::now()); }
};

struct Keychain {
  std::vector<PublicKey> PublicKeys;  // JSON "publicKeys", in the service's order

  Status DecodeJSON(const json::Object& o);
};

// One reason a key was not kept.
struct VerificationError {
  enum class Kind { kExpiredKey, kInvalidKey, kNoValidKey };
  Kind kind;
  std::string held;  // the key text (expired) or the signature text (invalid)

  // "Public key expired %s", "Failed to verify signature=%s", "No valid public key found".
  std::string Error() const;
  // The same text with the held signature cut to a short prefix, for logs.
  std::string LogText() const;
  log::Severity Severity() const;
};

struct VerificationErrors {
  std::vector<VerificationError> Errors;

  void Append(VerificationError e) { Errors.push_back(std::move(e)); }
  size_t Len() const { return Errors.size(); }
  // The most severe of the list; DEBUG when empty.
  log::Severity GetLogSeverity() const;
};

// The keys that the master key vouches for and that are not expired at now.
std::pair<Keychain, VerificationErrors> Verified(const Keychain& chain, WallTime now);
inline std::pair<Keychain, VerificationErrors> Verified(const Keychain& chain) {
  return Verified(chain, std::chrono::system_clock::now());
}

}  // namespace korvane::http
