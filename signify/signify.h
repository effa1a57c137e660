// Copyright korvane authors.
//
// The signify key and signature records: "Ed", an 8-byte fingerprint, then a
// 32-byte Ed25519 public key (42 bytes) or a 64-byte signature (74 bytes).
// Bytes after the record are ignored. The checks of client/sign take a
// signature only under the key whose fingerprint it carries.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/status.h"

namespace korvane::signify {

struct PublicKey {
  std::array<uint8_t, 32> Bytes{};
  std::array<uint8_t, 8> Fingerprint{};
};

struct Signature {
  std::array<uint8_t, 64> Bytes{};
  std::array<uint8_t, 8> Fingerprint{};
};

inline constexpr const char* kErrUnknownAlgorithm = "signify: unknown public key algorithm";
inline constexpr const char* kErrUnexpectedEOF = "unexpected EOF";

Result<PublicKey> ParsePublicKey(std::string_view data);
Result<Signature> ParseSignature(std::string_view data);

}  // namespace korvane::signify
