// Copyright korvane authors.
//
// Tracing in the engine: the gate, the draws, the lock, the FastCGI finish
// time, the trace message and its reply, and the request's tracing start and end.

#include <cstring>
#include <string>
#include <string_view>

extern "C" {
#include "SAPI.h"
#include "main/snprintf.h"
}

#include "src/engine_log.h"
#include "src/engine_measure.h"
#include "src/engine_overwrite.h"
#include "src/engine_profile.h"
#include "src/engine_support.h"
#include "src/probe/wire.h"
#include "src/profiler/engine_profiler.h"
#include "src/timespan.h"
#include "src/trace/message.h"
#include "src/trace/trace.h"

using korvane::ext::kLogDebug;
using korvane::ext::kLogError;
using korvane::ext::kLogInfo;
using korvane::ext::kLogWarning;

kvn_apm_state kvn_apm_g;
kvn_trace_config kvn_apm_config;

void (*kvn_apm_metrics_init_hook)() = nullptr;
uint64_t (*kvn_apm_output_bytes_hook)() = nullptr;
void (*kvn_apm_metrics_lines_hook)(smart_str *buffer) = nullptr;
int (*kvn_apm_key_page_hook)(const char *type, zend_string *value) = nullptr;
void (*kvn_apm_browser_probe_hook)() = nullptr;

namespace {

// The engine version and extension version the trace names.
constexpr char kTraceExtensionVersion[] = "1.54.0";

void ReleaseText(zend_string **text) {
  if (*text != nullptr) zend_string_release(*text);
  *text = nullptr;
}

std::string_view View(const zend_string *s) {
  return s != nullptr ? std::string_view(ZSTR_VAL(s), ZSTR_LEN(s)) : std::string_view();
}

bool IsCli() { return sapi_module.name != nullptr && strcmp(sapi_module.name, "cli") == 0; }

// $_SERVER as the script sees it. *missing tells an absent $_SERVER from one
// that is not an array.
HashTable *ScriptServerVars(bool *missing) {
  zend_is_auto_global_str(ZEND_STRL("_SERVER"));
  zval *server = zend_hash_str_find(&EG(symbol_table), ZEND_STRL("_SERVER"));
  *missing = server == nullptr;
  if (server == nullptr) return nullptr;
  ZVAL_DEREF(server);
  return Z_TYPE_P(server) == IS_ARRAY ? Z_ARRVAL_P(server) : nullptr;
}

zval *Find(HashTable *table, const char *key) {
  zval *value = zend_hash_str_find(table, key, strlen(key));
  if (value != nullptr) ZVAL_DEREF(value);
  return value;
}

zend_string *ComputeUri(HashTable *server) {
  zval *value = Find(server, "HTTP_X_ORIGINAL_URI");
  if (value == nullptr) value = Find(server, "HTTP_X_REWRITE_URI");
  if (value != nullptr) return zval_get_string(value);
  zval *iis = Find(server, "IIS_WasUrlRewritten");
  zval *unencoded = Find(server, "UNENCODED_URL");
  const bool iis_rewritten =
      iis != nullptr && unencoded != nullptr && zend_is_true(iis) && zend_is_true(unencoded);
  if (!iis_rewritten) {
    zval *request_uri = Find(server, "REQUEST_URI");
    if (request_uri != nullptr && Z_TYPE_P(request_uri) == IS_STRING) {
      std::string_view uri = korvane::ext::UriFromRequestUri(View(Z_STR_P(request_uri)));
      return zend_string_init(uri.data(), uri.size(), 0);
    }
  }
  zval *path_info = Find(server, "ORIG_PATH_INFO");
  zval *query = Find(server, "QUERY_STRING");
  if (path_info != nullptr && query != nullptr && Z_TYPE_P(path_info) == IS_STRING &&
      Z_TYPE_P(query) == IS_STRING && zend_is_true(query)) {
    return zend_strpprintf(0, "%s?%s", Z_STRVAL_P(path_info), Z_STRVAL_P(query));
  }
  return ZSTR_EMPTY_ALLOC();
}

int64_t Draw() {
  zend_long r = 0;
  php_random_int_silent(1, korvane::ext::kSampleDrawMax, &r);
  return r;
}

uint64_t NowMicros() {
  kvn_measure m{};
  kvn_measure_start(&m, KVN_MEASURE_TIMEOFDAY);
  return m.wall;
}

// One "key: value" line of the trace message; the value keeps to its line.
void Line(std::string *out, std::string_view key, std::string_view value) {
  const size_t start = out->size();
  out->append(key);
  out->append(": ");
  korvane::ext::AppendLineValue(value, out);
  // As every line the stream writes: at most 4095 bytes and its line feed.
  if (out->size() - start > KVN_LINE_SIZE - 2) {
    out->resize(start + KVN_LINE_SIZE - 2);
    KVN_LOG(kLogWarning, "Data truncation while writing to socket");
  }
  out->push_back('\n');
}

void Line(std::string *out, std::string_view key, const zend_string *value) {
  Line(out, key, View(value));
}

// The engine's formatter: its "%F" writes a full stop whatever locale the
// script set, where the C library's would write a decimal comma.
void LineF(std::string *out, const char *format, ...) ZEND_ATTRIBUTE_FORMAT(printf, 2, 3);
void LineF(std::string *out, const char *format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  const int n = ap_php_vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0)
    out->append(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n)
                                                               : sizeof buffer - 1);
  out->push_back('\n');
}

