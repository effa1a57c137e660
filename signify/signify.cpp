// Copyright korvane authors.
#include "signify/signify.h"

#include <cstring>

namespace korvane::signify {
namespace {

// Copies one record into the caller's arrays: N is 32 for a public key or 64 for a signature, and
// the fingerprint is always 8 bytes.
template <size_t N>
Status readRecord(std::string_view data, std::array<uint8_t, 8>* fingerprint,
                  std::array<uint8_t, N>* bytes) {
  // The two-byte tag is checked before the length, so input with the wrong tag fails as an unknown
  // algorithm even when it is also too short.
  if (data.size() < 2 || data.substr(0, 2) != "Ed") {
    return Status(StatusCode::kInvalidArgument, kErrUnknownAlgorithm);
  }
  // A key needs 2 + 8 + 32 = 42 bytes and a signature 74. Bytes past that length are never read.
  if (data.size() < 2 + 8 + N) return Status(StatusCode::kUnexpectedEnd, kErrUnexpectedEOF);
  // The fingerprint starts after the two-byte tag, and the payload starts at offset 10. Neither
  // array is written unless both checks pass.
  std::memcpy(fingerprint->data(), data.data() + 2, 8);
  std::memcpy(bytes->data(), data.data() + 10, N);
  return Status::OK();
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::string_view data) {
  PublicKey k;
  // On error the macro returns the status at once, so the caller never sees a half-filled key.
  KVN_RETURN_IF_ERROR(readRecord(data, &k.Fingerprint, &k.Bytes));
  return k;
}

Result<Signature> ParseSignature(std::string_view data) {
  Signature s;
  KVN_RETURN_IF_ERROR(readRecord(data, &s.Fingerprint, &s.Bytes));
  return s;
}

}  // namespace korvane::signify
