// Copyright korvane authors.

#include "src/api/probe_class.h"

#include <unistd.h>

#include <cstring>

#include "src/browser/browser.h"
#include "src/engine_log.h"
#include "src/engine_profile.h"
#include "src/metrics/metrics.h"
#include "src/probe/probe.h"
#include "src/profiler/engine_profiler.h"
#include "src/profiler/profiler.h"
#include "src/timespan.h"
#include "src/trace/trace.h"

// The arginfo and method table, in the engine's generated form.
#include "src/api/korvane_arginfo.h"

using korvane::ext::kLogDebug;
using korvane::ext::kLogError;
using korvane::ext::kLogInfo;
using korvane::ext::kLogWarning;

// Set by kvn_probe_class_register. getMainInstance instantiates objects from it, so registration
// must happen before that method is called.
zend_class_entry *kvn_probe_ce = nullptr;
// Enable sets this from the object's saved peak, and kvn_probe_class_request_end sets it back to
// 0.
size_t kvn_peak_floor = 0;

namespace {

// The object record: the probe fields, then the engine's standard object.
struct kvn_probe_object {
  // kvn_probe_class_request_end clears this. After that, Built refuses every instance method and
  // FreeObject has nothing to destroy.
  kvn_probe *probe;               // null once its request has ended
  // Stop records this when the stream stays open. Enable then turns it into kvn_peak_floor unless
  // a handshake flag is pending.
  int64_t saved_peak;             // engine peak when last disabled or discarded
  // Set only by getMainInstance. The probe then belongs to KORVANE_G(main_probe), so FreeObject,
  // DestroyObject and request end leave it alone.
  bool is_main;                   // probe is the request's main probe: never freed here
  // Links in the doubly linked list headed by g_live. CreateObject pushes onto the front, and
  // Unlink or request end detaches.
  kvn_probe_object *prev, *next;  // the live objects of this request
  // Must stay the last field: zend_object_alloc places the object's property slots after the
  // zend_object, and FromObject and the handler offset both depend on this position.
  zend_object std;
};

// Starts as a copy of the standard handlers, and kvn_probe_class_register then overrides some of
// them. Every object's std.handlers points here.
zend_object_handlers g_handlers;
// Head of the live-object list. Request end walks it to release every non-main probe context.
kvn_probe_object *g_live = nullptr;

// Steps back from the embedded zend_object to the start of the record. This holds only for objects
// made by CreateObject.
kvn_probe_object *FromObject(zend_object *object) {
  return reinterpret_cast<kvn_probe_object *>(reinterpret_cast<char *>(object) -
                                              XtOffsetOf(kvn_probe_object, std));
}

kvn_probe_object *This(zend_execute_data *execute_data) { return FromObject(Z_OBJ_P(ZEND_THIS)); }

// Gives the label used in log lines: the main probe is always #0, and other probes use their
// engine object handle.
int Number(const kvn_probe_object *o) { return o->is_main ? 0 : static_cast<int>(o->std.handle); }

// An object with no prev that is not the head counts as already detached. Calling Unlink after
// request end has cleared the links therefore leaves the list untouched.
void Unlink(kvn_probe_object *o) {
  if (o->prev != nullptr)
    o->prev->next = o->next;
  else if (g_live == o)
    g_live = o->next;
  if (o->next != nullptr) o->next->prev = o->prev;
  // Clearing the links makes a second Unlink a no-op.
  o->prev = o->next = nullptr;
}

// Instance methods first check that the probe holds a query.
kvn_probe *Built(kvn_probe_object *o) {
  // Each instance method goes through this. A null return makes the method return without a value,
  // which shows up as null and matches the nullable arginfo returns.
  kvn_probe *probe = o->probe;
  // Fails for an object whose request has ended, or until __construct has stored a query text.
  if (probe == nullptr || probe->session->query_text == nullptr) {
    KVN_LOG(kLogError, "Probe #%d: This Probe object has not been fully constructed", Number(o));
    return nullptr;
  }
  return probe;
}

// Reports the engine's memory peak. Stop stores it as the object's saved peak.
size_t CurrentPeak() { return kvn_memory_peak_usage(); }

// disable, close and discard (and the stop of a request-start profile).
bool Stop(kvn_probe_object *o, kvn_probe *probe, bool send, bool close, bool fresh_timeline) {
  // Refuses to stop a probe that is not enabled, and in that case leaves the timeline and saved
  // peak untouched.
  if (!(probe->flags & KVN_PROBE_ENABLED)) {
    KVN_LOG(kLogInfo,
            "Probe #%d: This probe has not been enabled yet and thereby can't be disabled",
            Number(o));
    return false;
  }
  // The send flag goes to kvn_probe_disable: disable and close pass true, while discard and the
  // stop inside Enable pass false. The result is true only when disable returns 0.
  const bool ok = kvn_probe_disable(probe, send) == 0;
  // close and discard pass true and clear the timeline origin and timespan counter, so the next
  // profile starts a new timeline. disable keeps them, so a later enable continues the old one.
  if (fresh_timeline) {
    KORVANE_G(has_timeline_origin) = 0;
    KORVANE_G(timeline_origin) = kvn_measure{};
    kvn_metrics_reset_timespan_counter();
  }
  // close shuts the stream and saves no peak. The other paths keep the connection open and record
  // the current peak for the next Enable.
  if (close) {
    kvn_probe_close_stream(probe);
  } else {
    o->saved_peak = static_cast<int64_t>(CurrentPeak());
  }
  return ok;
}

bool Enable(kvn_probe_object *o, kvn_probe *probe) {
  // A probe whose last sample was sent but whose reply was never decoded counts as stale, and it
  // is refused before any state changes.
  if ((probe->flags & KVN_PROBE_LAST_SAMPLE) && !(probe->flags & KVN_PROBE_REPLY_DECODED)) {
    KVN_LOG(kLogDebug, "Probe #%d: This probe is stale", Number(o));
    return false;
  }
  // A profile enabled at request start is stopped without sending, and its peak is saved. Clearing
  // the flag makes this happen only once.
  if (probe->flags & KVN_PROBE_ENABLED_AT_START) {
    if (probe->flags & KVN_PROBE_ENABLED) Stop(o, probe, false, false, false);
    probe->flags &= ~KVN_PROBE_ENABLED_AT_START;
  }
  // If extended sampling owns the profiler, it is torn down and reinitialised. Otherwise the
  // enable is refused, and getResponseLine then returns the error 101 reply line set here.
  if (KORVANE_G(state) & KVN_STATE_PROFILING) {
    if (KORVANE_G(state) & KVN_STATE_EXTENDED_SAMPLE) {
      kvn_probe_disable_and_reinit();
    } else {
      KVN_LOG(kLogWarning, "Probe #%d: Another probe is already profiling", Number(o));
      kvn_probe_set_reply(probe->session, "Korvane-Error: 101 Another probe is already profiling");
      return false;
    }
  }
  // APM tracing is turned off and the light and extended state bits are cleared before the probe
  // is enabled.
  kvn_apm_disable_tracing();
  KORVANE_G(state) &= ~(KVN_STATE_EXTENDED_SAMPLE | KVN_STATE_LIGHT);
  // On failure the engine peak and kvn_peak_floor stay as they were.
  if (kvn_probe_enable(probe) != 0) return false;
  // The peak of a profile continued on one connection covers its enabled sections
  // only. The engine can only reset its peak to the current usage, so a floor
  // stands in for a higher saved peak.
  kvn_memory_reset_peak();
  // discard sets this flag. The next Enable clears it and starts with a floor of 0, so the peak
  // covers only the new profile.
  if (probe->flags & KVN_PROBE_HANDSHAKE_DONE) {
    probe->flags &= ~KVN_PROBE_HANDSHAKE_DONE;
    kvn_peak_floor = 0;
  } else {
    // For example, a probe disabled at a peak of 8388608 bytes re-enables with that floor, even
    // though the engine peak has just been reset to current usage. A saved peak of zero or less
    // gives a floor of 0.
    kvn_peak_floor = o->saved_peak > 0 ? static_cast<size_t>(o->saved_peak) : 0;
  }
  kvn_query *q = probe->session->query;
  // Returns true only if the profile for the session's query starts with status 0.
  return kvn_probe_start_profile(q) == 0;
}

// ---- handlers ----

zend_object *CreateObject(zend_class_entry *ce) {
  // Each new object gets its own fresh probe context. getMainInstance replaces it afterwards if
  // the object becomes the main instance.
  auto *o = static_cast<kvn_probe_object *>(zend_object_alloc(sizeof(kvn_probe_object), ce));
  o->probe = kvn_probe_new_context();
  o->saved_peak = 0;
  o->is_main = false;
  o->prev = nullptr;
  // Pushes the object onto the front of the live list, so the newest object is always the head.
  o->next = g_live;
  if (g_live != nullptr) g_live->prev = o;
  g_live = o;
  zend_object_std_init(&o->std, ce);
  object_properties_init(&o->std, ce);
  // Points the object at the overridden handlers. Without this it would keep the standard ones.
  o->std.handlers = &g_handlers;
  return &o->std;
}

// Unlinks first, so request end never visits a freed record. The context is destroyed only if
// request end has not already done so and the probe is not the shared main probe.
void FreeObject(zend_object *object) {
  kvn_probe_object *o = FromObject(object);
  Unlink(o);
  if (o->probe != nullptr && !o->is_main) kvn_probe_destroy_context(o->probe);
  o->probe = nullptr;
  zend_object_std_dtor(object);
}

// Runs before FreeObject when the last reference goes. An enabled non-main probe is disabled with
// send set to true.
void DestroyObject(zend_object *object) {
  kvn_probe_object *o = FromObject(object);
  if (o->probe != nullptr && !o->is_main && (o->probe->flags & KVN_PROBE_ENABLED)) {
    kvn_probe_disable(o->probe, true);
  }
  zend_objects_destroy_object(object);
}

// True only while the object still holds a probe and that probe has the enabled flag.
bool Enabled(const kvn_probe_object *o) {
  return o->probe != nullptr && (o->probe->flags & KVN_PROBE_ENABLED);
}

using kvn_count_result_t =
    std::invoke_result_t<zend_object_count_elements_t, zend_object *, zend_long *>;

// count() on a probe gives the number of profiled edges while it is enabled and the tables are
// live. Otherwise it gives -1.
kvn_count_result_t CountElements(zend_object *object, zend_long *count) {
  kvn_probe_object *o = FromObject(object);
  *count = Enabled(o) && kvn_prof.tables_live ? static_cast<zend_long>(kvn_prof.edges.size) : -1;
  return SUCCESS;
}

// Builds the array that var_dump shows. Setting is_temp to 1 tells the engine to free the array
// after use.
HashTable *DebugInfo(zend_object *object, int *is_temp) {
  kvn_probe_object *o = FromObject(object);
  kvn_probe *probe = o->probe;
  *is_temp = 1;
  zval info;
  array_init(&info);
  const bool enabled = Enabled(o);
  add_assoc_bool(&info, "signature_verified",
                 probe != nullptr && (probe->flags & KVN_PROBE_SIGNATURE_OK));
  // A probe whose request has ended reports an empty reply line.
  add_assoc_string(&info, "last_response_line", probe != nullptr ? probe->session->reply : "");
  zend_string *agent = probe != nullptr ? probe->stream.address : nullptr;
  // When no agent address is set, "<unknown>" is shown in its place.
  if (agent != nullptr)
    add_assoc_str(&info, "agent", zend_string_copy(agent));
  else
    add_assoc_string(&info, "agent", "<unknown>");
  add_assoc_bool(&info, "agent_is_connected", probe != nullptr && probe->stream.stream != nullptr);
  add_assoc_bool(&info, "is_main_instance", probe != nullptr && (probe->flags & KVN_PROBE_MAIN));
  add_assoc_bool(&info, "is_enabled", enabled);
  // Integer division by 1024: a capacity of 3000 bytes shows as 2. A disabled probe always shows
  // 0.
  add_assoc_long(&info, "internal_string_buffer_size_kb",
                 enabled ? static_cast<zend_long>(kvn_prof.name_capacity / 1024) : 0);
  // Heap usage is reported whether or not the probe is enabled.
  add_assoc_long(&info, "internal_heap_buffer_size_kb",
                 static_cast<zend_long>(kvn_get_heap_usage()));
  add_assoc_long(&info, "profiled_item",
                 enabled && kvn_prof.tables_live ? static_cast<zend_long>(kvn_prof.edges.size) : 0);
  return Z_ARRVAL(info);
}

// Compares without regard to case and treats null as empty. For example, null matches "", and
// "abc" matches "ABC".
bool SameText(zend_string *a, zend_string *b) {
  const size_t la = a != nullptr ? ZSTR_LEN(a) : 0;
  const size_t lb = b != nullptr ? ZSTR_LEN(b) : 0;
  if (la != lb) return false;
  return la == 0 || zend_binary_strcasecmp(ZSTR_VAL(a), la, ZSTR_VAL(b), lb) == 0;
}

// The fallback macro handles comparisons where an operand is not an object.
int Compare(zval *a, zval *b) {
  ZEND_COMPARE_OBJECTS_FALLBACK(a, b);
  // If either object uses a different compare handler, the comparison falls back to the standard
  // object comparison.
  if (Z_OBJ_HANDLER_P(a, compare) != Compare || Z_OBJ_HANDLER_P(b, compare) != Compare) {
    return zend_std_compare_objects(a, b);
  }
  kvn_probe *p = FromObject(Z_OBJ_P(a))->probe;
  kvn_probe *q = FromObject(Z_OBJ_P(b))->probe;
  // Two objects from getMainInstance share one probe, so they compare equal. Two objects whose
  // requests have ended both hold null, so they are equal too.
  if (p == q) return 0;
  // Only 0 or 1 is ever returned, so == and != carry meaning but ordering comparisons do not.
  if (p == nullptr || q == nullptr) return 1;
  // Separate probes are equal when their query, probe id, token and agent address all match,
  // ignoring case.
  const bool same = SameText(p->session->query_text, q->session->query_text) &&
                    SameText(p->session->probe_id, q->session->probe_id) &&
                    SameText(p->session->probe_token, q->session->probe_token) &&
                    SameText(p->stream.address, q->stream.address);
  return same ? 0 : 1;
}

// An explicit argument wins, then the setting, then an empty string. Each path returns a new
// reference, which the caller stores and later releases.
zend_string *SettingOr(zend_string *given, zend_string *setting) {
  if (given != nullptr) return zend_string_copy(given);
  return setting != nullptr ? zend_string_copy(setting) : ZSTR_EMPTY_ALLOC();
}

}  // namespace

