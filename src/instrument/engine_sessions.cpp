// Copyright korvane authors.
//
// Session serialisation measures. While a profile with the sessions flag runs, a
// measuring serializer stands in front of the session module's own and adds the
// cost of every encode and decode to two totals; `session_write_close` gets a
// "Session Serialization" frame. At request end the request's session is written
// early, while the profile still runs, so that the final write is measured too.

#include <type_traits>

#include "src/engine_log.h"
#include "src/engine_measure.h"
#include "src/engine_overwrite.h"
#include "src/instrument/instrument_internal.h"
#include "src/profiler/profiler.h"

extern "C" {
#include "ext/session/php_session.h"
}

namespace {

// The decode entry gives int on PHP 8.0 and zend_result later.
using DecodeResult = std::invoke_result_t<decltype(ps_serializer::decode), const char *, size_t>;

struct SessionState {
  zend_module_entry *module;  // the session module, when loaded
  bool installed;             // the measuring serializer is in place
  bool early_closed;          // the request's session was written early
  const ps_serializer *saved;
  zend_long saved_gc_probability;
};
SessionState g_session = {};
kvn_session_measures g_measures = {};

inline bool SessionsProfiling() {
  return (KORVANE_G(state) & KVN_STATE_PROFILING) &&
         (KORVANE_G(profiling_flags) & KVN_FLAG_SESSIONS);
}

uint32_t MeasureFlags() {
  return (KORVANE_G(profiling_flags) & KVN_FLAG_MEMORY)
             ? KVN_MEASURE_MEMORY | KVN_MEASURE_PEAK | KVN_MEASURE_CLOCK
             : KVN_MEASURE_CLOCK;
}

zend_string *kvn_session_encode() {
  const ps_serializer *saved = g_session.saved;
  if (saved == nullptr) return nullptr;
  kvn_measure start, end;
  kvn_measure_start(&start, MeasureFlags());
  zend_string *result = saved->encode();
  kvn_measure_stop(&end, &start);
  kvn_measure_add_measures(&g_measures.encode, start);
  return result;
}

DecodeResult kvn_session_decode(const char *text, size_t length) {
  const ps_serializer *saved = g_session.saved;
  if (saved == nullptr) return FAILURE;
  kvn_measure start, end;
  kvn_measure_start(&start, MeasureFlags());
  DecodeResult result = saved->decode(text, length);
  kvn_measure_stop(&end, &start);
  kvn_measure_add_measures(&g_measures.decode, start);
  return result;
}

// The session module's record layout: name, encode, decode. The name is what the
// session module reports; the profile reports the configured serializer's name.
const ps_serializer kMeasuringSerializer = {"php", kvn_session_encode, kvn_session_decode};

void kvn_session_write_close(INTERNAL_FUNCTION_PARAMETERS) {
  if (!SessionsProfiling()) {
    kvn_overwrite_call_original_handler(kvn_session_write_close, execute_data, return_value);
    return;
  }
  const kvn_call_info info = kvn_function_create_dup("Session Serialization", 0);
  begin_profiling(info);
  kvn_overwrite_call_original_handler(kvn_session_write_close, execute_data, return_value);
  end_profiling(info);
  g_measures.written = true;
}

}  // namespace

void kvn_sessions_enable() {
  g_session.module = static_cast<zend_module_entry *>(
      zend_hash_str_find_ptr(&module_registry, "session", sizeof("session") - 1));
  if (g_session.module == nullptr) {
    KVN_LOG(korvane::ext::kLogInfo,
            "session extension is not loaded, Korvane sessions analyzer will be disabled");
    return;
  }
  kvn_add_zend_overwrite(CG(function_table), "session_write_close",
                         sizeof("session_write_close") - 1, kvn_session_write_close,
                         KVN_OVERWRITE_EXECUTING);
}

void kvn_sessions_profile_start() { g_measures = kvn_session_measures{}; }

void kvn_install_session_serializer() {
  if (!(KORVANE_G(profiling_flags) & KVN_FLAG_SESSIONS) || g_session.module == nullptr ||
      g_session.installed) {
    return;
  }
  const ps_serializer *current = PS(serializer);
  if (current == nullptr) {
    KVN_LOG(korvane::ext::kLogWarning,
            "Invalid PHP session serializer, Korvane session analyzer is disabled");
    return;
  }
  g_session.saved = current;
  g_measures.serializer_name = current->name;
  // No session garbage collection inside a profiled request.
  g_session.saved_gc_probability = PS(gc_probability);
  PS(gc_probability) = 0;
  PS(serializer) = &kMeasuringSerializer;
  g_session.installed = true;
}

void kvn_sessions_restore() {
  if (!g_session.installed) return;
  // A serializer the script chose in the meantime stays.
  if (PS(serializer) == &kMeasuringSerializer) PS(serializer) = g_session.saved;
  PS(gc_probability) = g_session.saved_gc_probability;
  g_session.saved = nullptr;
  g_session.installed = false;
}

void kvn_sessions_request_init() { g_session.early_closed = false; }

void kvn_sessions_request_end() {
  if (g_session.early_closed || !g_session.installed || !SessionsProfiling() ||
      PS(session_status) != php_session_active ||
      g_session.module->request_shutdown_func == nullptr) {
    return;
  }
  // The session module's own request end writes and closes the session; the
  // profile is marked as not running meanwhile, so that the module's calls stay
  // out of the call graph while the serializer still measures.
  KORVANE_G(state) &= ~KVN_STATE_PROFILING;
  g_session.module->request_shutdown_func(g_session.module->type, g_session.module->module_number);
  KORVANE_G(state) |= KVN_STATE_PROFILING;
  g_session.early_closed = true;
}

const kvn_session_measures *kvn_sessions_measures() { return &g_measures; }
