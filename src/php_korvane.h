// Copyright korvane authors.
//
// The extension's one process-wide record, `korvane_globals`: the INI settings, the
// per-request and per-profile state, and the constants of the state and profiling
// flag words. The engine is non-thread-safe, so the record is a plain global read
// and written by the request's thread; per-request members are reset by kvn_init
// and kvn_clean, per-profile members by kvn_start and kvn_close.
#pragma once

#include <cstdint>

#include "src/kvn_compat.h"
#include "src/measure.h"

struct kvn_alloc_heap;
struct kvn_probe;
namespace korvane::ext {
class TimespanSelection;
}

#define KORVANE_VERSION "1.54.0~linux-x64-" KVN_PHP_FLAVOUR

// Profiling flags (the profile's options).
enum : uint32_t {
  KVN_FLAG_NO_BUILTINS = 0x1,
  KVN_FLAG_CPU = 0x2,
  KVN_FLAG_MEMORY = 0x4,
  KVN_FLAG_SQL = 0x8,
  KVN_FLAG_NETWORK = 0x10,
  KVN_FLAG_SESSIONS = 0x20,
  KVN_FLAG_FN_ARGS = 0x40,
  KVN_FLAG_PROJECT_FILE = 0x80,
  KVN_FLAG_NOOP = 0x200,
  KVN_FLAG_TIMESPANS = 0x400,
  KVN_FLAG_THRESHOLD = 0x800,
  KVN_FLAG_NO_SIGNATURE_FORWARDING = 0x1000,
};

// Profile state bits.
enum : uint32_t {
  KVN_STATE_PROFILING = 0x01,
  KVN_STATE_CLEAN = 0x02,
  KVN_STATE_TRACING_STARTED = 0x04,
  KVN_STATE_TRACING_LOCKED = 0x08,
  KVN_STATE_EXTENDED_SAMPLE = 0x20,
  KVN_STATE_LATE_START = 0x40,
  KVN_STATE_LIGHT = 0x80,
};

// Frame flag set by timespan selection.
inline constexpr uint32_t KVN_FRAME_SELECTED = 0x8000;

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
double tracing_sample_rate;
double extended_sample_rate;
uint64_t tracing_time_threshold;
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