// ---- methods ----

ZEND_METHOD(KorvaneProbe, __construct) {
  // Only the query is required. The id, token and address fall back to settings below.
  zend_string *query, *id = nullptr, *token = nullptr, *address = nullptr;
  ZEND_PARSE_PARAMETERS_START(1, 4)
  Z_PARAM_STR(query)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR(id)
  Z_PARAM_STR(token)
  Z_PARAM_STR(address)
  ZEND_PARSE_PARAMETERS_END();
  kvn_probe_object *o = This(execute_data);
  kvn_probe *probe = o->probe;
  // For the main instance, or after request end, the constructor returns without error and changes
  // nothing.
  if (probe == nullptr || o->is_main) return;
  kvn_probe_session *session = probe->session;
  // The earlier values are released, so calling the constructor again replaces them without
  // leaking.
  if (session->query_text != nullptr) zend_string_release(session->query_text);
  if (session->probe_id != nullptr) zend_string_release(session->probe_id);
  if (session->probe_token != nullptr) zend_string_release(session->probe_token);
  session->query_text = zend_string_copy(query);
  session->probe_id = SettingOr(id, KORVANE_G(env_id));
  session->probe_token = SettingOr(token, KORVANE_G(env_token));
  if (probe->stream.address != nullptr) zend_string_release(probe->stream.address);
  // The order is the given address, then the agent_socket setting, then null. debug info shows the
  // null case as "<unknown>".
  probe->stream.address = address != nullptr ? zend_string_copy(address)
                          : KORVANE_G(agent_socket) != nullptr
                              ? zend_string_copy(KORVANE_G(agent_socket))
                              : nullptr;
  // The flag is set before the query is decoded.
  probe->flags |= KVN_PROBE_NO_HEADER;
  kvn_probe_decode_query(probe);
}

