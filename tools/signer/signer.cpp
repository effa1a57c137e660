// Copyright korvane authors.
#include "tools/signer/signer.h"

#include <sodium.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/base64.h"

namespace korvane::signer {

// sodium_init must succeed before any other libsodium call; on failure the process aborts instead
// of keeping an unmade key. The fingerprint is 8 random bytes, not derived from the key.
KeyPair::KeyPair() {
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(pk_, sk_);
  randombytes_buf(fingerprint_, sizeof fingerprint_);
}

std::string KeyPair::PublicText() const {
  // "Ed", 8 fingerprint bytes and the 32-byte public key: 42 bytes before encoding.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(fingerprint_), 8);
  raw.append(reinterpret_cast<const char*>(pk_), 32);
  return base64::Encode(raw, base64::Alphabet::kURL);
}

std::string KeyPair::Sign(const std::string& message) const {
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk_);
  // Same "Ed" and fingerprint prefix as PublicText, then the 64-byte detached signature: 74 bytes
  // before encoding.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(fingerprint_), 8);
  raw.append(reinterpret_cast<const char*>(sig), 64);
  return base64::Encode(raw, base64::Alphabet::kURL);
}

std::string KeyListJSON(const KeyPair& master, const std::vector<ListedKey>& keys) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& k : keys) {
    std::string text = k.key->PublicText();
    // With badSignature the master signs "tampered,<expires>" while the entry still lists the real
    // key text and expiry, so that entry fails verification.
    std::string signedText = k.badSignature ? "tampered," + k.expires : text + "," + k.expires;
    list.push_back(
        {{"publicKey", text}, {"signature", master.Sign(signedText)}, {"expires", k.expires}});
  }
  return nlohmann::json{{"publicKeys", list}}.dump();
}

std::string SignatureJSON(const KeyPair& key, const std::string& query,
                          const std::string& options) {
  nlohmann::json j = {{"query_string", query}, {"signature", key.Sign(query)}};
  j["options"] = nlohmann::json::parse(options);
  return j.dump();
}

}  // namespace korvane::signer
