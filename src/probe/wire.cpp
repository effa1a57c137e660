// Copyright korvane authors.

#include "src/probe/wire.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/query_text.h"

namespace korvane::ext {

namespace {

// The engine's TCP and UDP transports dial the port after the first ":" (after
// "]:" for a bracketed IPv6 host), read with atoi: blanks, a sign, digits, and
// whatever follows ignored; the number is then cut to 16 bits. A number outside
// 0..65535 there would be dialled wrapped (91636 as 26100, -1 as 65535): such an
// address names no agent. An address the transport cannot split dials nothing.
bool DialedPortWraps(std::string_view hostPort) {
  size_t port = std::string_view::npos;
  // For a bracketed host, ']' is searched between the first and last characters, so a found one is
  // never last and hostPort[close + 2] is in range. For "[::1]:8707" the search text is
  // "::1]:870", close is 3, hostPort[5] is ':' and the port text starts at 6.
  if (hostPort.size() > 1 && hostPort[0] == '[') {
    const size_t close = hostPort.substr(1, hostPort.size() - 2).find(']');
    if (close == std::string_view::npos || hostPort[close + 2] != ':') return false;
    port = close + 3;
  } else {
    // The last character is left out of the search, so "host:" finds no colon and counts as an
    // address that dials nothing.
    const size_t colon = hostPort.substr(0, hostPort.size() - 1).find(':');
    if (colon == std::string_view::npos) return false;
    port = colon + 1;
  }
  std::string_view text = hostPort.substr(port);
  const size_t start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  const bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') text.remove_prefix(1);
  // Leading zeros are dropped before counting, so "00080" has two digits; an all-zero port leaves
  // none and, like a missing number, is no wrap, even as "-0".
  const size_t zeros = std::min(text.find_first_not_of('0'), text.size());
  text.remove_prefix(zeros);
  const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0) return false;
  // A minus sign before a nonzero digit, or six or more significant digits, always lands outside
  // 0..65535; otherwise at most five digits are summed exactly, so 65535 passes and 65536 wraps.
  if (negative || digits > 5) return true;
  uint32_t value = 0;
  for (char c : text.substr(0, digits)) value = value * 10 + static_cast<uint32_t>(c - '0');
  return value > 65535;
}

}  // namespace

AgentAddress ParseAgentAddress(std::string_view address) {
  AgentAddress out;
  struct Scheme {
    std::string_view prefix;
    AddressKind kind;
  };
  static constexpr Scheme kSchemes[] = {{"tcp://", AddressKind::kTcp},
                                        {"udp://", AddressKind::kUdp},
                                        {"unix://", AddressKind::kUnix}};
  // An empty address, or one with an embedded NUL, returns the default-constructed AgentAddress;
  // so does a known scheme with nothing after it, and any other "://" scheme below.
  if (address.empty() || address.find('\0') != std::string_view::npos) return out;
  for (const Scheme& s : kSchemes) {
    if (address.substr(0, s.prefix.size()) == s.prefix) {
      if (address.size() == s.prefix.size()) return out;
      const std::string_view rest = address.substr(s.prefix.size());
      // Only TCP and UDP addresses carry a port to check; a unix socket path is taken as written.
      if (s.kind != AddressKind::kUnix && DialedPortWraps(rest)) return out;
      out.kind = s.kind;
      out.text = rest;
      return out;
    }
  }
  if (address.find("://") != std::string_view::npos) return out;
  out.kind = AddressKind::kFile;
  out.text = address;
  return out;
}

bool ParseKeysLine(std::string_view text, uint64_t* lifetime, std::vector<std::string>* keys,
                   const char** error) {
  keys->clear();
  *lifetime = 0;
  size_t semicolon = text.find(';');
  if (semicolon == std::string_view::npos) {
    *error = "Unable to find \";\" delimiter";
    return false;
  }
  std::string head(text.substr(0, semicolon));
  char* end = nullptr;
  // Base 0 takes decimal, a 0x hex or a leading-0 octal number; head is a NUL-terminated copy, so
  // the parse cannot run past the semicolon, and text after the digits is ignored.
  const uint64_t value = std::strtoull(head.c_str(), &end, 0);
  // A lifetime of 0 is a real one (valid now, not to be kept); only a missing
  // number is a fault.
  if (end == head.c_str()) {
    *error = "Unable to find max_age";
    return false;
  }
  *lifetime = value < kMaxKeysLifetime ? value : kMaxKeysLifetime;
  // Keys are split on commas and LF with empty pieces skipped, so "600;a,,b\n" gives lifetime 600
  // and keys a and b; the loop ends once start passes rest.size().
  std::string_view rest = text.substr(semicolon + 1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) keys->emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  if (keys->empty()) {
    *error = "Unable to find a key";
    return false;
  }
  return true;
}

