// Copyright korvane authors.
//
// The profile text the extension sends: the header built at enable, the late
// lines of a first sample, and the body (summary, one line per edge, labels), plus
// the module list the header carries.

#include <sys/time.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "src/engine_measure.h"
#include "src/engine_support.h"
#include "src/instrument/instrument.h"
#include "src/metrics/metrics.h"
#include "src/probe/probe.h"
#include "src/profiler/profiler.h"

namespace {

// Header values are single lines: CR and LF become blanks.
void AppendLineValue(smart_str *out, const char *text, size_t length) {
  // Only the bytes appended now are scanned, starting at the old length, so the LF ending each
  // earlier header line survives; with an empty buffer the scan starts at 0.
  size_t from = out->s != nullptr ? ZSTR_LEN(out->s) : 0;
  smart_str_appendl(out, text, length);
  char *p = ZSTR_VAL(out->s);
  for (size_t i = from; i < ZSTR_LEN(out->s); i++) {
    if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
  }
}

// Writes name, then the URL-encoded table or a single blank when the table is null, empty or
// encodes to nothing, then LF, so the line is always present: an empty cookie table gives
// "_COOKIE: " plus one blank and LF.
void AppendEncoded(smart_str *out, const char *name, HashTable *table) {
  smart_str_appends(out, name);
  // Encoded on its own: the encoder puts a separator before anything already there.
  smart_str encoded = {};
  if (table != nullptr && zend_hash_num_elements(table) > 0) kvn_url_encode(table, &encoded);
  if (encoded.s != nullptr && ZSTR_LEN(encoded.s) > 0) {
    smart_str_append(out, encoded.s);
  } else {
    smart_str_appendc(out, ' ');
  }
  smart_str_free(&encoded);
  smart_str_appendc(out, '\n');
}

// Adds "name=version&"; a null or empty version is written as a blank so every name keeps its
// pair, e.g. "x=v&" or "x= &". The caller trims the final "&".
void AppendListEntry(smart_str *list, const char *name, const char *version) {
  smart_str_appends(list, name);
  smart_str_appendc(list, '=');
  smart_str_appends(list, version != nullptr && *version ? version : " ");
  smart_str_appendc(list, '&');
}

void ListZendExtension(void *element, void *list) {
  auto *extension = static_cast<zend_extension *>(element);
  AppendListEntry(static_cast<smart_str *>(list), extension->name, extension->version);
}

// zend_is_auto_global_str makes the engine build $_SERVER when it is created on first use, so the
// symbol table lookup can find it; a missing or non-array entry yields null and the header gets an
// empty context line.
HashTable *ServerTable() {
  zend_is_auto_global_str(ZEND_STRL("_SERVER"));
  zval *server = zend_hash_str_find(&EG(symbol_table), ZEND_STRL("_SERVER"));
  if (server != nullptr && Z_TYPE_P(server) == IS_ARRAY) return Z_ARRVAL_P(server);
  return nullptr;
}

double NowSeconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

}  // namespace

// Freeing first lets a repeated call replace both strings instead of leaking them; free on null
// does nothing. Zend extensions are listed before the registered modules, giving "a=v&b=v" with no
// final "&".
void kvn_probe_extension_module_startup() {
  free(kvn_probe_g.php_version);
  free(kvn_probe_g.extension_list);
  kvn_probe_g.php_version = strdup(PHP_VERSION);
  smart_str list = {};
  zend_llist_apply_with_argument(&zend_extensions, ListZendExtension, &list);
  zend_module_entry *module;
  zval *entry;
  ZEND_HASH_FOREACH_VAL(&module_registry, entry) {
    module = static_cast<zend_module_entry *>(Z_PTR_P(entry));
    AppendListEntry(&list, module->name, module->version);
  }
  ZEND_HASH_FOREACH_END();
  // A non-empty list always ends with the "&" AppendListEntry adds; shortening the length drops
  // it, and smart_str_0 writes the terminator there. With no entries list.s stays null and an
  // empty string is stored.
  if (list.s != nullptr && ZSTR_LEN(list.s) > 0) ZSTR_LEN(list.s)--;  // the last "&"
  smart_str_0(&list);
  kvn_probe_g.extension_list = strdup(list.s != nullptr ? ZSTR_VAL(list.s) : "");
  smart_str_free(&list);
}

