// Copyright korvane authors.
//
// Request tracing in the engine: the gate that decides at request start whether
// a request is traced, the two sampling draws, the lock that stops tracing for a
// while after an agent refused or failed, the FastCGI finish time, and the trace
// message sent to the agent at request end on a connection of its own, whose
// reply updates the worker's tracing configuration (src/trace/config.h).
//
// State: kvn_apm_config lives as long as the process (one worker keeps what its
// agents sent); kvn_apm_g holds the lock, which lasts across requests, and the
// current request's trace. The tracing and extended-sample bits are in
// KORVANE_G(state) (KVN_STATE_TRACING_STARTED, KVN_STATE_EXTENDED_SAMPLE,
// KVN_STATE_TRACING_LOCKED). Everything runs on the request's thread.
//
// Other parts of the extension plug in through the hooks below (each null until
// its owner sets it at module start): metrics, key pages and the browser probe.
// Every value taken from the request is written percent-encoded where it could
// hold a CR, LF or NUL, so no request can forge a line of the message.
#pragma once

#include <cstdint>

#include "src/php_korvane.h"
#include "src/probe/probe.h"
#include "src/trace/config.h"

struct kvn_apm_state {
  uint64_t request_start;  // microseconds since the epoch, wall clock; base of the trace's times
  uint64_t lock_until;     // microseconds since the epoch; 0 when unlocked
  uint64_t finish_request_time;  // first fastcgi_finish_request of a traced request; 0 when none
  zend_string *trace_id;         // nine [A-Za-z0-9] while traced; request memory
  zend_string *parent_trace_id;  // from X-Korvane-Trace, 1 to 64 letters and digits, or null
  zend_string *parent_span_id;   // likewise
  zend_string *request_uri;      // computed by the gate, or null
  HashTable *tags;               // KorvaneProbe::setTag: string key -> scalar; null when none
  kvn_stream stream;             // the agent connection of one trace dialogue
};

extern kvn_apm_state kvn_apm_g;
extern kvn_trace_config kvn_apm_config;

// True while the current request (or command-line section) is traced.
inline bool kvn_apm_is_tracing() { return (KORVANE_G(state) & KVN_STATE_TRACING_STARTED) != 0; }
// True when the traced request also runs the profiler for its timespans and metrics.
inline bool kvn_apm_is_extended_sample() {
  return (KORVANE_G(state) & KVN_STATE_EXTENDED_SAMPLE) != 0;
}

// The gate: 0 when the request may be traced (the request URI is stored), -1 when not.
int kvn_apm_auto_start();
// The sampling draw with the configured sample rate: 0 selects the request, -1 not.
int kvn_apm_check_tracing_should_start();
// Sets the tracing bit and makes a new trace id.
void kvn_apm_start_tracing();
// Releases the trace id and parent ids and clears the tracing bit.
void kvn_apm_disable_tracing();
// Writes the trace message, reads the reply, closes the stream, disables tracing.
void kvn_apm_stop_tracing();
// Locks tracing from this request's start for korvane.apm_lock_duration seconds.
void kvn_apm_lock(const char *reason);
// Opens kvn_apm_g.stream on korvane.agent_socket unless it is open; true when open.
bool kvn_apm_open_stream();
// Replaces fastcgi_finish_request to record its first call (fpm only).
void kvn_apm_fcgi_enable();
// Reads the parent trace and span ids of X-Korvane-Trace (ids that are not 1 to
// 64 ASCII letters and digits are ignored).
void kvn_apm_extract_context_from_carrier();
// Stores one tag of the trace (KorvaneProbe::setTag); value is a string, bool,
// int or float, copied.
void kvn_apm_set_tag(zend_string *key, zval *value);

// Lifecycle: module start and shutdown, the request-start sequence (run after
// the per-request tables are ready: gate, key pages, draws, extended sample, the
// profiling triggers), and request end (first, before probes are torn down).
void kvn_apm_minit();
void kvn_apm_mshutdown();
void kvn_apm_request_start();
void kvn_apm_request_end();

// Hooks of the other parts, set at module start by their owners.
// Metrics: reset the collectors for a traced request that is not an extended sample.
extern void (*kvn_apm_metrics_init_hook)();
// Metrics: bytes written to the output so far.
extern uint64_t (*kvn_apm_output_bytes_hook)();
// Metrics: the extended sample's metric lines, in the trace's order (load and CPU,
// opcache in trace form, APCu, PCRE, realpath, "timespan-" lines, "class-label-"
// lines, node labels).
extern void (*kvn_apm_metrics_lines_hook)(smart_str *buffer);
// Key pages: whether a key page of matcher type `type` matches `value` and asks
// for a profile: 1 profile (the query is held for the main probe), 0 matched but
// no query could be had, -1 no.
extern int (*kvn_apm_key_page_hook)(const char *type, zend_string *value);
// Browser probe: install the output handler of a sampled request.
extern void (*kvn_apm_browser_probe_hook)();