const char *FrameworkName(int state) {
  switch (state) {
    case KVN_CONTROLLER_SYMFONY:
      return "symfony";
    case KVN_CONTROLLER_LARAVEL:
      return "laravel";
    case KVN_CONTROLLER_ZEND_EXPRESSIVE:
      return "zend-expressive";
    case KVN_CONTROLLER_MAGENTO1:
      return "magento1";
    case KVN_CONTROLLER_MAGENTO2:
      return "magento2";
    case KVN_CONTROLLER_PRESTASHOP:
      return "prestashop16";
    case KVN_CONTROLLER_DRUPAL:
      return "drupal";
    default:
      return nullptr;
  }
}

// The agent's reply, line by line from the APM stream.
class StreamReply : public korvane::ext::TraceReplySource {
 public:
  bool Next(std::string_view *line) override {
    size_t length = 0;
    if (kvn_stream_read(&kvn_apm_g.stream, buffer_, sizeof buffer_, &length) != 0) return false;
    *line = std::string_view(buffer_, length);
    return true;
  }
  void Log(int level, const char *message) override { KVN_LOG(level, "%s", message); }
  void Lock(const char *reason) override { kvn_apm_lock(reason); }

 private:
  char buffer_[KVN_LINE_SIZE];
};

void ReadAgentResponse() {
  const int saved = EG(error_reporting);
  EG(error_reporting) = 0;
  StreamReply reply;
  korvane::ext::ReadTraceReply(&reply, &kvn_apm_config);
  EG(error_reporting) = saved;
}

