// Copyright korvane authors.

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "src/propagation/propagation.h"

extern "C" {
#include "ext/standard/file.h"
}

#include "src/engine_log.h"
#include "src/engine_overwrite.h"
#include "src/engine_support.h"
#include "src/escape.h"
#include "src/probe/probe.h"
#include "src/profiler/profiler.h"
#include "src/trace/trace.h"

using korvane::ext::kLogDebug;
using korvane::ext::kLogInfo;
using korvane::ext::kLogWarning;

namespace {

// The five per-request tables, all keyed by engine object handle numbers.
struct Tables {
  // Values are the id strings; a later header on the same handle replaces the earlier id, and
  // kvn_curl_record_info appends the stored id to the renamed call frame.
  HashTable *subprofile_ids;   // curl handle -> sub-profile id sent with it
  HashTable *span_ids;         // curl handle -> span id sent with it
  // Holds the application's array (a counted copy), so the extension's own curl_setopt with the
  // forwarded header added never replaces it and the next exec starts again from the application's
  // headers.
  HashTable *headers;          // curl handle -> the application's last CURLOPT_HTTPHEADER array
  // Each inner array holds counted references to the handle objects, keyed by handle number, so
  // adding the same handle again replaces its entry instead of duplicating it.
  HashTable *multis;           // multi handle -> array of its curl handles (number -> object)
  // Only membership matters: kvn_curl_multi_exec adds headers to a multi's handles on the first
  // exec that finds propagation on, not on every later poll of the same multi.
  HashTable *injected_multis;  // multi handle -> present once its handles got the header
};
// Zero-initialised; T() creates all five lazily and kvn_destroy_globals_subprofile sets them back
// to null, so the next request recreates them.
Tables g_tables{};

// -1 until kvn_curl_enable reads CURLOPT_HTTPHEADER; a class pointer left null makes IsObjectOf
// false for every value, so the matching wrappers only run the real function.
zend_long g_curlopt_httpheader = -1;
zend_class_entry *g_curl_class = nullptr;
zend_class_entry *g_curl_multi_class = nullptr;
// Set while the extension itself sets a handle's headers: the application's own
// headers stay what the header table remembers.
bool g_adding_header = false;

// Eight initial slots, non-persistent memory; ZVAL_PTR_DTOR releases each stored value when its
// entry is deleted or the table destroyed.
HashTable *NewTable() {
  HashTable *t;
  ALLOC_HASHTABLE(t);
  zend_hash_init(t, 8, nullptr, ZVAL_PTR_DTOR, 0);
  return t;
}

// Only subprofile_ids is tested because the five tables are always created and destroyed together,
// so one null pointer stands for all of them.
Tables &T() {
  if (g_tables.subprofile_ids == nullptr) {
    g_tables.subprofile_ids = NewTable();
    g_tables.span_ids = NewTable();
    g_tables.headers = NewTable();
    g_tables.multis = NewTable();
    g_tables.injected_multis = NewTable();
  }
  return g_tables;
}

// Takes the pointer's address so the global goes back to null; a table never created, or one
// already destroyed, is skipped.
void DestroyTable(HashTable **t) {
  if (*t == nullptr) return;
  zend_hash_destroy(*t);
  FREE_HASHTABLE(*t);
  *t = nullptr;
}

// Returns null when the call passed fewer than n arguments; n is one-based as in ZEND_CALL_ARG,
// and a by-reference argument is dereferenced so callers see its value.
zval *Arg(zend_execute_data *execute_data, uint32_t n) {
  if (ZEND_CALL_NUM_ARGS(execute_data) < n) return nullptr;
  zval *z = ZEND_CALL_ARG(execute_data, n);
  ZVAL_DEREF(z);
  return z;
}

// Exact class match only, no subclasses; a null zval or an unresolved class entry gives false.
bool IsObjectOf(const zval *z, const zend_class_entry *ce) {
  return z != nullptr && ce != nullptr && Z_TYPE_P(z) == IS_OBJECT && Z_OBJCE_P(z) == ce;
}

// Engine object handle numbers are reused after an object is freed, which is why init, reset,
// close and copy drop whatever a number held before.
zend_ulong Handle(const zval *z) { return Z_OBJ_HANDLE_P(z); }

// Drops the three per-handle entries; deleting an absent index changes nothing, so this also runs
// for brand-new handles.
void ForgetHandle(const zval *handle) {
  Tables &t = T();
  zend_hash_index_del(t.headers, Handle(handle));
  zend_hash_index_del(t.subprofile_ids, Handle(handle));
  zend_hash_index_del(t.span_ids, Handle(handle));
}

void ForgetMulti(const zval *multi) {
  Tables &t = T();
  zend_hash_index_del(t.multis, Handle(multi));
  zend_hash_index_del(t.injected_multis, Handle(multi));
}

// ZVAL_COPY adds a reference rather than duplicating the array; a later successful
// CURLOPT_HTTPHEADER replaces the stored array.
void SaveHeaders(const zval *handle, zval *headers) {
  zval copy;
  ZVAL_COPY(&copy, headers);
  zend_hash_index_update(T().headers, Handle(handle), &copy);
}

// Propagation runs on the first sample of a profile that allows forwarding, or
// (stream wrappers also) during an extended trace sample.
bool PropagationOn(bool streams) {
  // The streams flag widens the test: the stream wrappers also propagate during an extended
  // sample, while the curl paths need the profiling bit.
  const uint32_t state = KORVANE_G(state);
  const bool running =
      (state & KVN_STATE_PROFILING) || (streams && (state & KVN_STATE_EXTENDED_SAMPLE));
  if (!running || (KORVANE_G(profiling_flags) & KVN_FLAG_NO_SIGNATURE_FORWARDING)) return false;
  const kvn_probe *probe = KORVANE_G(main_probe);
  // Even while running, only the main probe's first sample forwards; with no main probe nothing is
  // forwarded.
  return probe != nullptr && (probe->flags & KVN_PROBE_FIRST_SAMPLE);
}

// The current request's trace id while it is traced, or null.
zend_string *TraceId() { return kvn_apm_is_tracing() ? kvn_apm_g.trace_id : nullptr; }

bool Extended() { return (KORVANE_G(state) & KVN_STATE_EXTENDED_SAMPLE) != 0; }

// A header line never carries a line break or a zero byte from the query it
// forwards: such a query is not forwarded.
bool SafeHeaderValue(const zend_string *s) {
  // The value is formatted with %s into a "Name: value" line, so any CR, LF or zero byte anywhere
  // in the query rejects it.
  return memchr(ZSTR_VAL(s), '\r', ZSTR_LEN(s)) == nullptr &&
         memchr(ZSTR_VAL(s), '\n', ZSTR_LEN(s)) == nullptr &&
         memchr(ZSTR_VAL(s), '\0', ZSTR_LEN(s)) == nullptr;
}

// Returns null when no query was made or it fails SafeHeaderValue; a rejected query is freed here,
// so callers free only what they receive.
kvn_subprofile_query *MakeSubProfileQuery() {
  kvn_subprofile_query *q = kvn_subprofile_query_create(KORVANE_G(main_probe));
  if (q != nullptr && !SafeHeaderValue(q->query)) {
    KVN_LOG(kLogWarning, "The profiling query holds a line break, it is not forwarded");
    kvn_subprofile_query_free(q);
    return nullptr;
  }
  return q;
}

// The header an outgoing request carries: during an extended sample the trace's id
// and a new span id, else a new sub-profile query.
const char *ForwardedHeaderName() { return Extended() ? "X-Korvane-Trace" : "X-Korvane-Query"; }

// value and id are owned references released together by ReleaseForwardedHeader; name and label
// point at string literals.
struct ForwardedHeader {
  const char *name;    // ForwardedHeaderName()
  zend_string *value;  // the header's value
  zend_string *id;     // the new span or sub-profile id
  const char *label;   // how a renamed frame shows the id: "span_id=" or "sub_profile_id="
  bool trace;
};

// Makes the header (and its new id); false when there is nothing to forward.
bool MakeForwardedHeader(ForwardedHeader *out) {
  // Extended sample: the value is "trace_id=<trace id>&span_id=<new id>" and the new span id goes
  // into id; without a current trace id nothing is forwarded and no id is generated.
  if (Extended()) {
    zend_string *trace_id = TraceId();
    if (trace_id == nullptr) return false;
    zend_string *span = kvn_generate_id();
    KVN_LOG(kLogDebug, "Forwarding trace recording");
    *out = {"X-Korvane-Trace",
            zend_strpprintf(0, "trace_id=%s&span_id=%s", ZSTR_VAL(trace_id), ZSTR_VAL(span)), span,
            "span_id=", true};
    return true;
  }
  // Otherwise the sub-profile query text is the value and its sub-profile id the id; both strings
  // are copied before the query is freed.
  kvn_subprofile_query *q = MakeSubProfileQuery();
  if (q == nullptr) return false;
  KVN_LOG(kLogDebug, "Forwarding profile recording");
  *out = {"X-Korvane-Query", zend_string_copy(q->query), zend_string_copy(q->sub_profile),
          "sub_profile_id=", false};
  kvn_subprofile_query_free(q);
  return true;
}

// Pairs with a true MakeForwardedHeader; after false the struct is left unset and must not be
// released.
void ReleaseForwardedHeader(ForwardedHeader *header) {
  zend_string_release(header->value);
  zend_string_release(header->id);
}

// Calls a PHP function with the profiling bit cleared, so the call is not profiled.
void CallUnprofiled(const char *name, uint32_t argc, zval *argv, zval *result) {
  // Clearing KVN_STATE_PROFILING keeps the helper call (curl_setopt, curl_getinfo) out of the
  // profile; only that bit is saved and put back, other state bits are untouched.
  const uint32_t saved = KORVANE_G(state) & KVN_STATE_PROFILING;
  KORVANE_G(state) &= ~KVN_STATE_PROFILING;
  zval function;
  ZVAL_STRING(&function, name);
  ZVAL_UNDEF(result);
  // On a bailout the function name is freed and the profiling bit restored before the bailout
  // continues upward; result starts undef, so releasing it afterwards is valid either way.
  zend_try { call_user_function(nullptr, nullptr, &function, result, argc, argv); }
  zend_catch {
    zval_ptr_dtor(&function);
    KORVANE_G(state) |= saved;
    zend_bailout();
  }
  zend_end_try();
  zval_ptr_dtor(&function);
  KORVANE_G(state) |= saved;
}

// The open frame of the wrapped call, when the profiler opened one for it.
kvn_frame *CurrentFrameOf(std::string_view function) {
  // Only the innermost profiler frame counts: named, not bare, and named exactly function or
  // function followed by '?'. Example: "curl_exec" and "curl_exec?0=x" match "curl_exec",
  // "curl_exec_all" does not.
  kvn_frame *f = kvn_prof.top;
  if (f == nullptr || f->bare || f->name == nullptr || f->length < function.size()) return nullptr;
  if (std::string_view(f->name, function.size()) != function) return nullptr;
  if (f->length > function.size() && f->name[function.size()] != '?') return nullptr;
  return f;
}

// kvn_intern_name fills the hash, so name and name_hash stay consistent; KVN_FRAME_HAS_QUERY later
// makes kvn_context_add_header append with '&' instead of '?'.
void RenameFrame(kvn_frame *f, const std::string &name) {
  uint64_t hash = 0;
  f->name = kvn_intern_name(name.data(), name.size(), &hash);
  f->length = name.size();
  f->name_hash = hash;
  f->flags |= KVN_FRAME_HAS_QUERY;
}

std::string_view View(const zend_string *s) { return {ZSTR_VAL(s), ZSTR_LEN(s)}; }

// Case-insensitive substring test at every offset; an empty needle matches at offset 0, a needle
// longer than the haystack never matches.
bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); i++) {
    if (strncasecmp(haystack.data() + i, needle.data(), needle.size()) == 0) return true;
  }
  return false;
}

