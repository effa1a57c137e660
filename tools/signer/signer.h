// Copyright korvane authors.
//
// Test-only signing for the stand-in service: a master key and signing keys
// made at test time, the service's signed key list, and signed profiling
// queries. Never built into the programs.
#pragma once

#include <string>
#include <vector>

namespace korvane::signer {

class KeyPair {
 public:
  KeyPair();  // a fresh Ed25519 key pair
  // The signify public key text (URL-safe base64 of "Ed", fingerprint, key).
  std::string PublicText() const;
  // The signify signature text of message.
  std::string Sign(const std::string& message) const;

 private:
  unsigned char pk_[32];
  unsigned char sk_[64];
  unsigned char fingerprint_[8];
};

struct ListedKey {
  const KeyPair* key;
  std::string expires;        // YYYYMMDD
  bool badSignature = false;  // sign another text than the listed one
};

// {"publicKeys":[{"publicKey":..,"signature":..,"expires":..}]} signed by master.
std::string KeyListJSON(const KeyPair& master, const std::vector<ListedKey>& keys);

// A Signature record as the service hands it out for the signed part query,
// signed with key; options is a JSON object or list text.
std::string SignatureJSON(const KeyPair& key, const std::string& query,
                          const std::string& options = "{}");

}  // namespace korvane::signer
