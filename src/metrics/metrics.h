// Copyright korvane authors.
//
// Metrics collectors: the request's output bytes and garbage-collector cost (two
// engine hooks), the load averages, and the lines a profile or an extended trace
// carries besides its call graph: opcode cache, APCu, PCRE and realpath caches,
// timespans, Twig template labels, node labels and the class hierarchy. Every
// line is "key: value\n" appended to a smart string; a collector whose source is
// missing (extension not loaded, a call that returns no array) writes nothing.
// Collectors that call PHP functions run them with the profiling bit cleared, so
// they are never profiled. Request thread only; the state is one process-wide
// record reset when a profile starts and when a plain traced request starts.
#pragma once

#include <sys/types.h>

#include "src/php_korvane.h"

struct kvn_metrics_state {
  uint64_t output_bytes;  // written to the SAPI while profiling or tracing
  kvn_measure gc;         // summed cost of the engine's cycle collector runs
  double load[3];         // 1, 5, 15 minute load averages over the CPU count
  pid_t pid;              // the process that started the metrics
};

struct kvn_metrics_process {
  kvn_metrics_state live;
  kvn_metrics_state at_stop;  // copied when a profile stops; read by the body writer
  long cpu_count;
  bool opcache;               // opcache_get_status exists
  bool apcu;                  // apcu_sma_info exists
  uint32_t timespan_counter;  // n of the next timespan line pair
};
extern kvn_metrics_process kvn_metrics_g;

// Module start and shutdown: installs and removes the output and collector hooks.
void kvn_metrics_minit();
void kvn_metrics_mshutdown();
// Zeroes the counters and records the process id (module start, a plain traced
// request's start, profile start); destroy zeroes them at profile close.
void kvn_metrics_init();
void kvn_metrics_destroy();
// Zend extension start-up: switches the opcache and APCu collectors on when
// their functions exist.
void kvn_metrics_enable_opcache_collect();
void kvn_metrics_enable_apc_collect();
// Profile start: the load averages, each divided by the CPU count.
void kvn_metrics_collect_load_avg();
// Profile stop: copies the live counters into at_stop.
void kvn_metrics_snapshot();
// Request start and a closed or discarded probe: timespan lines count from 0 again.
void kvn_metrics_reset_timespan_counter();

uint64_t kvn_metrics_collect_output();
void kvn_metrics_collect_load_and_cpu(smart_str *out);
void kvn_metrics_collect_opcache(smart_str *out, bool trace_form);
void kvn_metrics_collect_apc(smart_str *out);
void kvn_metrics_collect_pcre(smart_str *out);
void kvn_metrics_collect_realpath(smart_str *out);
// One line per element of the running profile's timespan list ("Threshold-" in
// profiles, "timespan-" in traces), times relative to the timeline origin.
void kvn_metrics_collect_timespans(smart_str *out, const char *prefix);
// "Class-Label-" in profiles, "class-label-" in traces.
void kvn_metrics_collect_twig_template_names(smart_str *out, const char *prefix);
void kvn_metrics_collect_node_labels(smart_str *out);
void kvn_metrics_collect_class_hierarchy(smart_str *out);