// ---- curl ----

void kvn_curl_add_header(zval *handle) {
  // The list starts from a duplicate of the application's saved array, or an empty array, so the
  // stored copy is never changed and each exec adds the forwarded header only once.
  const char *name = ForwardedHeaderName();
  zval headers;
  zval *saved = zend_hash_index_find(T().headers, Handle(handle));
  if (saved != nullptr && Z_TYPE_P(saved) == IS_ARRAY) {
    ZVAL_ARR(&headers, zend_array_dup(Z_ARRVAL_P(saved)));
  } else {
    array_init(&headers);
  }
  zval *element;
  // Any string entry containing the header name anywhere, in any case, counts as set by the
  // application; then no id is generated or stored.
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL(headers), element) {
    if (Z_TYPE_P(element) == IS_STRING && ContainsNoCase(View(Z_STR_P(element)), name)) {
      zval_ptr_dtor(&headers);
      return;  // the application set it
    }
  }
  ZEND_HASH_FOREACH_END();
  ForwardedHeader header;
  if (!MakeForwardedHeader(&header)) {
    zval_ptr_dtor(&headers);
    return;
  }
  // Adds e.g. "X-Korvane-Query: <query>"; the id is stored under the handle in the table matching
  // header.trace, replacing the id of an earlier exec.
  add_next_index_str(&headers, zend_strpprintf(0, "%s: %s", header.name, ZSTR_VAL(header.value)));
  zval id;
  ZVAL_STR_COPY(&id, header.id);
  zend_hash_index_update(header.trace ? T().span_ids : T().subprofile_ids, Handle(handle), &id);
  ReleaseForwardedHeader(&header);
  // args borrow handle and headers without adding references; headers is released after the call
  // and the handle stays the caller's.
  zval args[3];
  ZVAL_COPY_VALUE(&args[0], handle);
  ZVAL_LONG(&args[1], g_curlopt_httpheader);
  ZVAL_COPY_VALUE(&args[2], &headers);
  zval result;
  // While set, the curl_setopt wrapper returns right after the real call, so the array with the
  // added header is not saved as the application's.
  g_adding_header = true;
  CallUnprofiled("curl_setopt", 3, args, &result);
  g_adding_header = false;
  zval_ptr_dtor(&result);
  zval_ptr_dtor(&headers);
}