// The trace message of the current request, up to the extended sample's lines.
std::string BuildMessage(const kvn_measure &now) {
  std::string out;
  out.reserve(1024);
  out.append("file-format: KorvaneApm\ncapabilities: trace, profile\n");
  Line(&out, "trace-id", kvn_apm_g.trace_id);
  Line(&out, "controller-name", KORVANE_G(controller_name));
  bool missing = false;
  HashTable *server = ScriptServerVars(&missing);
  zend_string *script = nullptr;
  zend_string *host = nullptr;
  if (server == nullptr) {
    KVN_LOG(kLogInfo, missing ? "APM: Cannot find $_SERVER, it may have been unset"
                              : "APM: $_SERVER is not an array");
  } else {
    zval *value = Find(server, "SCRIPT_NAME");
    if (value != nullptr) script = zval_get_string(value);
    value = Find(server, "HTTP_HOST");
    if (value != nullptr) host = zval_get_string(value);
  }
  Line(&out, "file", script);
  Line(&out, "http-host", host);
  if (script != nullptr) zend_string_release(script);
  if (host != nullptr) zend_string_release(host);
  if (kvn_apm_g.parent_trace_id != nullptr)
    Line(&out, "parent-trace-id", kvn_apm_g.parent_trace_id);
  if (kvn_apm_g.parent_span_id != nullptr) Line(&out, "parent-span-id", kvn_apm_g.parent_span_id);
  zend_string *id = KORVANE_G(env_id);
  zend_string *token = KORVANE_G(env_token);
  if (id != nullptr && token != nullptr && ZSTR_LEN(id) > 0 && ZSTR_LEN(token) > 0) {
    std::string auth(View(id));
    auth.push_back(':');
    auth.append(View(token));
    Line(&out, "korvane-auth", auth);
  }
  if (kvn_apm_g.request_uri != nullptr && ZSTR_LEN(kvn_apm_g.request_uri) > 0) {
    Line(&out, "uri", kvn_apm_g.request_uri);
  }
  if (const char *framework = FrameworkName(KORVANE_G(controller_state)))
    Line(&out, "framework", framework);
  Line(&out, "config-version", kvn_apm_config.version);
  const char *method = SG(request_info).request_method;
  Line(&out, "method", method != nullptr ? method : "");
  LineF(&out, "response-code: %d", SG(sapi_headers).http_response_code);
  LineF(&out, "sample-rate: %.6F", kvn_apm_config.sample_rate);
  LineF(&out, "timestamp: %F", static_cast<double>(kvn_apm_g.request_start) / 1000000.0);
  out.append("os: Linux\n");
  LineF(&out, "mu: %zd", static_cast<ssize_t>(now.memory));
  LineF(&out, "pmu: %zd", static_cast<ssize_t>(now.peak));
  out.append("language: php\n");
  Line(&out, "runtime",
       std::string("PHP " PHP_VERSION " (") + (sapi_module.name ? sapi_module.name : "") + ")");
  Line(&out, "host", KORVANE_G(hostname) != nullptr ? KORVANE_G(hostname) : "");
  Line(&out, "version", kTraceExtensionVersion);
  LineF(&out, "wt: %llu",
        static_cast<unsigned long long>(
            now.wall > kvn_apm_g.request_start ? now.wall - kvn_apm_g.request_start : 0));
  LineF(
      &out, "stdout: %zu",
      static_cast<size_t>(kvn_apm_output_bytes_hook != nullptr ? kvn_apm_output_bytes_hook() : 0));
  if (kvn_apm_g.finish_request_time != 0) {
    const uint64_t start = kvn_apm_g.request_start;
    const uint64_t at = kvn_apm_g.finish_request_time;
    LineF(&out, "php-fastcgi_finish_request: %llu",
          static_cast<unsigned long long>(at > start ? at - start : 0));
  }
  if (kvn_apm_g.tags != nullptr && zend_hash_num_elements(kvn_apm_g.tags) > 0) {
    smart_str tags = {};
    kvn_url_encode(kvn_apm_g.tags, &tags);
    if (tags.s != nullptr) {
      Line(&out, "tags", tags.s);
      smart_str_free(&tags);
    }
  }
  return out;
}

void ExtendedLines(std::string *out) {
  out->append("timespan-threshold-global: 200\ntimespan-threshold-per-rule: 100\n");
  const uint32_t dropped =
      KORVANE_G(timespans) != nullptr ? KORVANE_G(timespans)->dropped_count() : 0;
  if (dropped > 0) LineF(out, "timespan-dropped: %d", static_cast<int>(dropped));
  char rate[32];
  ap_php_snprintf(rate, sizeof rate, "%.6F", kvn_apm_config.extended_sample_rate);
  rate[8] = '\0';
  out->append("extended-sample-rate: ").append(rate).push_back('\n');
  out->append("cost-dimensions: wt cpu mu pmu nw_in nw_out gc_ct gc_num_obj gc_wt gc_mu gc_pmu\n");
  if (kvn_apm_metrics_lines_hook != nullptr) {
    smart_str metrics = {};
    kvn_apm_metrics_lines_hook(&metrics);
    if (metrics.s != nullptr) {
      // Metric lines carry no request data of their own: each collector escapes its names.
      out->append(ZSTR_VAL(metrics.s), ZSTR_LEN(metrics.s));
      smart_str_free(&metrics);
    }
  }
}

