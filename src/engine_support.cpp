// Copyright korvane authors.

#include "src/engine_support.h"

#include <cstdlib>

#include "src/escape.h"

// Zero-filled engine request memory; escape.cpp reaches it when kvn_replace_bad_chars gets no
// arena, so that caller releases the buffer with efree.
void *kvn_request_calloc(size_t size) { return ecalloc(1, size); }

void kvn_url_encode(HashTable *table, smart_str *out) {
  // The null prefix and key suffix leave top-level keys as they are; pairs are appended to `out`,
  // which the caller owns and must release.
  php_url_encode_hash_ex(table, out, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, "&",
                         PHP_QUERY_RFC1738);
}

zend_string *kvn_generate_id() {
  // Zeroed first, so any byte the generator leaves unwritten maps to 'A'.
  unsigned char bytes[9] = {0};
  php_random_bytes_silent(bytes, sizeof(bytes));
  zend_string *id = zend_string_alloc(sizeof(bytes), 0);
  for (size_t i = 0; i < sizeof(bytes); i++) ZSTR_VAL(id)[i] = korvane::ext::IdChar(bytes[i]);
  ZSTR_VAL(id)[sizeof(bytes)] = '\0';
  return id;
}

zend_string *persistent_string_init(const char *text) {
  zend_string *s = zend_string_init(text, strlen(text), 1);
  // The interned string, which the engine may substitute for `s`, is the one to keep.
  return zend_new_interned_string(s);
}

namespace korvane::ext {

void kvn_release_string(zend_string *s) {
  if (s == nullptr || ZSTR_IS_INTERNED(s)) return;
  // Only the last reference frees the memory.
  if (GC_DELREF(s) != 0) return;
  if (GC_FLAGS(s) & IS_STR_PERSISTENT) {
    free(s);
  } else {
    efree(s);
  }
}

void _kvn_free_pointer_dtor(zval *element) { free(Z_PTR_P(element)); }

void _kvn_zend_string_dtor(zval *element) { kvn_release_string(Z_STR_P(element)); }

}  // namespace korvane::ext
