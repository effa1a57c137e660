// Copyright korvane authors.
//
// The extension's one process-wide record, `korvane_globals`: the INI settings, the
// per-request and per-profile state (the names of its flag and state words are in
// src/profiler/flags.h). The engine is non-thread-safe, so the record is a plain global read
// and written by the request's thread; per-request members are reset by kvn_init
// and kvn_clean, per-profile members by kvn_start and kvn_close.
#pragma once

#include <cstdint>

#include "src/kvn_compat.h"
#include "src/measure.h"
#include "src/profiler/flags.h"

struct kvn_alloc_heap;
struct kvn_probe;
namespace korvane::ext {
class TimespanSelection;
}

#define KORVANE_VERSION "1.54.0~linux-x64-" KVN_PHP_FLAVOUR

ZEND_BEGIN_MODULE_GLOBALS(korvane)
// Settings; the engine's INI machinery owns the strings.
zend_string *agent_socket;
zend_string *env_id;       // korvane.env_id and korvane.server_id
zend_string *env_token;    // korvane.env_token and korvane.server_token
int32_t credential_stage;  // stage of the last id/token update
zend_long log_level;
char *log_file;
char *hostname;
char hostname_buffer[256];
zend_bool apm_enabled;
zend_bool apm_browser_probe;
zend_string *apm_browser_key;
zend_long apm_lock_duration;  // seconds

// Profile and tracing state.
uint32_t state;
uint32_t profiling_flags;
zend_llist agent_keys;  // char* from the system heap
kvn_probe *main_probe;

// Request state.
kvn_alloc_heap *profile_heap;
kvn_alloc_heap *frame_heap;
kvn_measure request_start;
int controller_state;
zend_string *controller_name;

// Timespans of the running profile (the off-CPU total and the threshold live in
// the profiler's own record), and the request's timeline origin: the start
// measure of the first profile's "main()" with its CPU clock.
korvane::ext::TimespanSelection *timespans;
kvn_measure timeline_origin;
zend_bool has_timeline_origin;
zend_ulong handle_raw_hash;
ZEND_END_MODULE_GLOBALS(korvane)

extern ZEND_DECLARE_MODULE_GLOBALS(korvane)
#define KORVANE_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(korvane, v)

    extern zend_module_entry korvane_module_entry;

// The module's entry in the engine's registry (the engine works on a copy of the
// static entry).
zend_module_entry *kvn_registered_module();
