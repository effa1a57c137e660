// Copyright korvane authors.
#include "client/sign/sign.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/base64.h"
#include "client/sign/sign_config.h"
#include "signify/signify.h"

namespace korvane::sign {
namespace {

Result<signify::PublicKey> decodeKey(std::string_view text) {
  KVN_ASSIGN_OR_RETURN(std::string raw, base64::Decode(text, base64::Alphabet::kURL, true));
  return signify::ParsePublicKey(raw);
}

struct Master {
  std::shared_mutex mu;
  signify::PublicKey key;  // guarded by mu
};

Master& master() {
  static Master* m = [] {
    if (sodium_init() < 0) std::abort();
    auto* m = new Master();
    auto k = decodeKey(kBuiltinMasterPublicKey);
    // A malformed built-in key is a broken build: nothing can be trusted.
    if (!k.ok()) std::abort();
    m->key = *k;
    return m;
  }();
  return *m;
}

bool verify(const signify::PublicKey& key, std::string_view signatureText, std::string_view message) {
  auto raw = base64::Decode(signatureText, base64::Alphabet::kURL, true);
  if (!raw.ok()) return false;
  auto sig = signify::ParseSignature(*raw);
  if (!sig.ok()) return false;
  return crypto_sign_ed25519_verify_detached(sig->Bytes.data(),
                                             reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size(), key.Bytes.data()) == 0;
}

}  // namespace

std::string_view BuiltinMasterPublicKey() { return kBuiltinMasterPublicKey; }

Status UpdateMasterPublicKey(std::string_view keyText) {
  Master& m = master();
  KVN_ASSIGN_OR_RETURN(signify::PublicKey k, decodeKey(keyText));
  std::unique_lock lock(m.mu);
  m.key = k;
  return Status::OK();
}

bool VerifyBase64(std::string_view signatureText, std::string_view message) {
  Master& m = master();
  std::shared_lock lock(m.mu);
  return verify(m.key, signatureText, message);
}

bool VerifyWithPublicKeyBase64(std::string_view keyText, std::string_view signatureText,
                               std::string_view message) {
  Master& m = master();  // also makes sure libsodium is initialised
  std::shared_lock lock(m.mu);
  auto k = decodeKey(keyText);
  if (!k.ok()) return false;
  return verify(*k, signatureText, message);
}

}  // namespace korvane::sign