double KeysExpiry(double taken, uint64_t lifetime) {
  return taken + static_cast<double>(lifetime < kMaxKeysLifetime ? lifetime : kMaxKeysLifetime);
}

// Maps the URL-safe base64 alphabet back to the standard one in place, '-' to '+' and '_' to '/',
// so the strict decoder in SignifyVerify accepts it; every other byte stays.
void FixSignature(char* text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (text[i] == '-')
      text[i] = '+';
    else if (text[i] == '_')
      text[i] = '/';
  }
}

void FixSignature(std::string* text) { FixSignature(text->data(), text->size()); }

namespace {

constexpr size_t kPublicKeyBytes = 42;
constexpr size_t kSignatureBytes = 74;

// Decodes standard padded base64 (white space ignored) into exactly `want`
// bytes; returns the decoded length, or -1 for text that is not base64 or does
// not fit the buffer.
long DecodeExactly(const char* text, unsigned char* out, size_t capacity) {
  size_t length = std::strlen(text);
  size_t decoded = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, capacity, text, length, " \t\r\n", &decoded, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return -1;
  }
  // Requiring end at the string's end rejects trailing bytes the decoder stopped at instead of
  // silently ignoring them.
  if (end != text + length) return -1;
  return static_cast<long>(decoded);
}

}  // namespace

int SignifyVerify(const char* public_key, const char* message, size_t message_length,
                  const char* signature, VerifyLog log) {
  if (sodium_init() < 0) return -1;
  // Room beyond the expected sizes only tells a too-long text from a short one.
  unsigned char key[kPublicKeyBytes + 16];
  unsigned char sig[kSignatureBytes + 16];
  const size_t key_text = std::strlen(public_key);
  const size_t sig_text = std::strlen(signature);
  if (log) log(4, "pub:{%s}(%lu)", public_key, static_cast<unsigned long>(key_text));
  long n = DecodeExactly(public_key, key, sizeof key);
  // The decoded length must equal the expected size exactly; -1 from a failed decode fails the
  // same test.
  if (n != static_cast<long>(kPublicKeyBytes)) {
    if (log) {
      log(2, "invalid base64 encoding for pubkey {%s}(%i/%lu)", public_key, static_cast<int>(n),
          static_cast<unsigned long>(key_text));
    }
    return -1;
  }
  // Signatures authorise profiling: the log keeps their first bytes only.
  if (log) log(4, "sig:{%.4s...}(%lu)", signature, static_cast<unsigned long>(sig_text));
  n = DecodeExactly(signature, sig, sizeof sig);
  if (n != static_cast<long>(kSignatureBytes)) {
    if (log) {
      log(2, "invalid base64 encoding for sig {%.4s...}(%i/%lu)", signature, static_cast<int>(n),
          static_cast<unsigned long>(sig_text));
    }
    return -1;
  }
  // Key and signature must hold the same eight bytes from offset 2; a mismatch is refused and
  // logged as the wrong key before any signature check runs.
  if (std::memcmp(key + 2, sig + 2, 8) != 0) {
    if (log) log(2, "verification failed: checked against wrong key");
    return -1;
  }
  // crypto_sign_ed25519_open takes signature and message joined: the crypto_sign_BYTES from offset
  // 10 of the decoded signature come first, then the message, checked with the key's bytes from
  // offset 10; only its result decides 0 or -1.
  const size_t signed_length = message_length + crypto_sign_BYTES;
  auto* signed_message = static_cast<unsigned char*>(std::malloc(signed_length + 1));
  auto* opened = static_cast<unsigned char*>(std::malloc(signed_length + 1));
  if (signed_message == nullptr || opened == nullptr) {
    std::free(signed_message);
    std::free(opened);
    return -1;
  }
  std::memcpy(signed_message, sig + 10, crypto_sign_BYTES);
  if (message_length > 0) std::memcpy(signed_message + crypto_sign_BYTES, message, message_length);
  signed_message[signed_length] = 0;
  if (log) log(4, "msg:{%zu bytes}(%ld)", message_length, static_cast<long>(message_length));
  unsigned long long opened_length = 0;
  int rc =
      crypto_sign_ed25519_open(opened, &opened_length, signed_message, signed_length, key + 10);
  std::free(signed_message);
  std::free(opened);
  return rc == 0 ? 0 : -1;
}

std::string FitLine(std::string_view full, bool* cut) {
  constexpr size_t kRoom = 4095;
  *cut = full.size() > kRoom;
  if (!*cut) return std::string(full);
  // A cut line always ends with LF: a cut text without one would run into the
  // next line of the protocol.
  std::string out(full.substr(0, kRoom));
  out.push_back('\n');
  return out;
}

