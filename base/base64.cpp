// Copyright korvane authors.
#include "base/base64.h"

#include <array>

namespace korvane::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

// Every one of the 256 byte values starts at -1 and only the alphabet's 64 characters get their
// index 0 to 63, so Decode can reject any other byte with a single lookup.
constexpr Table makeTable(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = makeTable(kStd);
constexpr Table kURLTable = makeTable(kURL);

// The offset counts raw input bytes, line breaks included.
Status illegal(size_t at) {
  return Status(StatusCode::kInvalidArgument,
                "illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Encode(std::string_view data, Alphabet a, bool pad) {
  const char* alpha = a == Alphabet::kStd ? kStd : kURL;
  std::string out;
  // This is the padded length: 5 bytes give (5 + 2) / 3 * 4 = 8 characters, so raw output only
  // comes out shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  // Each group of three bytes is packed into 24 bits and split into four 6-bit indices, high bits
  // first.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // A missing second byte counts as zero: one leftover byte gives two characters plus "==", and
    // two leftover bytes give three characters plus "=".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    if (rest == 2) out += alpha[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

Result<std::string> Decode(std::string_view text, Alphabet a, bool pad) {
  const Table& table = a == Alphabet::kStd ? kStdTable : kURLTable;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;  // sextets in acc
  size_t i = 0;
  // Sextets collect in acc, and every fourth one flushes three bytes, so n is 0 to 3 after the
  // loop.
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    // The first "=" ends the data; whatever follows it is checked as padding below.
    if (c == '=') break;
    int8_t v = table[c];
    if (v < 0) return illegal(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  // One leftover sextet holds only 6 bits, too few for a byte; the error points at the "=" or at
  // the last character.
  if (n == 1) return illegal(i == text.size() ? i - 1 : i);
  // Padding: exactly the right number of "=", then nothing but line breaks.
  size_t padStart = i;
  if (i < text.size()) {
    // Padding is illegal in raw mode, and also after a complete group of four.
    if (!pad || n == 0) return illegal(i);
    size_t want = n == 2 ? 2 : 1;
    size_t got = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r' || c == '\n') continue;
      if (c != '=' || got == want) return illegal(i);
      ++got;
    }
    if (got != want) return illegal(text.size());
  } else if (pad && n != 0) {
    return illegal(padStart);
  }
  // Two sextets hold 12 bits and yield one byte; three hold 18 bits and yield two. The low 4 or 2
  // bits are dropped.
  if (n == 2) {
    out += static_cast<char>(acc >> 4);
  } else if (n == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2 & 0xFF);
  }
  return out;
}

}  // namespace korvane::base64
