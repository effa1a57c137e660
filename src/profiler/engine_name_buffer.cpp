// Copyright korvane authors.
//
// The name buffer: call names are assembled in the profile's fixed buffer
// (`kvn_prof.name_buffer`), which every namer shares. An append that does not fit
// cuts the name and marks it truncated instead of growing the buffer: huge argument
// values must not grow it, and a cut name is never cached.

#include <cstdlib>
#include <cstring>

#include "src/escape.h"
#include "src/profiler/engine_naming.h"

namespace korvane::ext::naming {

NameBuffer g_name = {0, false};

namespace {

size_t VisibleLength(const zend_string* s) { return strnlen(ZSTR_VAL(s), ZSTR_LEN(s)); }

}  // namespace

void AppendZstr(const zend_string* s) { kvn_name_append(ZSTR_VAL(s), VisibleLength(s)); }

void AppendShortPath(const char* path) {
  char* shortened = kvn_short_path(path != nullptr ? path : "");
  if (shortened != nullptr) {
    kvn_name_append_str(shortened);
    free(shortened);
  }
}

void AppendEscaped(const char* text, size_t length) {
  size_t bad = CountBadChars(text, length);
  if (bad == 0) {
    kvn_name_append(text, length);
    return;
  }
  size_t out_length = length + 2 * bad;
  if (g_name.length + out_length > kvn_prof.name_capacity) {
    g_name.truncated = true;
    return;
  }
  WriteEscaped(text, length, kvn_prof.name_buffer + g_name.length);
  g_name.length += out_length;
}

void AppendLines(uint32_t first, uint32_t last) {
  kvn_name_append_uint(first);
  kvn_name_append("-", 1);
  kvn_name_append_uint(last);
}

void AppendFunctionOrigin(const zend_function* f) {
  AppendShortPath(f->op_array.filename ? ZSTR_VAL(f->op_array.filename) : "");
  kvn_name_append("/", 1);
  AppendLines(f->op_array.line_start, f->op_array.line_end);
}

}  // namespace korvane::ext::naming

using korvane::ext::naming::g_name;

void kvn_name_reset() {
  g_name.length = 0;
  g_name.truncated = false;
}

void kvn_name_append(const char* text, size_t length) {
  if (g_name.length + length > kvn_prof.name_capacity) {
    g_name.truncated = true;
    return;
  }
  memcpy(kvn_prof.name_buffer + g_name.length, text, length);
  g_name.length += length;
}

void kvn_name_append_str(const char* text) { kvn_name_append(text, strlen(text)); }

void kvn_name_append_uint(uint64_t value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[sizeof(digits) - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  kvn_name_append(digits + sizeof(digits) - n, n);
}

size_t kvn_name_length() { return g_name.length; }
const char* kvn_name_data() { return kvn_prof.name_buffer; }
void kvn_name_truncate(size_t length) {
  if (length < g_name.length) g_name.length = length;
}