void kvn_curl_record_info(zval *handle) {
  zval info;
  // A non-array result (such as false) ends the recording here, after releasing it.
  CallUnprofiled("curl_getinfo", 1, handle, &info);
  if (Z_TYPE(info) != IS_ARRAY) {
    zval_ptr_dtor(&info);
    return;
  }
  HashTable *t = Z_ARRVAL(info);
  // Reads an info field as a non-negative integer: a missing key, zero, a negative or a
  // non-numeric value gives 0 and fractions are truncated, e.g. 1234.7 gives 1234.
  auto number = [t](const char *key) -> uint64_t {
    zval *v = zend_hash_str_find(t, key, strlen(key));
    if (v == nullptr) return 0;
    const double d = zval_get_double(v);
    return d > 0 ? static_cast<uint64_t>(d) : 0;
  };
  const uint32_t flags = KORVANE_G(profiling_flags);
  if (flags & KVN_FLAG_NETWORK) {
    // Download counts body plus header bytes, upload only size_upload; each call adds to the
    // profile-wide totals.
    kvn_prof.nw_in += number("size_download") + number("header_size");
    kvn_prof.nw_out += number("size_upload");
  }
  if (flags & KVN_FLAG_FN_ARGS) {
    // Covers single transfers and multi transfers read back through curl_multi_info_read; when
    // neither is the innermost frame nothing is renamed.
    kvn_frame *f = CurrentFrameOf("curl_exec");
    if (f == nullptr) f = CurrentFrameOf("curl_multi_info_read");
    zval *url = zend_hash_str_find(t, ZEND_STRL("url"));
    if (f != nullptr && url != nullptr && Z_TYPE_P(url) == IS_STRING) {
      // Builds e.g. "curl_exec?0=<escaped url>&sub_profile_id=<id>"; release tells whether escaped
      // is a separate buffer that must be freed here.
      std::string name(f->name, f->length);
      name += "?0=";
      const char *escaped = nullptr;
      size_t escaped_length = 0;
      const bool release = kvn_replace_bad_chars(Z_STRVAL_P(url), Z_STRLEN_P(url), &escaped,
                                                 &escaped_length, nullptr);
      name.append(escaped, escaped_length);
      if (release) efree(const_cast<char *>(escaped));
      // The id is appended only while propagation is on and a string id was stored for this
      // handle, read from the table that matches the current sample kind.
      if (PropagationOn(false)) {
        const bool trace = Extended();
        zval *id = zend_hash_index_find(trace ? T().span_ids : T().subprofile_ids, Handle(handle));
        if (id != nullptr && Z_TYPE_P(id) == IS_STRING) {
          name += trace ? "&span_id=" : "&sub_profile_id=";
          name += View(Z_STR_P(id));
        }
      }
      RenameFrame(f, name);
    }
  }
  zval_ptr_dtor(&info);
}