ZEND_NAMED_FUNCTION(kvn_apm_fastcgi_finish_request) {
  if (kvn_apm_is_tracing() && kvn_apm_g.finish_request_time == 0)
    kvn_apm_g.finish_request_time = NowMicros();
  kvn_overwrite_call_original_handler(kvn_apm_fastcgi_finish_request, execute_data, return_value);
}

// Starts the profiler for an extended sample: timespans and function arguments
// of the tracing configuration, never sent as a profile.
void StartExtendedSample() {
  if (kvn_probe_create_main_instance_context() != 0) return;
  kvn_probe *probe = KORVANE_G(main_probe);
  const uint32_t flags = KVN_FLAG_FN_ARGS | KVN_FLAG_TIMESPANS | KVN_FLAG_THRESHOLD;
  probe->session->query->profiling_flags = flags;
  probe->session->query->timespan_threshold = kvn_apm_config.timespan_time_threshold;
  if (kvn_probe_enable(probe) != 0) return;
  if (kvn_apm_config.timespan_time_threshold == 0) KORVANE_G(state) |= KVN_STATE_LIGHT;
  korvane::ext::TimespanSelection *timespans = nullptr;
  if (kvn_apm_config.timespans.count > 0) {
    timespans = new korvane::ext::TimespanSelection();
    for (uint32_t i = 0; i < kvn_apm_config.timespans.count; i++) {
      const kvn_timespan_selector &selector = kvn_apm_config.timespans.items[i];
      if (selector.kind == KVN_TIMESPAN_SELECTOR_EXACT) {
        timespans->AddExact(selector.name);
      } else {
        timespans->AddPrefix(selector.name);
      }
    }
  }
  for (uint32_t i = 0; i < kvn_apm_config.fn_args.count; i++) {
    kvn_parse_fn_args(probe->session, kvn_apm_config.fn_args.items[i].text);
  }
  kvn_probe_g.pid = getpid();
  if (kvn_start(flags, timespans, kvn_apm_config.timespan_time_threshold) == 0) {
    probe->flags |= KVN_PROBE_ENABLED_AT_START;
  }
}

}  // namespace

void kvn_apm_lock(const char *reason) {
  KVN_LOG(kLogError, "APM: Locking APM for %ld seconds for reason: %s",
          static_cast<long>(KORVANE_G(apm_lock_duration)), reason);
  KORVANE_G(state) |= KVN_STATE_TRACING_LOCKED;
  const int64_t duration = KORVANE_G(apm_lock_duration) > 0 ? KORVANE_G(apm_lock_duration) : 0;
  kvn_apm_g.lock_until = kvn_apm_g.request_start + static_cast<uint64_t>(duration) * 1000000u;
}

