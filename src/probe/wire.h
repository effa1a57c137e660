// Copyright korvane authors.
//
// The probe side's rules that need no engine: agent address forms, the keys line
// the agent sends, the signature check with the agents' keys (signify form,
// Ed25519 from libsodium), the line cut of formatted writes, the edits of a
// sub-profile query, credential and setting-name checks. Plain functions over
// their arguments; no shared state, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::ext {

// How the extension reaches an agent.
enum class AddressKind { kTcp, kUdp, kUnix, kFile, kInvalid };

struct AgentAddress {
  AddressKind kind = AddressKind::kInvalid;
  // The text after the scheme (network), or the whole address (file).
  std::string_view text;
};

// Reads an agent address. "tcp://", "udp://" and "unix://" are compared whole
// and must be followed by at least one byte. Any other address is a file sink,
// and only a plain local path is accepted as one: a text holding "://" names a
// stream wrapper or an unknown scheme and is invalid, as is an empty one or one
// holding a NUL, and so is a network address whose port, read as the engine's
// TCP and UDP transports read it (after the first ":", leading blanks, a sign and
// digits, anything after them ignored), lies outside 0..65535.
AgentAddress ParseAgentAddress(std::string_view address);

// The longest time agent keys are kept (seconds): every handshake brings the
// agent's current keys, so a longer lifetime only keeps keys that may be gone.
inline constexpr uint64_t kMaxKeysLifetime = 86400;

// The keys line of an agent ("<lifetime>;<key>,<key>..."), the text after its
// prefix. The lifetime reads like strtoul with base 0, clamped to
// kMaxKeysLifetime; 0 is a lifetime (keys valid for the present request only),
// no number at all a failure. Keys are split at "," and LF, empty pieces
// skipped. On failure `error` names the reason with the texts the log shows and
// the result is false.
bool ParseKeysLine(std::string_view text, uint64_t* lifetime, std::vector<std::string>* keys,
                   const char** error);

// When keys taken at request time `taken` (seconds since the epoch) expire: they
// serve every check whose request time is not later than that.
double KeysExpiry(double taken, uint64_t lifetime);
inline bool KeysExpired(double now, double expiry) { return now > expiry; }

// Turns the URL-safe base64 alphabet into the standard one, in place.
void FixSignature(char* text, size_t length);
void FixSignature(std::string* text);

// A log sink for the signature check: level (2 warning, 4 debug) and printf form.
using VerifyLog = void (*)(int level, const char* format, ...);

// Checks a signify signature (standard base64, 74 bytes decoded) over message
// with one signify public key (42 bytes decoded). 0 when it verifies, else -1.
// Decoding never writes past its buffers whatever the input lengths. `log` may
// be null. The signature and the message are logged by length and prefix only.
int SignifyVerify(const char* public_key, const char* message, size_t message_length,
                  const char* signature, VerifyLog log);

// A formatted line cut to fit a 4096-byte write: a text longer than 4095 bytes
// becomes its first 4095 bytes and a LF, so no NUL ever reaches the agent and
// the next line still starts a line. Sets *cut when bytes were dropped.
std::string FitLine(std::string_view full, bool* cut);

// Removes every occurrence of `key` (e.g. "aggreg_samples=") and its value from
// a query text: up to and including the next "&", or, at the end of the text,
// with the "&" before it. Never reads before the text's start.
void RemoveQueryKey(std::string* query, std::string_view key);

// The parent id of a sub-profile value: the part after its first ":", or empty.
std::string_view SubProfileParent(std::string_view sub_profile);

// True when every byte of a credential id or token is a letter, a digit or one
// of "-+_/=" (empty passes).
bool CredentialCharsValid(std::string_view value);

// True for INI names and constants whose values never leave the process in the
// clear: the extension's own credential settings.
bool IsOwnCredentialSetting(std::string_view name);
// True for names that look like they hold a secret ("pass", "pwd", "secret",
// "token", "key" or the word "pw", any case): their values are masked in the
// profile.
bool LooksSecret(std::string_view name);

// One-character switch of a query option: set only for exactly one character
// other than "0".
inline bool QuerySwitch(std::string_view value) { return value.size() == 1 && value[0] != '0'; }

// The most pairs a profiling query may hold; one with more is refused. PHP's
// default max_input_vars: a query the engine's parser read whole still reads.
inline constexpr size_t kMaxQueryPairs = 1000;

// The plain values of a profiling query by name, as PHP's query-string parser
// fills the GET variables, yet never bound by the site's max_input_vars, never
// raising a PHP warning and never passed to an input filter: the text ends at
// a NUL; pairs are separated by "&"; names and values are form-decoded; a name
// loses its leading blanks, ends at a NUL and has blanks and dots turned into
// "_"; a "[" with a "]" after it makes an array of the name before it (that
// name then has no plain value), a "[" without one becomes "_" (and so do the
// blanks, dots and "[" after it); an empty name is skipped; a later pair of a
// name replaces an earlier one. False, with nothing read, past kMaxQueryPairs.
bool DecodeQueryPairs(std::string_view query, std::map<std::string, std::string>* plain);

// Unsigned decimal prefix of a text, kept in 32 bits (no digits gives 0).
uint32_t DecimalPrefix32(std::string_view value);

}  // namespace korvane::ext
