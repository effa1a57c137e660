// Copyright korvane authors.
//
// The one place that includes the PHP engine's headers for the extension and that
// bridges the engine APIs which differ between PHP 8.0 and 8.2. Every other unit
// uses the names below instead of branching on PHP_VERSION_ID itself. The 8.0
// branches follow the engine's public sources; only 8.2 is built and tested here.
#pragma once

extern "C" {
#include "SAPI.h"
#include "ext/standard/info.h"
#include "ext/standard/php_http.h"
#include "ext/standard/php_random.h"
#include "ext/standard/url.h"
#include "php.h"
#include "php_ini.h"
#include "zend_exceptions.h"
#include "zend_extensions.h"
}

#include <type_traits>

#if PHP_VERSION_ID < 80000
#error "korvane needs PHP 8.0 or later"
#endif
#ifdef ZTS
#error "korvane is built for the non-thread-safe engine only"
#endif

// The engine's post-start-up callback returns int on 8.0 and zend_result later.
using kvn_post_startup_t = decltype(zend_post_startup_cb);
using kvn_post_startup_result_t = std::invoke_result_t<kvn_post_startup_t>;

// zend_compile_string gains a position argument in 8.2.
#if PHP_VERSION_ID >= 80200
#define KVN_COMPILE_STRING_ARGS \
  zend_string *source, const char *filename, zend_compile_position position
#define KVN_COMPILE_STRING_PASS source, filename, position
#else
#define KVN_COMPILE_STRING_ARGS zend_string *source, const char *filename
#define KVN_COMPILE_STRING_PASS source, filename
#endif

// zend_file_handle.filename is a zend_string from 8.1 on.
#if PHP_VERSION_ID >= 80100
#define KVN_FH_FILENAME(fh) ((fh)->filename ? ZSTR_VAL((fh)->filename) : "")
#else
#define KVN_FH_FILENAME(fh) ((fh)->filename ? (fh)->filename : "")
#endif

// Resets the engine's peak memory counter to the current usage where the engine
// can; 8.0 and 8.1 have no such call.
inline void kvn_memory_reset_peak() {
#if PHP_VERSION_ID >= 80200
  zend_memory_reset_peak_usage();
#endif
}

// The engine's peak memory usage seen through a floor: a probe object continuing a
// profile asks for a peak above the current usage, which the engine cannot set.
extern size_t kvn_peak_floor;
inline size_t kvn_memory_peak_usage() {
  const size_t peak = zend_memory_peak_usage(0);
  return peak > kvn_peak_floor ? peak : kvn_peak_floor;
}

// Fibers and their switch observer exist from 8.1 on.
#define KVN_HAS_FIBERS (PHP_VERSION_ID >= 80100)

// The version suffix of the module: the build flavour and the PHP minor version.
#define KVN_STR2(x) #x
#define KVN_STR(x) KVN_STR2(x)
#define KVN_PHP_FLAVOUR "non_zts" KVN_STR(PHP_MAJOR_VERSION) KVN_STR(PHP_MINOR_VERSION)
