// Copyright korvane authors.
//
// The master public key and signature checks. The master key starts as the
// build's built-in value and may be replaced once at start from a local spec.
// A reader-writer lock guards it, so verifications run in parallel. Every
// decoding or parsing failure during verification is a false result.
// Keys and signatures are signify records in URL-safe, padded base64.
#pragma once

#include <string_view>

#include "base/status.h"

namespace korvane::sign {

// Replaces the master key; on failure (bad base64, not a signify key) it stays.
Status UpdateMasterPublicKey(std::string_view keyText);

// Ed25519 (pure) check of message against the master key; the signature must
// carry the master key's number.
bool VerifyBase64(std::string_view signatureText, std::string_view message);

// Ed25519 (pure) check of message against the given key; the signature must
// carry that key's number.
bool VerifyWithPublicKeyBase64(std::string_view keyText, std::string_view signatureText,
                               std::string_view message);

// The built-in master key text of this build.
std::string_view BuiltinMasterPublicKey();

}  // namespace korvane::sign