ZEND_METHOD(KorvaneProbe, isVerified) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_probe *probe = Built(This(execute_data));
  if (probe == nullptr) return;
  RETURN_BOOL(probe->flags & KVN_PROBE_SIGNATURE_OK);
}

ZEND_METHOD(KorvaneProbe, getResponseLine) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_probe *probe = Built(This(execute_data));
  if (probe == nullptr) return;
  RETURN_STRING(probe->session->reply);
}

ZEND_METHOD(KorvaneProbe, setConfiguration) {
  zend_string *text = nullptr;
  ZEND_PARSE_PARAMETERS_START(0, 1)
  Z_PARAM_OPTIONAL
  Z_PARAM_STR_OR_NULL(text)
  ZEND_PARSE_PARAMETERS_END();
  kvn_probe *probe = Built(This(execute_data));
  if (probe == nullptr) return;
  if (probe->configuration_text != nullptr) zend_string_release(probe->configuration_text);
  // Passing null, or no argument, clears the stored configuration.
  probe->configuration_text = text != nullptr ? zend_string_copy(text) : nullptr;
}

ZEND_METHOD(KorvaneProbe, enable) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_probe_object *o = This(execute_data);
  kvn_probe *probe = Built(o);
  if (probe == nullptr) return;
  RETURN_BOOL(Enable(o, probe));
}

