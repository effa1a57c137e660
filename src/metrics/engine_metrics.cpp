// Copyright korvane authors.

#include "src/metrics/metrics.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" {
#include "Zend/zend_gc.h"
#include "Zend/zend_virtual_cwd.h"
#include "ext/pcre/php_pcre.h"
#include "main/snprintf.h"
}

#include "src/engine_log.h"
#include "src/engine_measure.h"
#include "src/engine_support.h"
#include "src/escape.h"
#include "src/profiler/engine_profiler.h"
#include "src/profiler/profiler.h"
#include "src/trace/trace.h"

using korvane::ext::kLogDebug;
using korvane::ext::kLogInfo;

// Process-wide metrics. The live counters are reset by kvn_metrics_init and kvn_metrics_destroy,
// while cpu_count and the opcache and APCu flags persist between resets.
kvn_metrics_process kvn_metrics_g;

namespace {

// The engine's previous writer and collector. They are saved by kvn_metrics_minit, called through
// by the wrappers below, and put back by kvn_metrics_mshutdown.
size_t (*g_old_ub_write)(const char *text, size_t length) = nullptr;
int (*g_old_gc_collect_cycles)() = nullptr;

// Either a running profile or a started trace makes output bytes and collector cost count.
constexpr uint32_t kActive = KVN_STATE_PROFILING | KVN_STATE_TRACING_STARTED;

// Counts only the bytes the previous writer reports as written, and only while active.
size_t MetricsUbWrite(const char *text, size_t length) {
  size_t written = g_old_ub_write(text, length);
  if (KORVANE_G(state) & kActive) kvn_metrics_g.live.output_bytes += written;
  return written;
}

// Every open frame of a profile counts the run and the objects it collected (read
// from the engine around the run), and, while a profile or trace runs, its cost.
int MetricsGcCollectCycles() {
  // With no activity and no live profile tables, the collector runs bare. Otherwise the run and
  // collected-object counts come from the engine's status before and after, and the cost stays
  // zero unless a profile or trace is active.
  const bool active = (KORVANE_G(state) & kActive) != 0;
  if (!active && !kvn_prof.tables_live) return g_old_gc_collect_cycles();
  zend_gc_status before;
  zend_gc_get_status(&before);
  kvn_measure m{};
  if (active) kvn_measure_start(&m, KVN_MEASURE_MEMORY | KVN_MEASURE_PEAK | KVN_MEASURE_CLOCK);
  int collected = g_old_gc_collect_cycles();
  kvn_gc_totals cost{};
  if (active) {
    kvn_measure end{};
    kvn_measure_stop(&end, &m);
    // Deltas are unsigned and wrap: a run that frees memory adds a negative amount.
    kvn_measure_add_measures(&kvn_metrics_g.live.gc, m);
    cost = kvn_gc_totals{m.wall, m.cpu, m.memory, m.peak, 0};
  }
  zend_gc_status after;
  zend_gc_get_status(&after);
  kvn_profile_collector_ran(cost, after.runs - before.runs, after.collected - before.collected);
  return collected;
}

// Calls a PHP function by name with the profiling bit cleared; false when the
// function does not exist. The result is the caller's to release.
bool CallFunction(const char *name, zval *result, uint32_t argc, zval *argv) {
  // result is made UNDEF first, so callers may release it on every path, including when the name
  // is not in the function table.
  ZVAL_UNDEF(result);
  if (!zend_hash_str_exists(EG(function_table), name, strlen(name))) return false;
  zval function;
  ZVAL_STRING(&function, name);
  // The bit is restored on both paths: the catch block restores it and frees the name before
  // rethrowing, so a bailout inside the callee neither leaves profiling off nor leaks the string.
  const uint32_t profiling = KORVANE_G(state) & KVN_STATE_PROFILING;
  KORVANE_G(state) &= ~KVN_STATE_PROFILING;
  bool ok = false;
  zend_try { ok = call_user_function(nullptr, nullptr, &function, result, argc, argv) == SUCCESS; }
  zend_catch {
    KORVANE_G(state) |= profiling;
    zval_ptr_dtor(&function);
    zend_bailout();
  }
  zend_end_try();
  KORVANE_G(state) |= profiling;
  zval_ptr_dtor(&function);
  // A failed call leaves result UNDEF, matching the not-found case.
  if (!ok) {
    zval_ptr_dtor(result);
    ZVAL_UNDEF(result);
  }
  return ok;
}

// Writes key, the URL-encoded table (nothing when the encoder produced no string) and a newline,
// then frees the temporary buffer.
void AppendEncodedLine(smart_str *out, const char *key, HashTable *table) {
  smart_str encoded = {};
  kvn_url_encode(table, &encoded);
  smart_str_appends(out, key);
  if (encoded.s != nullptr) smart_str_append(out, encoded.s);
  smart_str_appendc(out, '\n');
  smart_str_free(&encoded);
}

// When kvn_replace_bad_chars returns true, the escaped buffer is freed with efree after it is
// appended.
void AppendEscaped(smart_str *out, const char *text, size_t length) {
  const char *escaped = nullptr;
  size_t escaped_length = 0;
  bool release = kvn_replace_bad_chars(text, length, &escaped, &escaped_length, nullptr);
  smart_str_appendl(out, escaped, escaped_length);
  if (release) efree(const_cast<char *>(escaped));
}

// An anonymous class's name holds a NUL between its prefix and its origin; the
// line carries the name without it.
void AppendClassName(smart_str *out, zend_string *name) {
  // Only the first NUL is dropped. For n = 10 with the NUL at offset 4, the first 4 bytes and the
  // last 5 are joined.
  const char *p = ZSTR_VAL(name);
  size_t n = ZSTR_LEN(name);
  const char *nul = static_cast<const char *>(memchr(p, 0, n));
  if (nul == nullptr) {
    AppendEscaped(out, p, n);
    return;
  }
  smart_str joined = {};
  smart_str_appendl(&joined, p, static_cast<size_t>(nul - p));
  smart_str_appendl(&joined, nul + 1, n - static_cast<size_t>(nul - p) - 1);
  AppendEscaped(out, ZSTR_VAL(joined.s), ZSTR_LEN(joined.s));
  smart_str_free(&joined);
}

uint64_t SaturatingSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A linked user class that is not an interface, trait or explicitly abstract class, and that has a
// parent.
bool IsTemplateClass(zend_class_entry *ce) {
  return ce->type == ZEND_USER_CLASS && (ce->ce_flags & ZEND_ACC_LINKED) &&
         !(ce->ce_flags &
           (ZEND_ACC_INTERFACE | ZEND_ACC_TRAIT | ZEND_ACC_EXPLICIT_ABSTRACT_CLASS)) &&
         ce->parent != nullptr;
}

// The literal string getTemplateName returns, or null (logged) when the method is
// not a single return of a literal. The compiler ends every body with an implicit
// "return null", which the optimizer drops after an explicit return.
zend_string *StaticTemplateName(zend_class_entry *ce, zend_op_array *op_array) {
  // The trailing constant-null return is skipped only after a return has been counted, so a body
  // that is only "return null" still counts one return and then fails the string check.
  uint32_t returns = 0;
  const zend_op *found = nullptr;
  for (uint32_t i = 0; i < op_array->last; i++) {
    const zend_op *op = &op_array->opcodes[i];
    if (op->opcode != ZEND_RETURN && op->opcode != ZEND_RETURN_BY_REF) continue;
    const bool implicit = i + 1 == op_array->last && op->op1_type == IS_CONST &&
                          Z_TYPE_P(RT_CONSTANT(op, op->op1)) == IS_NULL && returns > 0;
    if (implicit) continue;
    returns++;
    found = op;
  }
  if (returns != 1) {
    KVN_LOG(kLogInfo,
            "%s::getTemplateName() is expected to have a single return statement line of code",
            ZSTR_VAL(ce->name));
    return nullptr;
  }
  // Returning a variable or expression logs and yields null.
  if (found->op1_type != IS_CONST || Z_TYPE_P(RT_CONSTANT(found, found->op1)) != IS_STRING) {
    KVN_LOG(kLogInfo, "%s::getTemplateName() is expected to return a static string",
            ZSTR_VAL(ce->name));
    return nullptr;
  }
  // The string comes from the op array's literals; no reference is added here.
  return Z_STR_P(RT_CONSTANT(found, found->op1));
}

// The metric lines of an extended trace sample, in the trace's order.
void TraceLines(smart_str *out) {
  // The order of these calls fixes the order of the lines in the sample.
  kvn_metrics_collect_load_and_cpu(out);
  kvn_metrics_collect_opcache(out, true);
  kvn_metrics_collect_apc(out);
  kvn_metrics_collect_pcre(out);
  kvn_metrics_collect_realpath(out);
  kvn_metrics_collect_timespans(out, "timespan-");
  kvn_metrics_collect_twig_template_names(out, "class-label-");
  kvn_metrics_collect_node_labels(out);
}

}  // namespace