int kvn_apm_auto_start() {
  if (IsCli()) {
    KVN_LOG(kLogDebug, "APM: disabling for CLI");
    return -1;
  }
  if (kvn_probe_has_autotrigger()) {
    KVN_LOG(kLogDebug, "APM: disabling because probe will trigger");
    return -1;
  }
  if (!KORVANE_G(apm_enabled)) return -1;
  if (KORVANE_G(state) & KVN_STATE_TRACING_LOCKED) {
    if (kvn_apm_g.request_start < kvn_apm_g.lock_until) {
      KVN_LOG(kLogDebug, "APM: Won't start, APM is locked");
      return -1;
    }
    kvn_apm_g.lock_until = 0;
    KORVANE_G(state) &= ~KVN_STATE_TRACING_LOCKED;
    KVN_LOG(kLogInfo, "Unlocking the APM.");
  }
  bool missing = false;
  HashTable *server = ScriptServerVars(&missing);
  zend_string *uri;
  if (server == nullptr) {
    if (missing) {
      KVN_LOG(kLogInfo,
              "APM: Cannot find $_SERVER, it may have been unset, check PHP's variable_order");
    } else {
      KVN_LOG(kLogInfo, "APM: $_SERVER is not an array");
    }
    uri = ZSTR_EMPTY_ALLOC();
  } else {
    uri = ComputeUri(server);
  }
  ReleaseText(&kvn_apm_g.request_uri);
  kvn_apm_g.request_uri = uri;
  if (ZSTR_LEN(uri) == 0) {
    KVN_LOG(kLogWarning, "APM: Cannot start, current URI cannot be computed");
    return -1;
  }
  return 0;
}

int kvn_apm_check_tracing_should_start() {
  return korvane::ext::SampleSelects(kvn_apm_config.sample_rate, Draw()) ? 0 : -1;
}

void kvn_apm_start_tracing() {
  KORVANE_G(state) |= KVN_STATE_TRACING_STARTED;
  // Controller detection lives in the executor hooks, which an idle request runs without.
  kvn_profiler_attach(false);
  ReleaseText(&kvn_apm_g.trace_id);
  kvn_apm_g.trace_id = kvn_generate_id();
}

void kvn_apm_disable_tracing() {
  ReleaseText(&kvn_apm_g.trace_id);
  ReleaseText(&kvn_apm_g.parent_trace_id);
  ReleaseText(&kvn_apm_g.parent_span_id);
  KORVANE_G(state) &= ~KVN_STATE_TRACING_STARTED;
}

bool kvn_apm_open_stream() {
  if (kvn_apm_g.stream.stream != nullptr) return true;
  if (KORVANE_G(agent_socket) == nullptr) return false;
  kvn_apm_g.stream.address = zend_string_copy(KORVANE_G(agent_socket));
  if (kvn_stream_setup(&kvn_apm_g.stream) == 0) {
    ReleaseText(&kvn_apm_g.stream.address);
    kvn_apm_g.stream.address_text = nullptr;
    return false;
  }
  return true;
}

void kvn_apm_stop_tracing() {
  if (!kvn_apm_open_stream()) {
    KVN_LOG(kLogWarning, "APM: could not send data to agent socket");
  } else {
    const int saved = EG(error_reporting);
    EG(error_reporting) = 0;
    kvn_measure now{};
    kvn_measure_start(&now, KVN_MEASURE_MEMORY | KVN_MEASURE_PEAK | KVN_MEASURE_TIMEOFDAY);
    std::string message = BuildMessage(now);
    if (kvn_apm_is_extended_sample()) ExtendedLines(&message);
    message.push_back('\n');
    if (kvn_stream_write(&kvn_apm_g.stream, message.data(), message.size()) == 0)
      ReadAgentResponse();
    EG(error_reporting) = saved;
  }
  kvn_stream_destroy(&kvn_apm_g.stream);
  kvn_apm_disable_tracing();
}

void kvn_apm_extract_context_from_carrier() {
  bool missing = false;
  HashTable *server = ScriptServerVars(&missing);
  if (server == nullptr) return;
  zval *carrier = Find(server, "HTTP_X_KORVANE_TRACE");
  if (carrier == nullptr) return;
  if (Z_TYPE_P(carrier) != IS_STRING) {
    KVN_LOG(kLogInfo, "APM: Carrier's baggage is not a string");
    return;
  }
  auto pairs = korvane::ext::ParseFormQuery(View(Z_STR_P(carrier)));
  auto take = [&](const char *key, zend_string **target) {
    auto it = pairs.find(key);
    if (it == pairs.end()) return;
    // Only plain ids pass: the value goes into the trace and onward to other services.
    if (!korvane::ext::ValidTraceId(it->second)) return;
    ReleaseText(target);
    *target = zend_string_init(it->second.data(), it->second.size(), 0);
  };
  take("trace_id", &kvn_apm_g.parent_trace_id);
  take("span_id", &kvn_apm_g.parent_span_id);
}