ZEND_METHOD(KorvaneProbe, isEnabled) {
  ZEND_PARSE_PARAMETERS_NONE();
  // Static: reports the global profiling state, so it is true whenever any probe is profiling.
  RETURN_BOOL(KORVANE_G(state) & KVN_STATE_PROFILING);
}

ZEND_METHOD(KorvaneProbe, disable) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_probe_object *o = This(execute_data);
  kvn_probe *probe = Built(o);
  if (probe == nullptr) return;
  // Sends the data but keeps the stream and timeline, so a later enable continues the same
  // profile.
  RETURN_BOOL(Stop(o, probe, true, false, false));
}

ZEND_METHOD(KorvaneProbe, close) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_probe_object *o = This(execute_data);
  kvn_probe *probe = Built(o);
  if (probe == nullptr) return;
  // Sends the data, closes the stream and starts a fresh timeline.
  RETURN_BOOL(Stop(o, probe, true, true, true));
}

ZEND_METHOD(KorvaneProbe, discard) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_probe_object *o = This(execute_data);
  kvn_probe *probe = Built(o);
  if (probe == nullptr) return;
  // The flag is set even when Stop then refuses a probe that is not enabled. The next Enable still
  // starts with a floor of 0.
  probe->flags |= KVN_PROBE_HANDSHAKE_DONE;
  RETURN_BOOL(Stop(o, probe, false, false, true));
}