// Registers the per-request and trace callbacks and resets the state. It wraps ub_write and
// gc_collect_cycles and keeps the originals. A failed or zero sysconf count falls back to 1, so
// the load averages are never divided by zero.
void kvn_metrics_minit() {
  kvn_apm_metrics_init_hook = kvn_metrics_init;
  kvn_apm_output_bytes_hook = kvn_metrics_collect_output;
  kvn_apm_metrics_lines_hook = TraceLines;
  kvn_metrics_g = kvn_metrics_process{};
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  kvn_metrics_g.cpu_count = cpus > 0 ? cpus : 1;
  g_old_ub_write = sapi_module.ub_write;
  sapi_module.ub_write = MetricsUbWrite;
  g_old_gc_collect_cycles = gc_collect_cycles;
  gc_collect_cycles = MetricsGcCollectCycles;
}

// Restores only hooks that were saved, then clears them, so a second call changes nothing.
void kvn_metrics_mshutdown() {
  kvn_apm_metrics_init_hook = nullptr;
  kvn_apm_output_bytes_hook = nullptr;
  kvn_apm_metrics_lines_hook = nullptr;
  if (g_old_ub_write != nullptr) sapi_module.ub_write = g_old_ub_write;
  if (g_old_gc_collect_cycles != nullptr) gc_collect_cycles = g_old_gc_collect_cycles;
  g_old_ub_write = nullptr;
  g_old_gc_collect_cycles = nullptr;
}

