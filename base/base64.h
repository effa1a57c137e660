// Copyright korvane authors.
//
// Base64 (RFC 4648) in the standard and URL-safe alphabets, padded or raw.
// Decoding is strict about the alphabet and padding: a character outside the
// alphabet or missing or misplaced padding fail with "illegal base64 data at
// input byte N"; unused trailing bits are ignored. Carriage returns and line feeds are skipped, as
// MIME bodies need.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace korvane::base64 {

enum class Alphabet { kStd, kURL };

std::string Encode(std::string_view data, Alphabet a = Alphabet::kStd, bool pad = true);
Result<std::string> Decode(std::string_view text, Alphabet a = Alphabet::kStd, bool pad = true);

}  // namespace korvane::base64