ZEND_METHOD(KorvaneProbe, getHeapUsage) {
  ZEND_PARSE_PARAMETERS_NONE();
  // Static-free but ignores the object: the value is process-wide.
  RETURN_LONG(static_cast<zend_long>(kvn_get_heap_usage()));
}

ZEND_METHOD(KorvaneProbe, createSubProfileQuery) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_probe *probe = Built(This(execute_data));
  if (probe == nullptr) return;
  // The query text is copied into the return value before the sub-query is freed. A failed create
  // returns null.
  kvn_subprofile_query *query = kvn_subprofile_query_create(probe);
  if (query == nullptr) RETURN_NULL();
  RETVAL_STR_COPY(query->query);
  kvn_subprofile_query_free(query);
}

ZEND_METHOD(KorvaneProbe, getMainInstance) {
  ZEND_PARSE_PARAMETERS_NONE();
  // The new object comes from CreateObject, so it already holds its own fresh context.
  object_init_ex(return_value, kvn_probe_ce);
  kvn_probe_object *o = FromObject(Z_OBJ_P(return_value));
  // The main context is created lazily. If creation fails, the caller gets a plain object that
  // keeps its fresh context and is not marked main.
  if (KORVANE_G(main_probe) == nullptr && kvn_probe_create_main_instance_context() != 0) return;
  // The fresh context is swapped for the shared main probe. Each call returns a distinct object,
  // but all of them point at the same probe.
  kvn_probe_destroy_context(o->probe);
  o->probe = KORVANE_G(main_probe);
  o->is_main = true;
}

ZEND_METHOD(KorvaneProbe, addMarker) {
  zend_string *name;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(name)
  ZEND_PARSE_PARAMETERS_END();
  (void)name;
}

ZEND_METHOD(KorvaneProbe, setTransactionName) {
  zend_string *name;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(name)
  ZEND_PARSE_PARAMETERS_END();
  // Marks the controller name as set by hand before the name is stored. A new reference is passed
  // along with it.
  KORVANE_G(controller_state) = KVN_CONTROLLER_BY_HAND;
  kvn_set_controllername(zend_string_copy(name));
}

ZEND_METHOD(KorvaneProbe, setTag) {
  zend_string *key;
  zval *value;
  ZEND_PARSE_PARAMETERS_START(2, 2)
  Z_PARAM_STR(key)
  Z_PARAM_ZVAL(value)
  ZEND_PARSE_PARAMETERS_END();
  // The accepted types match the arginfo type mask. Any other value throws a TypeError naming the
  // given type, and no tag is set.
  switch (Z_TYPE_P(value)) {
    case IS_STRING:
    case IS_TRUE:
    case IS_FALSE:
    case IS_LONG:
    case IS_DOUBLE:
      break;
    default:
      zend_argument_type_error(2, "must be of type string, bool, int or float, %s given",
                               zend_zval_type_name(value));
      RETURN_THROWS();
  }
  kvn_apm_set_tag(key, value);
}