void kvn_metrics_init() {
  kvn_metrics_g.live = kvn_metrics_state{};
  kvn_metrics_g.live.pid = getpid();
}

// The pid survives the reset, while every other live counter returns to its initial value.
void kvn_metrics_destroy() {
  const pid_t pid = kvn_metrics_g.live.pid;
  kvn_metrics_g.live = kvn_metrics_state{};
  kvn_metrics_g.live.pid = pid;
}

// The function is looked up in the compile-time function table; the resulting flag gates
// kvn_metrics_collect_opcache.
void kvn_metrics_enable_opcache_collect() {
  kvn_metrics_g.opcache = zend_hash_str_exists(CG(function_table), ZEND_STRL("opcache_get_status"));
  if (!kvn_metrics_g.opcache) KVN_LOG(kLogInfo, "opcache extension is not loaded");
}

void kvn_metrics_enable_apc_collect() {
  kvn_metrics_g.apcu = zend_hash_str_exists(CG(function_table), ZEND_STRL("apcu_sma_info"));
  if (!kvn_metrics_g.apcu) KVN_LOG(kLogInfo, "APCu extension is not loaded");
}

// A failed getloadavg gives zeros. Each average is divided by the CPU count, so a load of 2.0 on 4
// CPUs is stored as 0.5.
void kvn_metrics_collect_load_avg() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = 0;
  const double cpus = static_cast<double>(kvn_metrics_g.cpu_count);
  for (int i = 0; i < 3; i++) kvn_metrics_g.live.load[i] = load[i] / cpus;
}

// Copies all live counters, but only while profiling.
void kvn_metrics_snapshot() {
  if (KORVANE_G(state) & KVN_STATE_PROFILING) kvn_metrics_g.at_stop = kvn_metrics_g.live;
}

void kvn_metrics_reset_timespan_counter() { kvn_metrics_g.timespan_counter = 0; }

uint64_t kvn_metrics_collect_output() { return kvn_metrics_g.live.output_bytes; }

// Writes nothing when getloadavg returns no values. Otherwise it writes n values with 4
// significant digits, e.g. "load: 0.52 0.61 0.7\nnproc: 4\n".
void kvn_metrics_collect_load_and_cpu(smart_str *out) {
  double load[3];
  int n = getloadavg(load, 3);
  if (n <= 0) return;
  smart_str_appends(out, "load:");
  for (int i = 0; i < n; i++) {
    char number[64];
    php_gcvt(load[i], 4, '.', 'e', number);
    smart_str_appendc(out, ' ');
    smart_str_appends(out, number);
  }
  smart_str_appends(out, "\nnproc: ");
  smart_str_append_long(out, kvn_metrics_g.cpu_count);
  smart_str_appendc(out, '\n');
}