// Runs the replaced internal function with the same call frame and return slot; self tells the
// registry which replaced handler to call.
#define KVN_ORIGINAL(self) kvn_overwrite_call_original_handler(self, execute_data, return_value)

// A new handle may reuse a freed handle's number, so headers and ids left under that number are
// dropped after the real call.
void kvn_curl_init(INTERNAL_FUNCTION_PARAMETERS) {
  KVN_ORIGINAL(kvn_curl_init);
  if (IsObjectOf(return_value, g_curl_class)) ForgetHandle(return_value);
}

// After a reset the handle has no headers of its own, so its saved array and ids are dropped too.
void kvn_curl_reset(INTERNAL_FUNCTION_PARAMETERS) {
  KVN_ORIGINAL(kvn_curl_reset);
  zval *handle = Arg(execute_data, 1);
  if (IsObjectOf(handle, g_curl_class)) ForgetHandle(handle);
}

void kvn_curl_close(INTERNAL_FUNCTION_PARAMETERS) {
  KVN_ORIGINAL(kvn_curl_close);
  zval *handle = Arg(execute_data, 1);
  if (IsObjectOf(handle, g_curl_class)) ForgetHandle(handle);
}

void kvn_curl_setopt(INTERNAL_FUNCTION_PARAMETERS) {
  KVN_ORIGINAL(kvn_curl_setopt);
  // Returns before recording when the extension itself is setting the headers.
  if (g_adding_header) return;
  zval *handle = Arg(execute_data, 1);
  zval *option = Arg(execute_data, 2);
  zval *value = Arg(execute_data, 3);
  // Saved only when the real call returned true, for CURLOPT_HTTPHEADER with an array value; other
  // options and failed calls leave the table as it was.
  if (IsObjectOf(handle, g_curl_class) && Z_TYPE_P(return_value) == IS_TRUE && option != nullptr &&
      Z_TYPE_P(option) == IS_LONG && Z_LVAL_P(option) == g_curlopt_httpheader && value != nullptr &&
      Z_TYPE_P(value) == IS_ARRAY) {
    SaveHeaders(handle, value);
  }
}