void kvn_write_profile_header(kvn_probe *probe, kvn_probe_session *session) {
  smart_str *out = &probe->buffers->header;
  // The header is rebuilt from scratch on each call, so a probe enabled again does not carry the
  // previous header's lines; the late header and metrics must be appended after this.
  smart_str_free(out);
  kvn_query *q = session->query;
  kvn_measure now{};
  kvn_measure_start(&now, KVN_MEASURE_MEMORY | KVN_MEASURE_PEAK | KVN_MEASURE_TIMEOFDAY);
  smart_str_appends(out, "file-format: KorvaneProbe\n");
  smart_str_appends(
      out, "Cost-Dimensions: wt cpu mu pmu nw_in nw_out gc_ct gc_num_obj gc_wt gc_mu gc_pmu\n");
  smart_str_append_printf(out, "request-mu: %zu\nrequest-pmu: %zu\n", zend_memory_usage(0),
                          kvn_memory_peak_usage());
  smart_str_append_printf(out, "request-start: %F\n", static_cast<double>(now.wall) / 1000000.0);
  smart_str_appends(out, "probed-os: Linux\n");
  // The environment id is written only when both id and token are non-empty; the token itself
  // never enters the header, and CR or LF in the id becomes a blank.
  if (session->probe_id != nullptr && session->probe_token != nullptr &&
      ZSTR_LEN(session->probe_id) > 0 && ZSTR_LEN(session->probe_token) > 0) {
    smart_str_appends(out, "probed-envid: ");
    AppendLineValue(out, ZSTR_VAL(session->probe_id), ZSTR_LEN(session->probe_id));
    smart_str_appendc(out, '\n');
  }
  smart_str_appends(out, "probed-language: php\n");
  smart_str_append_printf(out, "probed-runtime: PHP %s (%s)\n",
                          kvn_probe_g.php_version ? kvn_probe_g.php_version : PHP_VERSION,
                          sapi_module.name);
  smart_str_appends(out, "probe-version: 1.54.0\n");
  // Each feature is a 0 or 1 test of the query's profiling or request flags, except
  // timespan_threshold, which carries the query's number only while KVN_FLAG_THRESHOLD is set: a
  // threshold of 50 without that flag is written as 0.
  const uint64_t pf = q->profiling_flags;
  const uint32_t rf = q->request_flags;
  auto bit = [](uint64_t word, uint64_t flag) { return (word & flag) ? 1 : 0; };
  smart_str_append_printf(
      out,
      "probed-features: "
      "flag_cpu=%d&flag_memory=%d&flag_no_builtins=%d&flag_nw=%d&flag_fn_args=%d&flag_pdo=%d"
      "&flag_timespan=%d&timespan_threshold=%d&flag_sessions=%d&flag_yml=%d&no_pruning=%d"
      "&no_signature_forwarding=%d&no_anon=%d\n",
      bit(pf, KVN_FLAG_CPU), bit(pf, KVN_FLAG_MEMORY), bit(pf, KVN_FLAG_NO_BUILTINS),
      bit(pf, KVN_FLAG_NETWORK), bit(pf, KVN_FLAG_FN_ARGS), bit(pf, KVN_FLAG_SQL),
      bit(pf, KVN_FLAG_TIMESPANS),
      (pf & KVN_FLAG_THRESHOLD) ? static_cast<int>(q->timespan_threshold) : 0,
      bit(pf, KVN_FLAG_SESSIONS), bit(pf, KVN_FLAG_PROJECT_FILE), bit(rf, KVN_QUERY_NO_PRUNING),
      bit(rf, KVN_QUERY_NO_SIGNATURE_FORWARDING), bit(rf, KVN_QUERY_NO_ANON));
  smart_str_appends(out, "php-extensions: ");
  smart_str_appends(out, kvn_probe_g.extension_list ? kvn_probe_g.extension_list : "");
  smart_str_appendc(out, '\n');

  // Only cookie names go out: each string key of the cookie array is copied into a list, values
  // stay behind and integer keys (a null name) are skipped.
  zval cookies;
  array_init(&cookies);
  zval *cookie_vars = &PG(http_globals)[TRACK_VARS_COOKIE];
  if (Z_TYPE_P(cookie_vars) == IS_ARRAY) {
    zend_string *name;
    ZEND_HASH_FOREACH_STR_KEY(Z_ARRVAL_P(cookie_vars), name) {
      if (name != nullptr) add_next_index_str(&cookies, zend_string_copy(name));
    }
    ZEND_HASH_FOREACH_END();
  }
  AppendEncoded(out, "_COOKIE: ", Z_ARRVAL(cookies));
  zval_ptr_dtor(&cookies);

  zval context;
  array_init(&context);
  // Copies the listed $_SERVER variables under the header's own key names; absent ones are
  // skipped, and HTTPS counts by presence alone, so any value, even an empty one, gives https=1.
  if (HashTable *server = ServerTable()) {
    struct Entry {
      const char *key, *variable;
    };
    static constexpr Entry kEntries[] = {
        {"http_header_host", "HTTP_HOST"},
        {"http_header_user_agent", "HTTP_USER_AGENT"},
        {"http_method", "REQUEST_METHOD"},
        {"http_uri", "REQUEST_URI"},
        {"http_server_addr", "SERVER_ADDR"},
        {"http_server_software", "SERVER_SOFTWARE"},
        {"http_server_port", "SERVER_PORT"},
        {"script", "_"},
        {"http_header_x_forwarded_host", "HTTP_X_FORWARDED_HOST"},
        {"http_header_x_forwarded_proto", "HTTP_X_FORWARDED_PROTO"},
        {"http_header_x_forwarded_port", "HTTP_X_FORWARDED_PORT"},
        {"http_header_forwarded", "HTTP_FORWARDED"},
        {"argv", "argv"},
        {"mc_project", "MAGENTO_CLOUD_PROJECT"},
        {"mc_app_name", "MAGENTO_CLOUD_APPLICATION_NAME"},
        {"mc_mode", "MAGENTO_CLOUD_MODE"},
        {"mc_env", "MAGENTO_CLOUD_ENVIRONMENT"},
        {"mc_branch", "MAGENTO_CLOUD_BRANCH"},
        {"mc_routes", "MAGENTO_CLOUD_ROUTES"},
    };
    for (const Entry &e : kEntries) {
      zval *value = zend_hash_str_find(server, e.variable, strlen(e.variable));
      if (value == nullptr) continue;
      // add_assoc_zval takes over one reference, so the count is raised first; $_SERVER keeps its
      // value and zval_ptr_dtor on context later drops only this added reference.
      Z_TRY_ADDREF_P(value);
      add_assoc_zval(&context, e.key, value);
    }
    if (zend_hash_str_exists(server, ZEND_STRL("HTTPS"))) add_assoc_long(&context, "https", 1);
  }
  AppendEncoded(out, "Context: ", Z_ARRVAL(context));
  zval_ptr_dtor(&context);

  smart_str_appends(out, "host: ");
  const char *host = KORVANE_G(hostname) != nullptr && *KORVANE_G(hostname)
                         ? KORVANE_G(hostname)
                         : KORVANE_G(hostname_buffer);
  AppendLineValue(out, host, strlen(host));
  smart_str_appendc(out, '\n');
  // Unlike the cookie and context lines, these two lines are left out entirely when their table is
  // null.
  if (session->ini != nullptr) AppendEncoded(out, "Ini-Settings: ", session->ini);
  if (session->constants != nullptr) AppendEncoded(out, "Constants: ", session->constants);
}

