// Copyright korvane authors.
#include "client/sign/sign.h"

#include <sodium.h>

#include <cstdlib>

#include "base/base64.h"
#include "base/mutex.h"
#include "client/sign/sign_config.h"
#include "signify/signify.h"

namespace korvane::sign {
namespace {

Result<signify::PublicKey> decodeKey(std::string_view text) {
  KVN_ASSIGN_OR_RETURN(std::string raw, base64::Decode(text, base64::Alphabet::kURL, true));
  return signify::ParsePublicKey(raw);
}

struct Master {
  explicit Master(signify::PublicKey k) : key(k) {}
  SharedMutex mu;
  signify::PublicKey key KVN_GUARDED_BY(mu);
};

Master& master() {
  static Master* m = [] {
    if (sodium_init() < 0) std::abort();
    auto k = decodeKey(kBuiltinMasterPublicKey);
    // A malformed built-in key is a broken build: nothing can be trusted.
    if (!k.ok()) std::abort();
    return new Master(*k);
  }();
  return *m;
}

bool verify(const signify::PublicKey& key, std::string_view signatureText,
            std::string_view message) {
  auto raw = base64::Decode(signatureText, base64::Alphabet::kURL, true);
  if (!raw.ok()) return false;
  auto sig = signify::ParseSignature(*raw);
  if (!sig.ok()) return false;
  // Only under the key number it names, as the extension checks: otherwise
  // rewriting that number would give new signature texts of one signed query.
  if (sig->Fingerprint != key.Fingerprint) return false;
  return crypto_sign_ed25519_verify_detached(sig->Bytes.data(),
                                             reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size(), key.Bytes.data()) == 0;
}

}  // namespace

std::string_view BuiltinMasterPublicKey() { return kBuiltinMasterPublicKey; }

Status UpdateMasterPublicKey(std::string_view keyText) {
  Master& m = master();
  KVN_ASSIGN_OR_RETURN(signify::PublicKey k, decodeKey(keyText));
  WriterLock lock(m.mu);
  m.key = k;
  return Status::OK();
}

bool VerifyBase64(std::string_view signatureText, std::string_view message) {
  Master& m = master();
  ReaderLock lock(m.mu);
  return verify(m.key, signatureText, message);
}

bool VerifyWithPublicKeyBase64(std::string_view keyText, std::string_view signatureText,
                               std::string_view message) {
  Master& m = master();  // also makes sure libsodium is initialised
  ReaderLock lock(m.mu);
  auto k = decodeKey(keyText);
  if (!k.ok()) return false;
  return verify(*k, signatureText, message);
}

}  // namespace korvane::sign