ZEND_METHOD(KorvaneProbe, getBrowserProbe) {
  bool add_tag = true;
  ZEND_PARSE_PARAMETERS_START(0, 1)
  Z_PARAM_OPTIONAL
  Z_PARAM_BOOL(add_tag)
  ZEND_PARSE_PARAMETERS_END();
  // add_tag defaults to true when no argument is given.
  const std::string snippet = kvn_browser_probe_text(add_tag);
  RETURN_STRINGL(snippet.data(), snippet.size());
}

ZEND_METHOD(KorvaneProbe, startTracing) {
  ZEND_PARSE_PARAMETERS_NONE();
  const char *refusal = nullptr;
  // The checks run in this order, and the first refusal is logged at debug level. The method then
  // returns without an error.
  if (!KORVANE_G(apm_enabled)) {
    refusal =
        "APM: Cannot start tracing, APM is disabled (update the 'korvane.apm_enabled' setting)";
  } else if (KORVANE_G(state) & KVN_STATE_TRACING_LOCKED) {
    refusal = "APM: Cannot start tracing, APM is locked";
  } else if (kvn_probe_g.web) {
    refusal = "APM: KorvaneProbe::startTracing can only be called with the 'cli' SAPI";
  } else if (KORVANE_G(state) & KVN_STATE_TRACING_STARTED) {
    refusal = "APM: KorvaneProbe::startTracing called but tracing was already enabled";
  } else if (KORVANE_G(state) & KVN_STATE_PROFILING) {
    refusal = "APM: Cannot start tracing, a profile is in progress";
  }
  if (refusal != nullptr) {
    KVN_LOG(kLogDebug, "%s", refusal);
    return;
  }
  // Tracing starts only if the start check returns 0.
  if (kvn_apm_check_tracing_should_start() == 0) kvn_apm_start_tracing();
}

ZEND_METHOD(KorvaneProbe, stopTracing) {
  ZEND_PARSE_PARAMETERS_NONE();
  // Each refusal is logged at debug level only. Nothing is thrown.
  if (!(KORVANE_G(state) & KVN_STATE_TRACING_STARTED)) {
    KVN_LOG(kLogDebug, "APM: KorvaneProbe::stopTracing called but tracing is not active");
  } else if (kvn_probe_g.web) {
    KVN_LOG(kLogDebug, "APM: KorvaneProbe::stopTracing can only be called with the 'cli' SAPI");
  } else {
    kvn_apm_stop_tracing();
  }
}

// ---- registration and request end ----

void kvn_probe_class_register() {
  // Must run before any object is created, because CreateObject and every handler depend on the
  // setup here.
  kvn_probe_ce = register_class_KorvaneProbe();
  kvn_probe_ce->create_object = CreateObject;
  memcpy(&g_handlers, &std_object_handlers, sizeof(g_handlers));
  // The offset lets the engine find the record's start from the embedded zend_object when it frees
  // memory.
  g_handlers.offset = XtOffsetOf(kvn_probe_object, std);
  g_handlers.free_obj = FreeObject;
  g_handlers.dtor_obj = DestroyObject;
  // A null clone handler makes cloning a probe raise an error, so no two records ever share one
  // context through a clone.
  g_handlers.clone_obj = nullptr;
  g_handlers.count_elements = CountElements;
  g_handlers.get_debug_info = DebugInfo;
  g_handlers.compare = Compare;
}

// Run at request end. Objects that survive it keep a null probe, so their methods log "not fully
// constructed" and FreeObject skips the destroy step.
void kvn_probe_class_request_end() {
  for (kvn_probe_object *o = g_live; o != nullptr;) {
    // The next pointer is read before the links are cleared, because clearing them cuts the walk.
    kvn_probe_object *next = o->next;
    if (o->probe != nullptr && !o->is_main) {
      // Probes still enabled are disabled without sending before their contexts are destroyed.
      if (o->probe->flags & KVN_PROBE_ENABLED) kvn_probe_disable(o->probe, false);
      kvn_probe_destroy_context(o->probe);
    }
    o->probe = nullptr;
    o->prev = o->next = nullptr;
    o = next;
  }
  // The list is emptied and the floor reset, so the next request starts clean.
  g_live = nullptr;
  kvn_peak_floor = 0;
}