void kvn_write_profile_late_header(kvn_probe *probe) {
  smart_str *out = &probe->buffers->header;
  zend_string *controller = KORVANE_G(controller_name);
  if (controller != nullptr && ZSTR_LEN(controller) > 0) {
    smart_str_appends(out, "controller-name: ");
    AppendLineValue(out, ZSTR_VAL(controller), ZSTR_LEN(controller));
    smart_str_appendc(out, '\n');
  }
  // Indexed by controller_state; slots 0 and 1 hold no name and the range test keeps the index
  // within the nine entries, so state 3 writes the fourth entry and 9 or -1 writes no framework
  // line.
  static const char *const kFrameworks[] = {nullptr,    nullptr,           "symfony",
                                            "laravel",  "zend-expressive", "magento1",
                                            "magento2", "prestashop16",    "drupal"};
  const int state = KORVANE_G(controller_state);
  if (state >= 2 && state <= 8) smart_str_append_printf(out, "framework: %s\n", kFrameworks[state]);
  // These appends land in the same buffer after the header lines, so this must run after
  // kvn_write_profile_header, whose first step empties it.
  kvn_metrics_collect_opcache(out, false);
  kvn_metrics_collect_apc(out);
  kvn_metrics_collect_realpath(out);
  kvn_metrics_collect_pcre(out);
}