void RemoveQueryKey(std::string* query, std::string_view key) {
  for (;;) {
    // Every occurrence of key is removed with its value: a pair followed by '&' goes with that
    // '&', the final pair takes the '&' before it. "a=1&b=2" without "b=" becomes "a=1", without
    // "a=" becomes "b=2".
    size_t at = query->find(key);
    if (at == std::string::npos) return;
    size_t amp = query->find('&', at + key.size());
    if (amp != std::string::npos) {
      query->erase(at, amp + 1 - at);
    } else {
      query->erase(at > 0 ? at - 1 : 0);
    }
  }
}

std::string_view SubProfileParent(std::string_view sub_profile) {
  // The text after the first colon, or an empty view when there is none: "x:y:z" gives "y:z".
  size_t colon = sub_profile.find(':');
  if (colon == std::string_view::npos) return {};
  return sub_profile.substr(colon + 1);
}

bool CredentialCharsValid(std::string_view value) {
  for (char c : value) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '+' || c == '_' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

bool IsOwnCredentialSetting(std::string_view name) {
  // Exact match against these four names ignoring ASCII case, so "KORVANE.ENV_ID" matches but any
  // name with extra text does not.
  static constexpr std::string_view kOwn[] = {"korvane.env_id", "korvane.env_token",
                                              "korvane.server_id", "korvane.server_token"};
  for (std::string_view own : kOwn) {
    if (name.size() != own.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < name.size() && equal; i++) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      equal = c == own[i];
    }
    if (equal) return true;
  }
  return false;
}

bool LooksSecret(std::string_view name) {
  static constexpr std::string_view kWords[] = {"pass", "pwd", "secret", "token", "key"};
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  // "pw" as a word of its own, as in mysqli.default_pw.
  auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  for (size_t at = lower.find("pw"); at != std::string::npos; at = lower.find("pw", at + 1)) {
    // "pw" counts only with no letter on either side: "default_pw" and "pw2" match, "upwind" does
    // not.
    bool before = at == 0 || !letter(lower[at - 1]);
    bool after = at + 2 == lower.size() || !letter(lower[at + 2]);
    if (before && after) return true;
  }
  return false;
}

namespace {

// The name PHP registers for a decoded query name, empty when it registers
// none; *array when the name makes an array.
std::string VariableName(std::string_view decoded, bool* array) {
  // The name is cut at a NUL and leading blanks dropped; nothing left means no variable. Blanks
  // and dots before the first '[' become '_'.
  decoded = decoded.substr(0, decoded.find('\0'));
  const size_t first = decoded.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  std::string name(decoded.substr(first));
  const size_t open = name.find('[');
  const auto blank = [&name](size_t from, size_t to, bool brackets) {
    for (size_t i = from; i < to; i++) {
      if (name[i] == ' ' || name[i] == '.' || (brackets && name[i] == '[')) name[i] = '_';
    }
  };
  *array = false;
  if (open == std::string::npos) {
    blank(0, name.size(), false);
    return name;
  }
  if (open == 0) return {};
  blank(0, open, false);
  // With a ']' anywhere after the '[', the name is an array named by the part before it: "x y[1]"
  // gives "x_y". Without one, the '[' and the blanks and dots after it become '_' too: "a.b[c d"
  // gives "a_b_c_d".
  if (name.find(']', open + 1) != std::string::npos) {
    *array = true;
    name.resize(open);
    return name;
  }
  blank(open, name.size(), true);
  return name;
}

}  // namespace

bool DecodeQueryPairs(std::string_view query, std::map<std::string, std::string>* plain) {
  plain->clear();
  size_t pairs = 0;
  // The query is cut at its first NUL. Past kMaxQueryPairs pairs the callback returns false; when
  // the walk does not cover the whole query the map is emptied, so callers never see a partial
  // result.
  const bool whole = ForEachQueryPair(query.substr(0, query.find('\0')),
                                      [&](std::string_view key, std::string_view value) {
                                        if (++pairs > kMaxQueryPairs) return false;
                                        bool array = false;
                                        std::string name = VariableName(UrlDecode(key), &array);
                                        if (name.empty()) return true;
                                        // Later pairs win: "a=1&a=2" keeps a=2, while an array
                                        // form such as "a[]=3" removes any plain a, since that
                                        // name then holds an array.
                                        if (array) {
                                          plain->erase(name);
                                        } else {
                                          (*plain)[std::move(name)] = UrlDecode(value);
                                        }
                                        return true;
                                      });
  if (!whole) plain->clear();
  return whole;
}

uint32_t DecimalPrefix32(std::string_view value) {
  std::string copy(value);
  errno = 0;
  // strtoul reads leading decimal digits after optional blanks and a sign, so "42abc" gives 42 and
  // text without digits gives 0; the copy supplies the NUL terminator, and the cast keeps only the
  // low 32 bits.
  unsigned long n = std::strtoul(copy.c_str(), nullptr, 10);
  return static_cast<uint32_t>(n);
}

}  // namespace korvane::ext
