// Copyright korvane authors.
//
// Escaping of values written into profile and metric lines, the short form of file
// paths used in frame names, the alphabet of random identifiers and the masking of
// secrets shown on the information page. Plain functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>

struct kvn_alloc_heap;

// Escapes newline, carriage return, '%', '&', '+', '=' and '@' as %0A, %0D, %25,
// %26, %2B, %3D and %40. With nothing to escape the output is the input itself.
// Otherwise the zero-terminated output comes from `arena` (result false) or, with no
// arena, from the engine's request memory (result true: the caller releases it with
// the engine's free). `out_length` may be null.
bool kvn_replace_bad_chars(const char* text, size_t length, const char** out, size_t* out_length,
                           kvn_alloc_heap** arena);

// Request memory of the engine, zero-filled. Defined by the engine layer (and by
// tests that exercise the arena-less path).
void* kvn_request_calloc(size_t size);

// The last directory and the file name of `path` ("src/Kernel.php" for
// "/var/www/app/src/Kernel.php"); a path with fewer than two '/' comes back whole.
// Newlines become blanks. The caller frees the result with free().
char* kvn_short_path(const char* path);

namespace korvane::ext {

// Number of bytes kvn_replace_bad_chars would replace.
size_t CountBadChars(const char* text, size_t length);

// Writes the escaped form of text into out (room for length + 2 * count bytes).
void WriteEscaped(const char* text, size_t length, char* out);

// The identifier character for one random byte: the byte is sign-extended, read as
// unsigned and reduced modulo 62 into A-Z, a-z, 0-9.
char IdChar(unsigned char byte);

// Writes a masked form of a secret into out (zero-terminated, cut to out_size): at
// most its first quarter, up to 4 characters, followed by "********"; empty stays
// empty. Returns the length written.
size_t MaskSecret(const char* value, size_t length, char* out, size_t out_size);

// True when `haystack` contains `needle`, ignoring ASCII case.
bool ContainsIgnoreCase(const char* haystack, const char* needle);

}  // namespace korvane::ext