// Records the header array whatever the real call returned; a reference element is dereferenced
// before the array check.
void kvn_curl_setopt_array(INTERNAL_FUNCTION_PARAMETERS) {
  KVN_ORIGINAL(kvn_curl_setopt_array);
  zval *handle = Arg(execute_data, 1);
  zval *options = Arg(execute_data, 2);
  if (!IsObjectOf(handle, g_curl_class) || options == nullptr || Z_TYPE_P(options) != IS_ARRAY)
    return;
  zval *headers =
      zend_hash_index_find(Z_ARRVAL_P(options), static_cast<zend_ulong>(g_curlopt_httpheader));
  if (headers != nullptr) {
    ZVAL_DEREF(headers);
    if (Z_TYPE_P(headers) == IS_ARRAY) SaveHeaders(handle, headers);
  }
}

// The copy inherits the source's saved headers but none of its ids.
void kvn_curl_copy_handle(INTERNAL_FUNCTION_PARAMETERS) {
  KVN_ORIGINAL(kvn_curl_copy_handle);
  zval *handle = Arg(execute_data, 1);
  if (!IsObjectOf(handle, g_curl_class) || !IsObjectOf(return_value, g_curl_class)) return;
  // The copy's number may have served a handle of its own before.
  ForgetHandle(return_value);
  zval *headers = zend_hash_index_find(T().headers, Handle(handle));
  if (headers != nullptr) SaveHeaders(return_value, headers);
}

// Order matters: the header is set before the real exec sends the request, and info is read after
// it so sizes and URL are final; the profiling bit is read again after the call.
void kvn_curl_exec(INTERNAL_FUNCTION_PARAMETERS) {
  zval *handle = Arg(execute_data, 1);
  const bool curl = IsObjectOf(handle, g_curl_class);
  if (curl && PropagationOn(false)) kvn_curl_add_header(handle);
  KVN_ORIGINAL(kvn_curl_exec);
  if (curl && (KORVANE_G(state) & KVN_STATE_PROFILING)) kvn_curl_record_info(handle);
}

// Drops multi entries left under a reused handle number.
void kvn_curl_multi_init(INTERNAL_FUNCTION_PARAMETERS) {
  KVN_ORIGINAL(kvn_curl_multi_init);
  if (IsObjectOf(return_value, g_curl_multi_class)) ForgetMulti(return_value);
}

void kvn_curl_multi_close(INTERNAL_FUNCTION_PARAMETERS) {
  KVN_ORIGINAL(kvn_curl_multi_close);
  zval *multi = Arg(execute_data, 1);
  if (IsObjectOf(multi, g_curl_multi_class)) ForgetMulti(multi);
}

// Only a successful add (return value 0) is recorded; the handle gains a reference so it stays
// alive while listed.
void kvn_curl_multi_add_handle(INTERNAL_FUNCTION_PARAMETERS) {
  KVN_ORIGINAL(kvn_curl_multi_add_handle);
  zval *multi = Arg(execute_data, 1);
  zval *handle = Arg(execute_data, 2);
  if (Z_TYPE_P(return_value) != IS_LONG || Z_LVAL_P(return_value) != 0 ||
      !IsObjectOf(multi, g_curl_multi_class) || !IsObjectOf(handle, g_curl_class)) {
    return;
  }
  zval *entry = zend_hash_index_find(T().multis, Handle(multi));
  if (entry == nullptr) {
    zval fresh;
    array_init(&fresh);
    entry = zend_hash_index_update(T().multis, Handle(multi), &fresh);
  }
  Z_TRY_ADDREF_P(handle);
  zend_hash_index_update(Z_ARRVAL_P(entry), Handle(handle), handle);
}

// Only a successful removal drops the handle, which also releases the list's reference to it.
void kvn_curl_multi_remove_handle(INTERNAL_FUNCTION_PARAMETERS) {
  KVN_ORIGINAL(kvn_curl_multi_remove_handle);
  zval *multi = Arg(execute_data, 1);
  zval *handle = Arg(execute_data, 2);
  if (Z_TYPE_P(return_value) != IS_LONG || Z_LVAL_P(return_value) != 0 ||
      !IsObjectOf(multi, g_curl_multi_class) || !IsObjectOf(handle, g_curl_class)) {
    return;
  }
  zval *entry = zend_hash_index_find(T().multis, Handle(multi));
  if (entry != nullptr) zend_hash_index_del(Z_ARRVAL_P(entry), Handle(handle));
}

