// Copyright korvane authors.
//
// Small engine-facing services shared by the extension's units: query-string
// encoding, random identifiers, persistent interned strings, and the element
// destructors of the extension's engine tables. Request thread only.
#pragma once

#include "src/php_korvane.h"

// Encodes an engine array as a query string ("&" between pairs, space as '+').
void kvn_url_encode(HashTable *table, smart_str *out);

// A new engine string (request memory) of nine characters from A-Z, a-z, 0-9.
zend_string *kvn_generate_id();

// A persistent, interned engine string holding `text`.
// REQUIRES: module start-up (later the engine interns per request).
zend_string *persistent_string_init(const char *text);

namespace korvane::ext {
// Releases an engine string the way its memory family asks: an interned string is
// left alone, a persistent one goes back to the system heap, any other to the
// engine.
void kvn_release_string(zend_string *s);

// Element destructors of the extension's tables.
void _kvn_free_pointer_dtor(zval *element);  // pointer from the system heap
void _kvn_zend_string_dtor(zval *element);   // engine string
}  // namespace korvane::ext