// Calls opcache_get_status(false). In trace form it drops the preload function, class and script
// lists after SEPARATE_ARRAY, so no other holder of a shared array sees the deletion.
void kvn_metrics_collect_opcache(smart_str *out, bool trace_form) {
  if (!kvn_metrics_g.opcache) return;
  zval result, argument;
  ZVAL_FALSE(&argument);
  if (CallFunction("opcache_get_status", &result, 1, &argument)) {
    if (Z_TYPE(result) == IS_ARRAY) {
      if (trace_form) {
        zval *preload = zend_hash_str_find(Z_ARRVAL(result), ZEND_STRL("preload_statistics"));
        if (preload != nullptr) {
          ZVAL_DEREF(preload);
          if (Z_TYPE_P(preload) == IS_ARRAY) {
            SEPARATE_ARRAY(preload);
            zend_hash_str_del(Z_ARRVAL_P(preload), ZEND_STRL("functions"));
            zend_hash_str_del(Z_ARRVAL_P(preload), ZEND_STRL("classes"));
            zend_hash_str_del(Z_ARRVAL_P(preload), ZEND_STRL("scripts"));
          }
        }
      }
      AppendEncodedLine(out, "opcache-status: ", Z_ARRVAL(result));
    }
    zval_ptr_dtor(&result);
  }
  if (CallFunction("opcache_get_configuration", &result, 0, nullptr)) {
    if (Z_TYPE(result) == IS_ARRAY) AppendEncodedLine(out, "opcache-config: ", Z_ARRVAL(result));
    zval_ptr_dtor(&result);
  }
}

// error_reporting is zeroed around the APCu calls and restored on both return paths. A failed or
// non-true apcu_enabled stops early, and result is released whether it is UNDEF or holds some
// other value.
void kvn_metrics_collect_apc(smart_str *out) {
  if (!kvn_metrics_g.apcu) return;
  const int saved = EG(error_reporting);
  EG(error_reporting) = 0;
  zval result, argument;
  if (!CallFunction("apcu_enabled", &result, 0, nullptr) || Z_TYPE(result) != IS_TRUE) {
    zval_ptr_dtor(&result);
    KVN_LOG(kLogDebug, "APCu is not enabled. We cannot collect data.\n");
    EG(error_reporting) = saved;
    return;
  }
  ZVAL_TRUE(&argument);
  if (CallFunction("apcu_cache_info", &result, 1, &argument)) {
    if (Z_TYPE(result) == IS_ARRAY) {
      // Separated before the per-entry lists are deleted, so the deletion touches only this copy.
      SEPARATE_ARRAY(&result);
      zend_hash_str_del(Z_ARRVAL(result), ZEND_STRL("cache_list"));
      zend_hash_str_del(Z_ARRVAL(result), ZEND_STRL("deleted_list"));
      zend_hash_str_del(Z_ARRVAL(result), ZEND_STRL("slot_distribution"));
      AppendEncodedLine(out, "apcu-cache: ", Z_ARRVAL(result));
    }
    zval_ptr_dtor(&result);
  }
  ZVAL_FALSE(&argument);
  if (CallFunction("apcu_sma_info", &result, 1, &argument)) {
    if (Z_TYPE(result) == IS_ARRAY) {
      SEPARATE_ARRAY(&result);
      HashTable *info = Z_ARRVAL(result);
      zval *seg_size = zend_hash_str_find(info, ZEND_STRL("seg_size"));
      zval *num_seg = zend_hash_str_find(info, ZEND_STRL("num_seg"));
      // The limit is 15% (3/20) of seg_size × num_seg; one 33554432-byte segment gives 5033164.
      // Every entry counts as a block, even a non-array one, but only sizes below the limit add to
      // small.
      const zend_long limit = (seg_size ? zval_get_long(seg_size) : 0) *
                              (num_seg ? zval_get_long(num_seg) : 0) * 3 / 20;
      zend_long blocks = 0, small = 0;
      zval *lists = zend_hash_str_find(info, ZEND_STRL("block_lists"));
      if (lists != nullptr && Z_TYPE_P(lists) == IS_ARRAY) {
        zval *segment, *block;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(lists), segment) {
          if (Z_TYPE_P(segment) != IS_ARRAY) continue;
          ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(segment), block) {
            blocks++;
            if (Z_TYPE_P(block) != IS_ARRAY) continue;
            zval *size = zend_hash_str_find(Z_ARRVAL_P(block), ZEND_STRL("size"));
            if (size == nullptr) continue;
            const zend_long bytes = zval_get_long(size);
            if (bytes < limit) small += bytes;
          }
          ZEND_HASH_FOREACH_END();
        }
        ZEND_HASH_FOREACH_END();
      }
      // The block lists are replaced by the two totals before encoding.
      zend_hash_str_del(info, ZEND_STRL("block_lists"));
      add_assoc_long(&result, "num_blocks", blocks);
      add_assoc_long(&result, "blocks_15th_centil_size", small);
      AppendEncodedLine(out, "apcu-sma: ", info);
    }
    zval_ptr_dtor(&result);
  }
  EG(error_reporting) = saved;
}

