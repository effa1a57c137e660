// Copyright korvane authors.

#include "src/escape.h"

#include <cstdlib>
#include <cstring>

#include "src/arena.h"

namespace korvane::ext {
namespace {

// The escape text of a byte, or null when it passes unchanged.
const char* EscapeOf(unsigned char c) {
  // Every escape is exactly three bytes, '%' and two uppercase hex digits. The sizing in
  // kvn_replace_bad_chars relies on this: two extra bytes per hit.
  switch (c) {
    case '\n':
      return "%0A";
    case '\r':
      return "%0D";
    case '%':
      return "%25";
    case '&':
      return "%26";
    case '+':
      return "%2B";
    case '=':
      return "%3D";
    case '@':
      return "%40";
    default:
      return nullptr;
  }
}

// ASCII only and independent of the locale; bytes outside 'A'-'Z' pass through.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

size_t CountBadChars(const char* text, size_t length) {
  size_t count = 0;
  for (size_t i = 0; i < length; i++) {
    if (EscapeOf(static_cast<unsigned char>(text[i])) != nullptr) count++;
  }
  return count;
}

void WriteEscaped(const char* text, size_t length, char* out) {
  // Example "a=b": at i=1 it copies "a" and writes "%3D", and run becomes 2; the final copy adds
  // "b", giving "a%3Db". No terminator is written.
  size_t run = 0;  // start of the current run of unchanged bytes
  for (size_t i = 0; i < length; i++) {
    const char* escape = EscapeOf(static_cast<unsigned char>(text[i]));
    if (escape == nullptr) continue;
    memcpy(out, text + run, i - run);
    out += i - run;
    memcpy(out, escape, 3);
    out += 3;
    run = i + 1;
  }
  // Copies the tail after the last escape, or the whole text when there was none.
  memcpy(out, text + run, length - run);
}

char IdChar(unsigned char byte) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The int8_t cast makes bytes 0x80-0xff negative and the int64_t cast sign-extends them. For
  // example, 0xfe is -2, which becomes 2^64-2; that is 14 modulo 62, so 'O'. Bytes below 0x80
  // simply take value % 62.
  uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(byte)));
  return kAlphabet[value % 62];
}

size_t MaskSecret(const char* value, size_t length, char* out, size_t out_size) {
  if (out_size == 0) return 0;
  // Example: length 8 gives keep 2, so "ab********"; length 3 gives keep 0, so only stars.
  size_t keep = length / 4;
  if (keep > 4) keep = 4;
  size_t n = 0;
  if (length > 0) {
    // `n + 1 < out_size` always leaves room for the terminator.
    for (size_t i = 0; i < keep && n + 1 < out_size; i++) out[n++] = value[i];
    for (int i = 0; i < 8 && n + 1 < out_size; i++) out[n++] = '*';
  }
  out[n] = '\0';
  return n;
}

bool ContainsIgnoreCase(const char* haystack, const char* needle) {
  if (haystack == nullptr || needle == nullptr) return false;
  size_t hn = strlen(haystack), nn = strlen(needle);
  // An empty needle matches anything, including an empty haystack.
  if (nn == 0) return true;
  // A plain scan of every start position, comparing up to nn bytes at each.
  for (size_t i = 0; i + nn <= hn; i++) {
    size_t j = 0;
    while (j < nn && Lower(haystack[i + j]) == Lower(needle[j])) j++;
    if (j == nn) return true;
  }
  return false;
}

}  // namespace korvane::ext

bool kvn_replace_bad_chars(const char* text, size_t length, const char** out, size_t* out_length,
                           kvn_alloc_heap** arena) {
  size_t count = length == 0 ? 0 : korvane::ext::CountBadChars(text, length);
  if (count == 0) {
    *out = text;
    if (out_length != nullptr) *out_length = length;
    return false;
  }
  // Example "k=v": one hit, so 3 + 2 + 1 = 6 bytes, and the length reported is 5.
  const size_t size = length + 2 * count + 1;
  char* buffer;
  bool engine_owned;
  // The arena path needs both the pointer and the arena it points to to be non-null; arena memory
  // is never handed to the caller for release.
  if (arena != nullptr && *arena != nullptr) {
    buffer = static_cast<char*>(kvn_alloc_alloc(arena, size));
    memset(buffer, 0, size);
    engine_owned = false;
  } else {
    buffer = static_cast<char*>(kvn_request_calloc(size));
    engine_owned = true;
  }
  korvane::ext::WriteEscaped(text, length, buffer);
  buffer[size - 1] = '\0';
  *out = buffer;
  if (out_length != nullptr) *out_length = size - 1;
  return engine_owned;
}

char* kvn_short_path(const char* path) {
  size_t length = strlen(path);
  size_t start = 0;
  int slashes = 0;
  for (size_t i = length; i > 0; i--) {
    // Walks back from the end; `start` lands just after the second '/' from the right. Example
    // "/a/b/c.php": the slashes at 4 and then 2 give start 3, so "b/c.php".
    if (path[i - 1] == '/' && ++slashes == 2) {
      start = i;
      break;
    }
  }
  size_t n = length - start;
  char* out = static_cast<char*>(malloc(n + 1));
  // Returns null when malloc fails; with no second slash `start` stays 0 and the whole path is
  // copied.
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < n; i++) out[i] = path[start + i] == '\n' ? ' ' : path[start + i];
  out[n] = '\0';
  return out;
}