// The marker is stored before the headers are added, so later exec polls skip this block; a handle
// added to the multi after that first propagating exec gets no header.
void kvn_curl_multi_exec(INTERNAL_FUNCTION_PARAMETERS) {
  zval *multi = Arg(execute_data, 1);
  if (IsObjectOf(multi, g_curl_multi_class) && PropagationOn(false) &&
      !zend_hash_index_exists(T().injected_multis, Handle(multi))) {
    zval present;
    ZVAL_TRUE(&present);
    zend_hash_index_update(T().injected_multis, Handle(multi), &present);
    zval *entry = zend_hash_index_find(T().multis, Handle(multi));
    if (entry != nullptr) {
      zval *handle;
      ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(entry), handle) { kvn_curl_add_header(handle); }
      ZEND_HASH_FOREACH_END();
    }
  }
  KVN_ORIGINAL(kvn_curl_multi_exec);
}

// Each finished transfer of a multi is accounted when its message is read; a message without a
// curl handle is ignored.
void kvn_curl_multi_info_read(INTERNAL_FUNCTION_PARAMETERS) {
  KVN_ORIGINAL(kvn_curl_multi_info_read);
  if (!(KORVANE_G(state) & KVN_STATE_PROFILING) || Z_TYPE_P(return_value) != IS_ARRAY) return;
  zval *handle = zend_hash_str_find(Z_ARRVAL_P(return_value), ZEND_STRL("handle"));
  if (handle != nullptr && IsObjectOf(handle, g_curl_class)) kvn_curl_record_info(handle);
}

// ---- stream wrappers ----

void kvn_context_add_header(php_stream_context *context, const char *name, const zend_string *value,
                            const char *label, const zend_string *id) {
  // The line is built once and copied into the array that gets stored; the local reference is
  // released on every path.
  zend_string *line = zend_strpprintf(0, "%s: %s", name, ZSTR_VAL(value));
  // The "http" "header" option may be absent, a string or an array; another type adds nothing but
  // the frame is still renamed.
  zval *option = php_stream_context_get_option(context, "http", "header");
  zval next;
  ZVAL_UNDEF(&next);
  if (option != nullptr) ZVAL_DEREF(option);
  if (option == nullptr) {
    array_init(&next);
    add_next_index_str(&next, zend_string_copy(line));
  } else if (Z_TYPE_P(option) == IS_STRING) {
    // A string option becomes an array of its own text (trailing whitespace and zero bytes
    // stripped) plus the new line, unless it already contains "Name: " in any case, in which case
    // it is left as it is.
    std::string prefix = std::string(name) + ": ";
    if (!ContainsNoCase(View(Z_STR_P(option)), prefix)) {
      std::string_view own = View(Z_STR_P(option));
      while (!own.empty() && (own.back() == ' ' || own.back() == '\t' || own.back() == '\r' ||
                              own.back() == '\n' || own.back() == '\v' || own.back() == '\0')) {
        own.remove_suffix(1);
      }
      array_init(&next);
      add_next_index_stringl(&next, own.data(), own.size());
      add_next_index_str(&next, zend_string_copy(line));
    }
  } else if (Z_TYPE_P(option) == IS_ARRAY) {
    zval *element;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(option), element) {
      // For arrays the test is on the name alone, without ": "; a match returns early, so the
      // frame is not renamed either.
      if (Z_TYPE_P(element) == IS_STRING && ContainsNoCase(View(Z_STR_P(element)), name)) {
        KVN_LOG(kLogDebug, "Already found a '%s' header, skipping adding a new one", name);
        zend_string_release(line);
        return;
      }
    }
    ZEND_HASH_FOREACH_END();
    // The array is duplicated before the line is added, so the application's array itself is not
    // modified.
    ZVAL_ARR(&next, zend_array_dup(Z_ARRVAL_P(option)));
    add_next_index_str(&next, zend_string_copy(line));
  }
  zend_string_release(line);
  // next stays undef when a string option already held the header or the option had another type,
  // so the context is written only when a line was added.
  if (!Z_ISUNDEF(next)) {
    php_stream_context_set_option(context, "http", "header", &next);
    zval_ptr_dtor(&next);
  }
  // A frame already flagged as having a query gets "&", else "?", then the label and id, e.g.
  // "fopen" becomes "fopen?span_id=<id>".
  if (KORVANE_G(profiling_flags) & KVN_FLAG_FN_ARGS) {
    kvn_frame *f = CurrentFrameOf("file_get_contents");
    if (f == nullptr) f = CurrentFrameOf("fopen");
    if (f != nullptr) {
      std::string renamed(f->name, f->length);
      renamed += (f->flags & KVN_FRAME_HAS_QUERY) ? "&" : "?";
      renamed += label;
      renamed += View(id);
      RenameFrame(f, renamed);
    }
  }
}