void kvn_metrics_collect_pcre(smart_str *out) {
  // The maximum is fixed text; only the current count is read from the cache table.
  smart_str_appends(out, "pcre-cache-max-num-items: 4096\npcre-cache-num-items: ");
  smart_str_append_unsigned(out, zend_hash_num_elements(&PCRE_G(pcre_cache)));
  smart_str_appendc(out, '\n');
}

void kvn_metrics_collect_realpath(smart_str *out) {
  smart_str_appends(out, "realpath-cache-size: ");
  smart_str_append_long(out, realpath_cache_size());
  smart_str_appends(out, "\nrealpath-cache-size-limit: ");
  // The raw ini string, written empty when the setting is missing.
  const char *limit = zend_ini_string_ex(const_cast<char *>("realpath_cache_size"),
                                         sizeof("realpath_cache_size") - 1, 0, nullptr);
  smart_str_appends(out, limit != nullptr ? limit : "");
  uint64_t items = 0;
  realpath_cache_bucket **buckets = realpath_cache_get_buckets();
  const int count = realpath_cache_max_buckets();
  // Entries are counted by walking each bucket's chain.
  for (int i = 0; buckets != nullptr && i < count; i++) {
    for (realpath_cache_bucket *b = buckets[i]; b != nullptr; b = b->next) items++;
  }
  smart_str_appends(out, "\nrealpath-cache-num-items: ");
  smart_str_append_unsigned(out, items);
  smart_str_appendc(out, '\n');
}

// Each timespan edge becomes "<prefix><n>-start|end: <key>//" followed by eleven numbers. Wall and
// CPU are relative to the timeline origin and clamped at 0; the rest are written raw.
void kvn_metrics_collect_timespans(smart_str *out, const char *prefix) {
  if (!kvn_prof.tables_live) return;
  const kvn_measure &origin = KORVANE_G(timeline_origin);
  for (const kvn_edge *e = kvn_prof.timespan_first; e != nullptr; e = e->next) {
    const bool end = e->count == KVN_TIMESPAN_END;
    smart_str_appends(out, prefix);
    smart_str_append_unsigned(out, kvn_metrics_g.timespan_counter);
    smart_str_appends(out, end ? "-end: " : "-start: ");
    if (e->key != nullptr) smart_str_appendl(out, e->key, e->key_length);
    smart_str_appendl(out, "//", 2);
    smart_str_append_unsigned(out, SaturatingSub(static_cast<uint64_t>(e->wt), origin.wall));
    smart_str_appendc(out, ' ');
    smart_str_append_unsigned(out, SaturatingSub(static_cast<uint64_t>(e->cpu), origin.cpu));
    smart_str_appendc(out, ' ');
    smart_str_append_long(out, e->mu);
    smart_str_appendc(out, ' ');
    smart_str_append_long(out, e->pmu);
    smart_str_appendc(out, ' ');
    smart_str_append_unsigned(out, static_cast<uint64_t>(e->nw_in));
    smart_str_appendc(out, ' ');
    smart_str_append_unsigned(out, static_cast<uint64_t>(e->nw_out));
    smart_str_appendc(out, ' ');
    smart_str_append_unsigned(out, e->gc_ct);
    smart_str_appendc(out, ' ');
    smart_str_append_unsigned(out, e->gc_num_obj);
    smart_str_appendc(out, ' ');
    smart_str_append_unsigned(out, static_cast<uint64_t>(e->gc_wt));
    smart_str_appendc(out, ' ');
    smart_str_append_long(out, e->gc_mu);
    smart_str_appendc(out, ' ');
    smart_str_append_long(out, e->gc_pmu);
    smart_str_appendc(out, '\n');
    // The counter grows only after an end edge, so a start and its end share a number; it carries
    // over between calls until kvn_metrics_reset_timespan_counter.
    if (end) kvn_metrics_g.timespan_counter++;
  }
}