namespace {
// One session measure as an edge line: calls and wt cpu mu pmu, no other costs.
void AppendSessionLine(smart_str *out, const char *prefix, const kvn_measure &m) {
  smart_str_appends(out, prefix);
  // Eleven cost columns in the Cost-Dimensions order: the four measured costs, then seven zeros
  // for nw_in through gc_pmu; memory and peak print signed.
  smart_str_append_printf(out, "%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " 0 0 0 0 0 0 0\n",
                          m.wall, m.cpu, static_cast<int64_t>(m.memory),
                          static_cast<int64_t>(m.peak));
}
}  // namespace

void kvn_write_profile_body(kvn_probe *probe, uint32_t probe_flags) {
  smart_str *out = &probe->buffers->body;
  // A web request reports the HTTP response code, a command-line run its exit status.
  int code = kvn_probe_g.web ? SG(sapi_headers).http_response_code : EG(exit_status);
  smart_str_appends(out, "response-code: ");
  smart_str_append_long(out, code);
  smart_str_appendc(out, '\n');
  smart_str_append_printf(out, "request-end: %F\n", NowSeconds());
  smart_str_append_printf(out, "request-mu: %zu\nrequest-pmu: %zu\n", zend_memory_usage(0),
                          kvn_memory_peak_usage());
  const kvn_metrics_state &metrics = kvn_metrics_g.at_stop;
  smart_str_append_printf(out, "request-sys-load-avg: %.2F %.2F %.2F\n", metrics.load[0],
                          metrics.load[1], metrics.load[2]);
  const kvn_session_measures *sessions = kvn_sessions_measures();
  smart_str_append_printf(
      out, "session-serializer: %s\n",
      sessions->serializer_name != nullptr ? sessions->serializer_name : "null");
  smart_str_appends(out, "response-bytes: ");
  smart_str_append_unsigned(out, metrics.output_bytes);
  smart_str_appends(out, "\n\n");
  if (kvn_prof.tables_live) {
    // Room for the whole body up front: one growth instead of hundreds.
    smart_str_alloc(out, kvn_prof.edges.size * 96, 0);
    // Each edge becomes "key//count wt cpu mu pmu nw_in nw_out gc_ct gc_num_obj gc_wt gc_mu
    // gc_pmu", the Cost-Dimensions order; counts print unsigned, costs signed. An edge called
    // twice with 150 wall and 90 cpu starts "key//2 150 90".
    for (const kvn_edge *e = kvn_prof.edges.first; e != nullptr; e = e->next) {
      smart_str_appendl(out, e->key, e->key_length);
      smart_str_appendl(out, "//", 2);
      smart_str_append_unsigned(out, e->count);
      const int64_t values[] = {e->wt, e->cpu, e->mu, e->pmu, e->nw_in, e->nw_out};
      for (int64_t v : values) {
        smart_str_appendc(out, ' ');
        smart_str_append_long(out, v);
      }
      smart_str_appendc(out, ' ');
      smart_str_append_unsigned(out, e->gc_ct);
      smart_str_appendc(out, ' ');
      smart_str_append_unsigned(out, e->gc_num_obj);
      const int64_t gc[] = {e->gc_wt, e->gc_mu, e->gc_pmu};
      for (int64_t v : gc) {
        smart_str_appendc(out, ' ');
        smart_str_append_long(out, v);
      }
      smart_str_appendc(out, '\n');
    }
  }
  // Session lines need the sessions flag and some measured decode or encode wall time, so a
  // request that never touched a session writes none.
  if ((KORVANE_G(profiling_flags) & KVN_FLAG_SESSIONS) &&
      (sessions->decode.wall != 0 || sessions->encode.wall != 0)) {
    AppendSessionLine(out, "session_start==>Session Unserialization//1 ", sessions->decode);
    // A session_write_close frame holds the write already.
    if (!sessions->written) {
      // Without a write frame the encode measure appears twice with the same costs: as a call from
      // main() and on a main() line with a count of 0.
      AppendSessionLine(out, "main()==>Session Serialization//1 ", sessions->encode);
      AppendSessionLine(out, "main()//0 ", sessions->encode);
    }
  }
  // This blank line ends the edge section; labels and the other collected blocks follow it, the
  // class hierarchy only in a first sample's body.
  smart_str_appendc(out, '\n');
  kvn_metrics_collect_twig_template_names(out, "Class-Label-");
  kvn_metrics_collect_node_labels(out);
  if (probe_flags & KVN_PROBE_FIRST_SAMPLE) kvn_metrics_collect_class_hierarchy(out);
  if (kvn_prof.tables_live && (KORVANE_G(profiling_flags) & KVN_FLAG_TIMESPANS)) {
    kvn_metrics_collect_timespans(out, "Threshold-");
  }
}