// Does nothing when nothing was saved; otherwise it releases the options given to the call, puts
// the application's back and empties saved, so a second restore does nothing.
void RestoreOptions(php_stream_context *context, zval *saved) {
  if (Z_ISUNDEF_P(saved)) return;
  zval_ptr_dtor(&context->options);
  ZVAL_COPY_VALUE(&context->options, saved);
  ZVAL_UNDEF(saved);
}

// Calls the replaced handler; a bailout out of it still puts the options back.
__attribute__((noinline)) void CallRestoring(zif_handler self, php_stream_context *context,
                                             zval *saved, zend_execute_data *execute_data,
                                             zval *return_value) {
  // A bailout during the real call still puts the application's options back before continuing
  // upward.
  zend_try { KVN_ORIGINAL(self); }
  zend_catch {
    RestoreOptions(context, saved);
    zend_bailout();
  }
  zend_end_try();
}

bool IsHttpUrl(const zval *file) {
  return Z_TYPE_P(file) == IS_STRING && (strncasecmp(Z_STRVAL_P(file), "http://", 7) == 0 ||
                                         strncasecmp(Z_STRVAL_P(file), "https://", 8) == 0);
}

void kvn_http_stream_call(zif_handler self, zval *context_arg, zval *file,
                          INTERNAL_FUNCTION_PARAMETERS) {
  if (file == nullptr || !IsHttpUrl(file)) {
    KVN_ORIGINAL(self);
    return;
  }
  php_stream_context *context = nullptr;
  // A missing or null context argument means the default context; a stream-context resource is
  // used directly; anything else leaves context null.
  if (context_arg == nullptr || Z_TYPE_P(context_arg) == IS_NULL) {
    context = static_cast<php_stream_context *>(php_stream_context_from_zval(nullptr, 0));
  } else if (Z_TYPE_P(context_arg) == IS_RESOURCE &&
             Z_RES_TYPE_P(context_arg) == php_le_stream_context()) {
    context = static_cast<php_stream_context *>(Z_RES_VAL_P(context_arg));
  }
  if (context == nullptr) {  // the function reports the argument itself
    KVN_ORIGINAL(self);
    return;
  }
  // The call sees a copy of the options; the application's come back afterwards.
  zval saved;
  ZVAL_UNDEF(&saved);
  // An array of options is swapped: the original goes into saved and the context gets a duplicate
  // to change; with no array there, saved stays undef and nothing is put back afterwards.
  if (Z_TYPE(context->options) == IS_ARRAY) {
    ZVAL_COPY_VALUE(&saved, &context->options);
    ZVAL_ARR(&context->options, zend_array_dup(Z_ARRVAL(saved)));
  }
  ForwardedHeader header;
  // When nothing can be forwarded the call still runs, with the duplicated options.
  if (MakeForwardedHeader(&header)) {
    kvn_context_add_header(context, header.name, header.value, header.label, header.id);
    ReleaseForwardedHeader(&header);
  }
  CallRestoring(self, context, &saved, execute_data, return_value);
  // Normal return path; after a bailout CallRestoring has already restored and saved is undef.
  RestoreOptions(context, &saved);
}

// file_get_contents takes the file name as argument 1 and the context as argument 3.
void kvn_file_get_contents(INTERNAL_FUNCTION_PARAMETERS) {
  if (!PropagationOn(true)) {
    KVN_ORIGINAL(kvn_file_get_contents);
    return;
  }
  kvn_http_stream_call(kvn_file_get_contents, Arg(execute_data, 3), Arg(execute_data, 1),
                       execute_data, return_value);
}

// fopen takes the file name as argument 1 and the context as argument 4.
void kvn_fopen(INTERNAL_FUNCTION_PARAMETERS) {
  if (!PropagationOn(true)) {
    KVN_ORIGINAL(kvn_fopen);
    return;
  }
  kvn_http_stream_call(kvn_fopen, Arg(execute_data, 4), Arg(execute_data, 1), execute_data,
                       return_value);
}

// ---- pcntl_exec ----