// The base class is looked up under two lowercase keys. Numbering starts at 1 and counts only
// emitted lines, and labels are cut to 255 bytes before escaping.
void kvn_metrics_collect_twig_template_names(smart_str *out, const char *prefix) {
  auto *base = static_cast<zend_class_entry *>(
      zend_hash_str_find_ptr(EG(class_table), ZEND_STRL("twig_template")));
  if (base == nullptr) {
    base = static_cast<zend_class_entry *>(
        zend_hash_str_find_ptr(EG(class_table), ZEND_STRL("twig\\template")));
  }
  if (base == nullptr) return;
  uint64_t n = 0;
  zval *entry;
  ZEND_HASH_FOREACH_VAL(EG(class_table), entry) {
    auto *ce = static_cast<zend_class_entry *>(Z_PTR_P(entry));
    if (!IsTemplateClass(ce) || ce == base) continue;
    auto *method = static_cast<zend_function *>(
        zend_hash_str_find_ptr(&ce->function_table, ZEND_STRL("gettemplatename")));
    if (method == nullptr || method->type != ZEND_USER_FUNCTION || method->common.scope != ce)
      continue;
    // The inheritance check runs after the cheaper lookups have filtered classes out.
    if (!instanceof_function(ce, base)) continue;
    zend_string *name = StaticTemplateName(ce, &method->op_array);
    if (name == nullptr) continue;
    smart_str_appends(out, prefix);
    smart_str_append_unsigned(out, ++n);
    smart_str_appends(out, ": group=twig&class=");
    AppendEscaped(out, ZSTR_VAL(ce->name), ZSTR_LEN(ce->name));
    smart_str_appends(out, "&label=");
    AppendEscaped(out, ZSTR_VAL(name), ZSTR_LEN(name) < 255 ? ZSTR_LEN(name) : 255);
    smart_str_appendc(out, '\n');
  }
  ZEND_HASH_FOREACH_END();
}

// Only string keys with string values produce a line; the numbering skips the others.
void kvn_metrics_collect_node_labels(smart_str *out) {
  HashTable *labels = kvn_template_names();
  if (labels == nullptr) return;
  uint64_t n = 0;
  zend_string *node;
  zval *label;
  ZEND_HASH_FOREACH_STR_KEY_VAL(labels, node, label) {
    if (node == nullptr || Z_TYPE_P(label) != IS_STRING) continue;
    smart_str_appends(out, "Node-Label-");
    smart_str_append_unsigned(out, ++n);
    smart_str_appends(out, ": name=");
    AppendEscaped(out, ZSTR_VAL(node), ZSTR_LEN(node));
    smart_str_appends(out, "&label=");
    AppendEscaped(out, Z_STRVAL_P(label), Z_STRLEN_P(label));
    smart_str_appendc(out, '\n');
  }
  ZEND_HASH_FOREACH_END();
}

// Lists linked user classes, abstract ones included, that have a parent or interfaces. Each name
// is followed by ';', e.g. "Type-A: B;I\n".
void kvn_metrics_collect_class_hierarchy(smart_str *out) {
  zval *entry;
  ZEND_HASH_FOREACH_VAL(EG(class_table), entry) {
    auto *ce = static_cast<zend_class_entry *>(Z_PTR_P(entry));
    if (ce->type != ZEND_USER_CLASS || !(ce->ce_flags & ZEND_ACC_LINKED) ||
        (ce->ce_flags & (ZEND_ACC_INTERFACE | ZEND_ACC_TRAIT))) {
      continue;
    }
    if (ce->parent == nullptr && ce->num_interfaces == 0) continue;
    smart_str_appends(out, "Type-");
    AppendClassName(out, ce->name);
    smart_str_appends(out, ": ");
    if (ce->parent != nullptr) {
      AppendClassName(out, ce->parent->name);
      smart_str_appendc(out, ';');
    }
    for (uint32_t i = 0; i < ce->num_interfaces; i++) {
      AppendClassName(out, ce->interfaces[i]->name);
      smart_str_appendc(out, ';');
    }
    // At least one ';' has been appended, so the last character exists and becomes the newline.
    ZSTR_VAL(out->s)[ZSTR_LEN(out->s) - 1] = '\n';  // the last ";"
  }
  ZEND_HASH_FOREACH_END();
}