void kvn_apm_set_tag(zend_string *key, zval *value) {
  if (kvn_apm_g.tags == nullptr) {
    ALLOC_HASHTABLE(kvn_apm_g.tags);
    zend_hash_init(kvn_apm_g.tags, 8, nullptr, ZVAL_PTR_DTOR, 0);
  }
  zval copy;
  ZVAL_COPY(&copy, value);
  zend_hash_update(kvn_apm_g.tags, key, &copy);
}

void kvn_apm_fcgi_enable() {
  kvn_add_zend_overwrite(CG(function_table), ZEND_STRL("fastcgi_finish_request"),
                         kvn_apm_fastcgi_finish_request, KVN_OVERWRITE_EXECUTING);
}

void kvn_apm_minit() {
  kvn_apm_g = kvn_apm_state{};
  if (!KORVANE_G(apm_enabled)) KVN_LOG(kLogDebug, "APM: disabled");
  kvn_trace_config_init(&kvn_apm_config);
  kvn_stream_failure_hook = kvn_apm_lock;
}

void kvn_apm_mshutdown() {
  kvn_stream_failure_hook = nullptr;
  kvn_trace_config_free(&kvn_apm_config);
}

void kvn_apm_request_start() {
  // The previous request's sample ended with it, whatever became of its probe.
  KORVANE_G(state) &= ~(KVN_STATE_EXTENDED_SAMPLE | KVN_STATE_LIGHT);
  kvn_apm_g.request_start = KORVANE_G(request_start).wall;
  if (kvn_apm_auto_start() == 0) {
    int key_page =
        kvn_apm_key_page_hook != nullptr ? kvn_apm_key_page_hook("uri", kvn_apm_g.request_uri) : -1;
    if (key_page == 0) {
      KVN_LOG(kLogError,
              "The URI matches a key-page but an error occurred while retrieving the signature.");
      return;
    }
    if (key_page == 1) {
      KVN_LOG(kLogDebug, "The URI matches a key-page. Triggering a profile.");
      kvn_probe_request_start();
      return;
    }
    if (kvn_apm_check_tracing_should_start() == 0) {
      if (KORVANE_G(apm_browser_key) != nullptr && ZSTR_LEN(KORVANE_G(apm_browser_key)) > 0) {
        if (kvn_apm_browser_probe_hook != nullptr) kvn_apm_browser_probe_hook();
      } else {
        KVN_LOG(kLogDebug, "APM: No browser key provided, JS auto-injection will be turned off");
      }
      kvn_apm_start_tracing();
      kvn_apm_extract_context_from_carrier();
      if (korvane::ext::SampleSelects(kvn_apm_config.extended_sample_rate, Draw())) {
        KORVANE_G(state) |= KVN_STATE_EXTENDED_SAMPLE;
      } else if (kvn_apm_metrics_init_hook != nullptr) {
        kvn_apm_metrics_init_hook();
      }
    }
  }
  if (kvn_probe_has_autotrigger()) {
    kvn_probe_request_start();
  } else if (kvn_apm_is_extended_sample()) {
    StartExtendedSample();
  }
}

void kvn_apm_request_end() {
  if (kvn_apm_is_tracing()) kvn_apm_stop_tracing();
  kvn_apm_g.finish_request_time = 0;
  ReleaseText(&kvn_apm_g.request_uri);
  ReleaseText(&kvn_probe_g.apm_profile_query);
  if (kvn_apm_g.tags != nullptr) {
    zend_hash_destroy(kvn_apm_g.tags);
    FREE_HASHTABLE(kvn_apm_g.tags);
    kvn_apm_g.tags = nullptr;
  }
}