void kvn_pcntl_exec(INTERNAL_FUNCTION_PARAMETERS) {
  // The wrapper acts only while profiling, with a main probe and 1 to 3 arguments; otherwise the
  // real function runs untouched.
  kvn_probe *probe = KORVANE_G(main_probe);
  const uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
  // Wrong argument counts are reported by the function itself.
  if (!(KORVANE_G(state) & KVN_STATE_PROFILING) || probe == nullptr || argc < 1 || argc > 3) {
    KVN_ORIGINAL(kvn_pcntl_exec);
    return;
  }
  // An enabled probe is disabled before the call, because a successful pcntl_exec replaces the
  // process image.
  if (probe->flags & KVN_PROBE_ENABLED) {
    KVN_LOG(kLogWarning,
            "pcntl_exec() called: profiling might stop abruptly as the PHP process is going to be "
            "replaced");
    kvn_probe_disable(probe, false);
    zend_string *query = probe->session->query_text;
    // Outside web mode the query reaches the new program through KORVANE_QUERY: in this process's
    // environment when no env array was given, else added to the passed array unless that key is
    // already present.
    if (!kvn_probe_g.web && query != nullptr) {
      if (argc < 3) {
        setenv("KORVANE_QUERY", ZSTR_VAL(query), 1);
      } else {
        zval *env = ZEND_CALL_ARG(execute_data, 3);
        ZVAL_DEREF(env);
        if (Z_TYPE_P(env) == IS_ARRAY &&
            !zend_hash_str_exists(Z_ARRVAL_P(env), ZEND_STRL("KORVANE_QUERY"))) {
          // SEPARATE_ARRAY gives the argument its own array first, so an array shared with the
          // caller's variables is not changed.
          SEPARATE_ARRAY(env);
          add_assoc_str(env, "KORVANE_QUERY", zend_string_copy(query));
        }
      }
    }
  }
  KVN_ORIGINAL(kvn_pcntl_exec);
}

// Replaces the named function in the compiler's function table through the overwrite registry, in
// executing mode.
void Replace(const char *name, zif_handler handler) {
  kvn_add_zend_overwrite(CG(function_table), name, strlen(name), handler, KVN_OVERWRITE_EXECUTING);
}

}  // namespace

void kvn_curl_enable() {
  // Nothing is replaced when curl is not loaded, curl_setopt is absent or CURLOPT_HTTPHEADER is
  // not an integer constant.
  if (!zend_hash_str_exists(&module_registry, ZEND_STRL("curl"))) {
    KVN_LOG(kLogInfo, "curl extension is not loaded, Korvane cURL analyzer will be disabled");
    return;
  }
  if (!zend_hash_str_exists(CG(function_table), ZEND_STRL("curl_setopt"))) return;
  zval *constant = zend_get_constant_str(ZEND_STRL("CURLOPT_HTTPHEADER"));
  if (constant == nullptr || Z_TYPE_P(constant) != IS_LONG) return;
  g_curlopt_httpheader = Z_LVAL_P(constant);
  // Class-table keys are lowercase; a class not found leaves its pointer null and the matching
  // wrappers only run the real functions.
  g_curl_class = static_cast<zend_class_entry *>(
      zend_hash_str_find_ptr(CG(class_table), ZEND_STRL("curlhandle")));
  g_curl_multi_class = static_cast<zend_class_entry *>(
      zend_hash_str_find_ptr(CG(class_table), ZEND_STRL("curlmultihandle")));
  // Covers the calls that create, configure, run, read or close a handle or multi, so the tables
  // follow each handle number's life.
  Replace("curl_init", kvn_curl_init);
  Replace("curl_exec", kvn_curl_exec);
  Replace("curl_setopt", kvn_curl_setopt);
  Replace("curl_setopt_array", kvn_curl_setopt_array);
  Replace("curl_close", kvn_curl_close);
  Replace("curl_reset", kvn_curl_reset);
  Replace("curl_copy_handle", kvn_curl_copy_handle);
  Replace("curl_multi_info_read", kvn_curl_multi_info_read);
  Replace("curl_multi_add_handle", kvn_curl_multi_add_handle);
  Replace("curl_multi_remove_handle", kvn_curl_multi_remove_handle);
  Replace("curl_multi_exec", kvn_curl_multi_exec);
  Replace("curl_multi_close", kvn_curl_multi_close);
  Replace("curl_multi_init", kvn_curl_multi_init);
}

// pcntl_exec is replaced only when the pcntl extension is loaded.
void kvn_pcntl_enable() {
  if (zend_hash_str_exists(&module_registry, ZEND_STRL("pcntl")))
    Replace("pcntl_exec", kvn_pcntl_exec);
}

// Installed unconditionally; each call checks PropagationOn(true) before doing any work.
void kvn_install_file_handlers() {
  Replace("file_get_contents", kvn_file_get_contents);
  Replace("fopen", kvn_fopen);
}

// Skips tables never created; destroying one releases its ids, header arrays and handle
// references, and T() rebuilds all five on next use.
void kvn_destroy_globals_subprofile() {
  DestroyTable(&g_tables.subprofile_ids);
  DestroyTable(&g_tables.span_ids);
  DestroyTable(&g_tables.headers);
  DestroyTable(&g_tables.multis);
  DestroyTable(&g_tables.injected_multis);
}
