// Copyright korvane authors.
//
// Probe contexts, query decoding, the main probe and its triggers, the signature
// check with the agents' keys, enable and disable, and the request's start and end
// as far as profiling goes.

#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "main/php_variables.h"
}

#include "src/api/probe_class.h"
#include "src/engine_log.h"
#include "src/engine_profile.h"
#include "src/engine_support.h"
#include "src/probe/probe.h"
#include "src/probe/wire.h"
#include "src/profiler/profiler.h"
#include "src/timespan.h"

using korvane::ext::kLogDebug;
using korvane::ext::kLogInfo;
using korvane::ext::kLogWarning;

// Manages a request's probe, from trigger to flush. request_start looks for a query in the APM
// query, the query header or the CLI environment. It builds the main context and decodes the query
// into request and profiling flags. kvn_probe_enable verifies the signature against keys cached
// from the agent, matches the agent id and runs the handshake. It then either serves a dump
// request or sends the response header and starts the profile header. request_end disables the
// probe, which flushes header and body to the stream, and destroys the context. kvn_probe_g holds
// state for the whole process, among it the pid compared against forks.
kvn_probe_process kvn_probe_g;

namespace {

void ReleaseText(zend_string **text) {
  // The pointer is reset to null, so a second call does nothing.
  if (*text != nullptr) zend_string_release(*text);
  *text = nullptr;
}

void DestroyTable(HashTable **table) {
  // Like ReleaseText, the pointer is reset so a second call does nothing.
  if (*table == nullptr) return;
  zend_hash_destroy(*table);
  FREE_HASHTABLE(*table);
  *table = nullptr;
}

zend_string *CopyText(const char *text, size_t length) { return zend_string_init(text, length, 0); }

using QueryPairs = std::map<std::string, std::string>;

// The plain value of key in a decoded query, or null (arrays count as absent).
const std::string *QueryValue(const QueryPairs &pairs, const char *key) {
  auto it = pairs.find(key);
  return it != pairs.end() ? &it->second : nullptr;
}

zend_string *CopyText(const std::string *text) {
  return zend_string_init(text->data(), text->size(), 0);
}

std::string_view View(zend_string *s) {
  return s != nullptr ? std::string_view(ZSTR_VAL(s), ZSTR_LEN(s)) : std::string_view();
}
std::string_view View(const std::string *s) {
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

HashTable *ServerVars() {
  // Asking for the auto global makes the engine build $_SERVER if it is created on demand. When
  // the symbol table still lacks it, the SAPI's tracked server array is used.
  zend_is_auto_global_str(ZEND_STRL("_SERVER"));
  zval *server = zend_hash_str_find(&EG(symbol_table), ZEND_STRL("_SERVER"));
  if (server != nullptr && Z_TYPE_P(server) == IS_ARRAY) return Z_ARRVAL_P(server);
  if (Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) == IS_ARRAY) {
    return Z_ARRVAL(PG(http_globals)[TRACK_VARS_SERVER]);
  }
  return nullptr;
}

const char *StageWords(int stage) {
  switch (stage) {
    case 1:
      return "in PHP settings";
    case 16:
      return "at runtime";
    case 32:
      return "in htaccess";
    case 256:
      return "in ENV";
    default:
      return "at unknown stage";
  }
}

// Checks one credential setting. A value that fails is reset to empty in the
// globals only: the INI entry owns the string and releases it itself.
bool CredentialOk(zend_string **setting, const char *name, bool secret) {
  zend_string *value = *setting;
  // An unset setting is accepted: nothing is configured, so nothing is checked.
  if (value == nullptr) return true;
  const char *stage = StageWords(KORVANE_G(credential_stage));
  // Only an overlong value is reset to empty; a value with invalid characters is left in place and
  // just rejected.
  if (ZSTR_LEN(value) > 255) {
    // Tokens are never written to the log, not even when they are wrong.
    if (secret) {
      KVN_LOG(kLogInfo, "Value found %s is too long (%zd > 255) for %s", stage, ZSTR_LEN(value),
              name);
    } else {
      KVN_LOG(kLogInfo, "'%s' found %s is too long (%zd > 255) for %s", ZSTR_VAL(value), stage,
              ZSTR_LEN(value), name);
    }
    *setting = ZSTR_EMPTY_ALLOC();
    return false;
  }
  if (!korvane::ext::CredentialCharsValid(View(value))) {
    if (secret) {
      KVN_LOG(kLogInfo, "Value found %s (%zd bytes) is invalid value for %s", stage,
              ZSTR_LEN(value), name);
    } else {
      KVN_LOG(kLogInfo, "'%s' found %s is invalid value for %s", ZSTR_VAL(value), stage, name);
    }
    return false;
  }
  return true;
}

bool ContainsText(zend_string *haystack, const char *needle) {
  return haystack != nullptr && View(haystack).find(needle) != std::string_view::npos;
}

bool MethodIsPost() {
  const char *method = SG(request_info).request_method;
  return method != nullptr && strcasecmp(method, "POST") == 0;
}

}  // namespace

// ---- contexts ----

kvn_probe *kvn_probe_new_context() {
  // ecalloc zeroes every field. The buffers, session and query pointers aim at records inside the
  // same block, so the single efree in kvn_probe_destroy_context frees all of them.
  auto *probe = static_cast<kvn_probe *>(ecalloc(1, sizeof(kvn_probe)));
  probe->buffers = &probe->buffers_record;
  probe->session = &probe->session_record;
  probe->session->query = &probe->query_record;
  return probe;
}

void kvn_probe_clean_data(kvn_probe *probe) {
  // smart_str_free leaves both buffers empty and usable again.
  smart_str_free(&probe->buffers->header);
  smart_str_free(&probe->buffers->body);
}

void kvn_probe_destroy_context(kvn_probe *probe) {
  // A null probe is ignored. The stream is destroyed before its address string is released, and
  // everything else hangs off the one allocation.
  if (probe == nullptr) return;
  kvn_stream_destroy(&probe->stream);
  if (probe->stream.address != nullptr) zend_string_release(probe->stream.address);
  kvn_probe_clean_data(probe);
  ReleaseText(&probe->configuration_text);
  kvn_probe_session *session = probe->session;
  ReleaseText(&session->query_text);
  ReleaseText(&session->probe_id);
  ReleaseText(&session->probe_token);
  kvn_query *q = session->query;
  ReleaseText(&q->signature);
  ReleaseText(&q->fixed_signature);
  ReleaseText(&q->profile_title);
  ReleaseText(&q->sub_profile);
  ReleaseText(&q->signed_part);
  ReleaseText(&q->config_yml);
  ReleaseText(&q->agent_ids);
  DestroyTable(&q->exact_timespans);
  DestroyTable(&q->prefix_timespans);
  DestroyTable(&session->ini);
  DestroyTable(&session->constants);
  efree(probe);
}

int kvn_probe_decode_query(kvn_probe *probe) {
  kvn_probe_session *session = probe->session;
  kvn_query *q = session->query;
  // The function returns -1 on missing text, too many pairs, a missing signature, a raw text
  // without "&signature=", or an expired request.
  if (session->query_text == nullptr) return -1;
  // Not the engine's parser: it warns into the page past max_input_vars, and
  // any HTTP client chooses this text.
  QueryPairs t;
  if (!korvane::ext::DecodeQueryPairs(View(session->query_text), &t)) {
    KVN_LOG(kLogInfo, "Query string holds more than %zu pairs, discarding",
            korvane::ext::kMaxQueryPairs);
    return -1;
  }
  const std::string *signature = QueryValue(t, "signature");
  if (signature == nullptr) {
    KVN_LOG(kLogInfo, "Can't find signature in query string");
    return -1;
  }
  ReleaseText(&q->signature);
  q->signature = CopyText(signature);
  // Defaults are set only once a signature is found: auto-enable, CPU and memory, and one sample.
  q->request_flags = KVN_QUERY_AUTO_ENABLE;
  q->profiling_flags = KVN_FLAG_CPU | KVN_FLAG_MEMORY;
  q->samples = 1;
  if (const std::string *v = QueryValue(t, "expires"))
    q->expires = zend_strtod(v->c_str(), nullptr);
  if (const std::string *v = QueryValue(t, "config_yml")) q->config_yml = CopyText(v);
  if (const std::string *v = QueryValue(t, "agentIds")) q->agent_ids = CopyText(v);
  // Dump requests are honoured only for POST requests whose agentIds text contains the matching
  // marker.
  if (MethodIsPost()) {
    if (ContainsText(q->agent_ids, "request-id-korvane-yml"))
      q->request_flags |= KVN_QUERY_YAML_DUMP;
    if (ContainsText(q->agent_ids, "request-id-dot-korvane"))
      q->request_flags |= KVN_QUERY_DIR_DUMP;
  }
  // An absent key gives an empty view to QuerySwitch.
  auto on = [&t](const char *key) { return korvane::ext::QuerySwitch(View(QueryValue(t, key))); };
  if (on("flag_composer")) q->request_flags |= KVN_QUERY_COMPOSER;
  if (on("no_pruning")) q->request_flags |= KVN_QUERY_NO_PRUNING;
  if (on("no_signature_forwarding")) {
    q->request_flags |= KVN_QUERY_NO_SIGNATURE_FORWARDING;
    q->profiling_flags |= KVN_FLAG_NO_SIGNATURE_FORWARDING;
  }
  if (on("no_anon")) q->request_flags |= KVN_QUERY_NO_ANON;
  // Any value starting with '0' turns auto-enable off, for example "0" or "0ff"; any other value
  // leaves it on.
  if (const std::string *v = QueryValue(t, "auto_enable");
      v != nullptr && View(v).substr(0, 1) == "0") {
    q->request_flags &= ~KVN_QUERY_AUTO_ENABLE;
  }
  if (const std::string *v = QueryValue(t, "aggreg_samples"))
    q->samples = korvane::ext::DecimalPrefix32(*v);
  // Unlike the switches below, CPU and memory are removed only by the exact value "0".
  if (View(QueryValue(t, "flag_cpu")) == "0") q->profiling_flags &= ~KVN_FLAG_CPU;
  if (View(QueryValue(t, "flag_memory")) == "0") q->profiling_flags &= ~KVN_FLAG_MEMORY;
  struct Switch {
    const char *key;
    uint32_t flag;
  };
  static constexpr Switch kSwitches[] = {
      {"flag_no_builtins", KVN_FLAG_NO_BUILTINS}, {"flag_nw", KVN_FLAG_NETWORK},
      {"flag_fn_args", KVN_FLAG_FN_ARGS},         {"flag_pdo", KVN_FLAG_SQL},
      {"flag_sessions", KVN_FLAG_SESSIONS},       {"flag_yml", KVN_FLAG_PROJECT_FILE},
  };
  for (const Switch &s : kSwitches) {
    if (on(s.key)) q->profiling_flags |= s.flag;
  }
  if (on("flag_timespan")) {
    q->profiling_flags |= KVN_FLAG_TIMESPANS;
    const std::string *threshold = QueryValue(t, "timespan_threshold");
    // A threshold starting with '-' leaves the threshold off. Otherwise its decimal prefix is
    // kept, and kvn_probe_start_profile multiplies it by 1000: "5" becomes 5000.
    if (threshold != nullptr && View(threshold).substr(0, 1) != "-") {
      q->profiling_flags |= KVN_FLAG_THRESHOLD;
      q->timespan_threshold = korvane::ext::DecimalPrefix32(*threshold);
    }
  }
  if (const std::string *v = QueryValue(t, "profile_title")) q->profile_title = CopyText(v);
  if (const std::string *v = QueryValue(t, "sub_profile")) q->sub_profile = CopyText(v);

  std::string_view raw = View(session->query_text);
  // The signed part is the raw text before the first "&signature=". For example,
  // "expires=9&signature=s&x=1" signs "expires=9", so a query that begins with signature= is
  // refused here.
  size_t at = raw.find("&signature=");
  if (at == std::string_view::npos) {
    KVN_LOG(kLogWarning, "Malformed request, can't parse signature string");
    return -1;
  }
  ReleaseText(&q->signed_part);
  q->signed_part = CopyText(raw.data(), at);
  // expires of 0 means no limit; otherwise the request time must not be later than it.
  if (q->expires != 0 && sapi_get_request_time() > q->expires) {
    KVN_LOG(kLogInfo, "Request has expired, discarding");
    return -1;
  }
  // A signature authorises profiling: the log shows its first bytes only.
  KVN_LOG(kLogDebug, "Found signature : %.4s...", ZSTR_VAL(q->signature));
  ReleaseText(&q->fixed_signature);
  // The original signature stays untouched for the query line sent to the agent, while this copy
  // is transformed for verification.
  q->fixed_signature = CopyText(ZSTR_VAL(q->signature), ZSTR_LEN(q->signature));
  korvane::ext::FixSignature(ZSTR_VAL(q->fixed_signature), ZSTR_LEN(q->fixed_signature));
  probe->flags |= KVN_PROBE_DECODED;
  return 0;
}

namespace {

// Under the FastCGI SAPIs $_SERVER is built from the request's parameters and the
// process environment, the two places their getenv looks: when neither holds the
// header, no request needs $_SERVER built (which costs more than a small page)
// just to find it missing. Elsewhere $_SERVER is asked.
bool QueryHeaderMayBeSent() {
  // An unknown SAPI or any SAPI other than the two FastCGI ones always goes on to $_SERVER.
  const char *sapi = sapi_module.name;
  if (sapi == nullptr || (strcmp(sapi, "cgi-fcgi") != 0 && strcmp(sapi, "fpm-fcgi") != 0))
    return true;
  if (sapi_module.getenv != nullptr &&
      sapi_module.getenv(ZEND_STRL("HTTP_X_KORVANE_QUERY")) != nullptr)
    return true;
  return getenv("HTTP_X_KORVANE_QUERY") != nullptr;
}

}  // namespace

bool kvn_probe_has_autotrigger() {
  // In CLI only the query taken from the environment at module start counts.
  if (!kvn_probe_g.web) return kvn_probe_g.cli_query != nullptr;
  if (kvn_probe_g.apm_profile_query != nullptr) return true;
  if (!QueryHeaderMayBeSent()) return false;
  HashTable *server = ServerVars();
  return server != nullptr && zend_hash_str_exists(server, ZEND_STRL("HTTP_X_KORVANE_QUERY"));
}

int kvn_probe_create_main_instance_context() {
  // The context is stored as the main probe before any check, so each failure below leaves it for
  // kvn_probe_request_end to destroy.
  kvn_probe *probe = kvn_probe_new_context();
  KORVANE_G(main_probe) = probe;
  probe->flags |= KVN_PROBE_MAIN;
  const bool extended = (KORVANE_G(state) & KVN_STATE_EXTENDED_SAMPLE) != 0;
  zend_string *query = nullptr;
  // An extended sample takes no query, but it still needs valid credentials, and decoding is
  // skipped because kvn_probe_enable marks it decoded.
  if (!extended) {
    if (kvn_probe_g.web) {
      if (kvn_probe_g.apm_profile_query != nullptr) {
        KVN_LOG(kLogDebug, "Found a signature from APM, using it");
        query = zend_string_copy(kvn_probe_g.apm_profile_query);
      } else {
        HashTable *server = ServerVars();
        zval *header =
            server ? zend_hash_str_find(server, ZEND_STRL("HTTP_X_KORVANE_QUERY")) : nullptr;
        // A missing header or one that is not a string ends the attempt without profiling.
        if (header == nullptr || Z_TYPE_P(header) != IS_STRING) return -1;
        query = zend_string_copy(Z_STR_P(header));
      }
    } else {
      // A forked child does not profile from the query it inherited.
      if (kvn_probe_g.cli_query == nullptr || getpid() != kvn_probe_g.pid) return -1;
      query = zend_string_copy(kvn_probe_g.cli_query);
    }
  }
  if (!CredentialOk(&KORVANE_G(env_id), "korvane.server_id", false) ||
      !CredentialOk(&KORVANE_G(env_token), "korvane.server_token", true)) {
    // The query is released here because it was not yet handed to the session.
    if (query != nullptr) zend_string_release(query);
    return -1;
  }
  kvn_probe_session *session = probe->session;
  session->query_text = query;
  // Missing credentials become empty strings, so the length checks in kvn_probe_enable need no
  // null case.
  session->probe_id = KORVANE_G(env_id) ? zend_string_copy(KORVANE_G(env_id)) : ZSTR_EMPTY_ALLOC();
  session->probe_token =
      KORVANE_G(env_token) ? zend_string_copy(KORVANE_G(env_token)) : ZSTR_EMPTY_ALLOC();
  if (KORVANE_G(agent_socket) != nullptr)
    probe->stream.address = zend_string_copy(KORVANE_G(agent_socket));
  if (extended) return 0;
  return kvn_probe_decode_query(probe);
}

// ---- signature check ----

void kvn_probe_log(int level, const char *format, ...) {
  // Messages above the configured level are dropped before any formatting.
  if (KORVANE_G(log_level) < level) return;
  va_list args;
  va_start(args, format);
  korvane::ext::_kvn_vlog(level, format, args);
  va_end(args);
}

namespace {

void ForgetKeys() {
  zend_llist_clean(&KORVANE_G(agent_keys));
  kvn_probe_g.keys_expiry = 0;
}

}  // namespace

int kvn_take_keys_line(const char *text) {
  uint64_t lifetime = 0;
  std::vector<std::string> keys;
  const char *error = "";
  // On a parse error the keys held so far remain, along with their expiry.
  if (!korvane::ext::ParseKeysLine(text, &lifetime, &keys, &error)) {
    KVN_LOG(kLogWarning, "Could not parse keys from agent: %s", error);
    return -1;
  }
  // Keys are replaced as a whole, and the expiry is computed from this request's time and the
  // lifetime sent.
  zend_llist_clean(&KORVANE_G(agent_keys));
  kvn_probe_g.keys_expiry = korvane::ext::KeysExpiry(sapi_get_request_time(), lifetime);
  for (std::string &key : keys) {
    korvane::ext::FixSignature(&key);
    // The list stores the pointer, and each key lives in strdup memory. A failed copy just leaves
    // that key out.
    char *copy = strdup(key.c_str());
    if (copy == nullptr) continue;
    KVN_LOG(kLogDebug, "Found a new key : '%s', adding to key store", copy);
    zend_llist_add_element(&KORVANE_G(agent_keys), &copy);
  }
  return 0;
}

int kvn_probe_check_signature(kvn_probe *probe) {
  zend_llist *keys = &KORVANE_G(agent_keys);
  // Expired keys are dropped first, so an expired store behaves like an empty one.
  if (zend_llist_count(keys) > 0 &&
      korvane::ext::KeysExpired(sapi_get_request_time(), kvn_probe_g.keys_expiry)) {
    KVN_LOG(kLogDebug, "destroyed expired keys (expiration time was : %F)",
            kvn_probe_g.keys_expiry);
    ForgetKeys();
  }
  // Without keys the request is allowed but SIGNATURE_OK stays unset, so a later enable checks
  // again.
  if (zend_llist_count(keys) == 0) {
    KVN_LOG(kLogInfo, "No key found in memory or key expired, continuing without validation");
    return 0;
  }
  kvn_query *q = probe->session->query;
  zend_llist_position position;
  for (auto **key = static_cast<char **>(zend_llist_get_first_ex(keys, &position)); key != nullptr;
       key = static_cast<char **>(zend_llist_get_next_ex(keys, &position))) {
    KVN_LOG(kLogDebug, "Checking signature");
    KVN_LOG(kLogDebug, "publickKey: %s", *key);
    KVN_LOG(kLogDebug, "message: (%zu bytes)", ZSTR_LEN(q->signed_part));
    KVN_LOG(kLogDebug, "signature: %.4s...", ZSTR_VAL(q->fixed_signature));
    // Keys are tried in list order, and the first key that verifies sets SIGNATURE_OK and ends the
    // search.
    if (korvane::ext::SignifyVerify(*key, ZSTR_VAL(q->signed_part), ZSTR_LEN(q->signed_part),
                                    ZSTR_VAL(q->fixed_signature), kvn_probe_log) == 0) {
      probe->flags |= KVN_PROBE_SIGNATURE_OK;
      KVN_LOG(kLogDebug, "Signature is valid with key '%s' !", *key);
      return 0;
    }
    KVN_LOG(kLogInfo, "Signature is not valid with key '%s'", *key);
  }
  KVN_LOG(kLogWarning, "Tried every key, none could verify signature");
  return -1;
}

// ---- replies and answer header ----

void kvn_probe_set_reply(kvn_probe_session *session, const char *text) {
  // Exactly the last text stored: nothing of a longer earlier line remains.
  memset(session->reply, 0, sizeof session->reply);
  // At most size-1 bytes are copied, and the byte after them stays 0 from the memset.
  strncpy(session->reply, text, sizeof session->reply - 1);
}

void kvn_probe_reply_append(kvn_probe_session *session, const char *suffix) {
  size_t length = strlen(session->reply);
  // The stored LF is dropped so the suffix, which brings its own LF, extends the same line. For
  // example, "Korvane-Response: a\n" plus "&no-korvane-yaml\n" gives "Korvane-Response:
  // a&no-korvane-yaml\n".
  if (length > 0 && session->reply[length - 1] == '\n') length--;
  size_t room = sizeof session->reply - 1 - length;
  size_t add = strlen(suffix);
  if (add > room) {
    // Cut, but keep the line ended.
    add = room;
    memcpy(session->reply + length, suffix, add);
    if (add > 0) session->reply[length + add - 1] = '\n';
    session->reply[length + add] = 0;
    return;
  }
  memcpy(session->reply + length, suffix, add + 1);
}

void kvn_send_response_header(const char *line) {
  // Once output has begun no header can be added, so the reply is only logged as lost.
  if (SG(headers_sent)) {
    KVN_LOG(kLogWarning, "Can't send headers, headers already sent");
    return;
  }
  char header[KVN_LINE_SIZE];
  size_t full = strlen(line) + 2;
  if (full > KVN_LINE_SIZE - 1) {
    KVN_LOG(kLogWarning, "Data truncation in header sent (%zd bytes)", full);
  }
  // snprintf cuts anything past KVN_LINE_SIZE; the warning above is the only sign of it. For
  // example, "Korvane-Response: x\n" becomes "X-Korvane-Response: x".
  snprintf(header, sizeof header, "X-%s", line);
  // The header is one line: CR and LF inside the reply never start another.
  size_t n = strlen(header);
  // Trailing CR, LF and spaces are removed first, and any left inside become spaces.
  while (n > 0 && (header[n - 1] == '\n' || header[n - 1] == '\r' || header[n - 1] == ' '))
    header[--n] = 0;
  for (size_t i = 0; i < n; i++) {
    if (header[i] == '\r' || header[i] == '\n') header[i] = ' ';
  }
  sapi_header_line ctr = {};
  ctr.line = header;
  ctr.line_len = n;
  sapi_header_op(static_cast<sapi_header_op_enum>(SAPI_HEADER_ADD), &ctr);
}

kvn_subprofile_query *kvn_subprofile_query_create(kvn_probe *probe) {
  // A sub-profile query is made only while profiling, on the first sample, with a query text
  // present. Otherwise it returns null.
  if (probe == nullptr || !(KORVANE_G(state) & KVN_STATE_PROFILING) ||
      !(probe->flags & KVN_PROBE_FIRST_SAMPLE) || probe->session->query_text == nullptr) {
    return nullptr;
  }
  std::string parent(korvane::ext::SubProfileParent(View(probe->session->query->sub_profile)));
  std::string text(View(probe->session->query_text));
  for (const char *key :
       {"aggreg_samples=", "sub_profile=", "no_pruning=", "no_signature_forwarding=", "no_anon="}) {
    // These keys are removed so the child query does not inherit the parent's sampling,
    // sub-profile or forwarding options.
    korvane::ext::RemoveQueryKey(&text, key);
  }
  zend_string *id = kvn_generate_id();
  // The new sub_profile is the parent part, ':' and a fresh id. The caller frees all three strings
  // with kvn_subprofile_query_free.
  std::string value = parent + ":" + std::string(ZSTR_VAL(id), ZSTR_LEN(id));
  zend_string_release(id);
  text += "&sub_profile=" + value;
  auto *out = static_cast<kvn_subprofile_query *>(emalloc(sizeof(kvn_subprofile_query)));
  out->sub_profile = CopyText(value.data(), value.size());
  out->query = CopyText(text.data(), text.size());
  std::string header = "X-Korvane-Query: " + text;
  out->header_line = CopyText(header.data(), header.size());
  return out;
}

void kvn_subprofile_query_free(kvn_subprofile_query *query) {
  if (query == nullptr) return;
  zend_string_release(query->header_line);
  zend_string_release(query->query);
  zend_string_release(query->sub_profile);
  efree(query);
}

// ---- enable and disable ----

int kvn_probe_setup_stream(kvn_probe *probe) {
  int rc = kvn_stream_setup(&probe->stream);
  // kvn_stream_setup returns 1 for a network stream and 2 for a file; any other code sets no flag
  // and fails.
  if (rc == 1)
    probe->flags |= KVN_PROBE_NETWORK_STREAM;
  else if (rc == 2)
    probe->flags |= KVN_PROBE_FILE_STREAM;
  else
    return -1;
  return 0;
}

void kvn_probe_close_stream(kvn_probe *probe) {
  // Closing drops the decoded-reply flags too, so a probe enabled again repeats the handshake on a
  // new stream.
  if (!(probe->flags & (KVN_PROBE_NETWORK_STREAM | KVN_PROBE_FILE_STREAM))) return;
  kvn_stream_close(&probe->stream);
  probe->flags &= ~(KVN_PROBE_NETWORK_STREAM | KVN_PROBE_FILE_STREAM | KVN_PROBE_REPLY_DECODED |
                    KVN_PROBE_HEADER_SENT | KVN_PROBE_HANDSHAKE_DONE);
}

namespace {

int Refuse(kvn_probe *probe, const char *message) {
  KVN_LOG(kLogWarning, "%s", message);
  char line[256];
  // Error 101 becomes the reply, and 256 bytes bound the message.
  snprintf(line, sizeof line, "Korvane-Error: 101 %s\n", message);
  kvn_probe_set_reply(probe->session, line);
  return -1;
}

void WriteOutput(const char *data, size_t length) {
  if (length > 0) php_output_write(data, length);
}

}  // namespace

int kvn_probe_enable(kvn_probe *probe) {
  // A probe refuses when it, or the main probe, is already profiling.
  if (probe->flags & KVN_PROBE_ENABLED) return Refuse(probe, "This probe is already profiling");
  kvn_probe *main = KORVANE_G(main_probe);
  if (main != nullptr && (main->flags & KVN_PROBE_ENABLED)) {
    return Refuse(probe, "Another probe is already profiling");
  }
  const bool extended = (KORVANE_G(state) & KVN_STATE_EXTENDED_SAMPLE) != 0;
  if (extended) {
    // An extended sample is trusted without signature or handshake, sends no header and counts as
    // both first and last sample.
    probe->flags |= KVN_PROBE_SIGNATURE_OK | KVN_PROBE_SEND_CREDENTIALS | KVN_PROBE_DECODED |
                    KVN_PROBE_NO_HEADER | KVN_PROBE_LAST_SAMPLE | KVN_PROBE_FIRST_SAMPLE;
  }
  if (!(probe->flags & KVN_PROBE_DECODED)) {
    KVN_LOG(kLogInfo, "No Korvane query provided");
    return -1;
  }
  if (!(probe->flags & KVN_PROBE_SIGNATURE_OK) && kvn_probe_check_signature(probe) != 0) return -1;
  kvn_probe_session *session = probe->session;
  kvn_query *q = session->query;
  // The agent id is compared only when both credentials are non-empty and the query lists agent
  // ids.
  if (!(probe->flags & KVN_PROBE_SEND_CREDENTIALS) && session->probe_id != nullptr &&
      session->probe_token != nullptr && ZSTR_LEN(session->probe_id) > 0 &&
      ZSTR_LEN(session->probe_token) > 0 && q->agent_ids != nullptr) {
    std::string_view ids = View(q->agent_ids);
    std::string_view own = View(session->probe_id);
    bool found = false;
    size_t start = 0;
    while (start <= ids.size() && !found) {
      size_t end = ids.find(',', start);
      if (end == std::string_view::npos) end = ids.size();
      // Entries must match whole, so with ids "a,bc" the own id "b" is not found; empty entries
      // are skipped.
      if (end > start && ids.substr(start, end - start) == own) found = true;
      start = end + 1;
    }
    if (found) {
      probe->flags |= KVN_PROBE_SEND_CREDENTIALS;
      KVN_LOG(kLogDebug, "Found valid agent id");
    } else {
      KVN_LOG(kLogInfo, "no valid agent id found, let's forward to the agent for check.");
    }
  }
  if (extended) {
    // Tracing's timespan selectors and threshold are applied by the tracing code.
  } else {
    if (!(probe->flags & (KVN_PROBE_NETWORK_STREAM | KVN_PROBE_FILE_STREAM)) &&
        kvn_probe_setup_stream(probe) != 0) {
      return -1;
    }
    if (probe->flags & KVN_PROBE_REPLY_DECODED) {
      KVN_LOG(kLogDebug, "Reusing stream decoded information");
    } else {
      // Error reporting is off during the exchange so engine warnings cannot reach the page, and
      // it is restored on both paths.
      const int saved = EG(error_reporting);
      EG(error_reporting) = 0;
      int rc = kvn_agent_handshake(probe);
      EG(error_reporting) = saved;
      if (rc != 0) return -1;
    }
  }
  // Dump requests are served only by an auto-enabled main probe. They return 0 with the NOOP flag
  // and without ENABLED, so no profile follows.
  if ((probe->flags & KVN_PROBE_MAIN) && (q->request_flags & KVN_QUERY_AUTO_ENABLE)) {
    if (q->request_flags & KVN_QUERY_DIR_DUMP) {
      KVN_LOG(kLogDebug, "Directory .korvane asked");
      if (kvn_dump_dot_dir(session, probe->flags) != 0) {
        kvn_probe_reply_append(session, "&no-dot-korvane\n");
        if (!(probe->flags & KVN_PROBE_NO_HEADER)) kvn_send_response_header(session->reply);
      }
      q->profiling_flags |= KVN_FLAG_NOOP;
      return 0;
    }
    if (q->request_flags & KVN_QUERY_YAML_DUMP) {
      KVN_LOG(kLogDebug, "korvane.yml asked.");
      zend_string *text = nullptr;
      // Here an empty .korvane.yaml still counts as found, unlike in the handshake.
      if (kvn_read_project_file(".korvane.yaml", &text) != 0)
        kvn_read_project_file(".korvane.yml", &text);
      if (text != nullptr) {
        char suffix[64];
        snprintf(suffix, sizeof suffix, "&korvane-yml-size=%zu\n", ZSTR_LEN(text));
        kvn_probe_reply_append(session, suffix);
      } else {
        kvn_probe_reply_append(session, "&no-korvane-yaml\n");
      }
      if (!(probe->flags & KVN_PROBE_NO_HEADER)) kvn_send_response_header(session->reply);
      if (text != nullptr) {
        WriteOutput(ZSTR_VAL(text), ZSTR_LEN(text));
        zend_string_release(text);
      }
      q->profiling_flags |= KVN_FLAG_NOOP;
      return 0;
    }
  }
  // The response header goes out before the profile header is written, and ENABLED is set only
  // after both.
  if (!(probe->flags & KVN_PROBE_NO_HEADER)) kvn_send_response_header(session->reply);
  kvn_write_profile_header(probe, session);
  probe->flags |= KVN_PROBE_ENABLED;
  return 0;
}

int kvn_probe_disable(kvn_probe *probe, bool send) {
  if (!(probe->flags & KVN_PROBE_ENABLED)) {
    KVN_LOG(kLogWarning, "Trying to send data from non enabled probe, this should not happen");
    return -1;
  }
  int result = 0;
  if (send) {
    // A forked or threaded process keeps the parent's stream, so it writes nothing and reports -1.
    if (getpid() != kvn_probe_g.pid) {
      KVN_LOG(kLogInfo, "Process have been forked/threaded, discarding probe flush");
      result = -1;
    } else {
      struct timespec started;
      clock_gettime(CLOCK_MONOTONIC, &started);
      kvn_stop();
      // The edge count is read after the profiler stops and before the body is written, for the
      // timing log below.
      const uint32_t edges = kvn_prof.tables_live ? kvn_prof.edges.size : 0;
      const int saved = EG(error_reporting);
      EG(error_reporting) = 0;
      KVN_LOG(kLogDebug, "Collecting probe data ...\n");
      kvn_write_profile_body(probe, probe->flags);
      KVN_LOG(kLogDebug, "Main data collected\n");
      if (probe->flags & KVN_PROBE_FIRST_SAMPLE) {
        kvn_write_profile_late_header(probe);
        KVN_LOG(kLogDebug, "Late probe data collected\n");
      }
      KVN_LOG(kLogDebug, "Sending probe data into stream ...\n");
      // The first flush sends header and body in one write. Each later one sends only the body
      // followed by the main() line.
      const bool again = (probe->flags & KVN_PROBE_HEADER_SENT) != 0;
      smart_str *header = &probe->buffers->header;
      smart_str *body = &probe->buffers->body;
      if (!again && header->s != nullptr) {
        // Header and body leave in one write.
        if (body->s != nullptr) smart_str_append(header, body->s);
        kvn_stream_write(&probe->stream, ZSTR_VAL(header->s), ZSTR_LEN(header->s));
      } else if (body->s != nullptr) {
        kvn_stream_write(&probe->stream, ZSTR_VAL(body->s), ZSTR_LEN(body->s));
      }
      if (again) kvn_stream_write_string(&probe->stream, "\nmain()//-1 0 0 0 0 0 0 0 0 0 0 0\n");
      probe->flags |= KVN_PROBE_HEADER_SENT;
      EG(error_reporting) = saved;
      KVN_LOG(kLogDebug, "****** stream data sent ******\n");
      struct timespec ended;
      clock_gettime(CLOCK_MONOTONIC, &ended);
      // What the request's end costs the application, for operators and benchmarks.
      KVN_LOG(kLogDebug, "Profile of %u edges (%zu bytes) written in %.3F ms", edges,
              (!again && header->s ? ZSTR_LEN(header->s) : 0) +
                  (again && body->s ? ZSTR_LEN(body->s) : 0),
              static_cast<double>(ended.tv_sec - started.tv_sec) * 1e3 +
                  static_cast<double>(ended.tv_nsec - started.tv_nsec) / 1e6);
    }
  }
  // Buffers are freed, the profiler is closed and ENABLED is cleared on every path, even when
  // nothing was sent.
  kvn_probe_clean_data(probe);
  kvn_close();
  probe->flags &= ~KVN_PROBE_ENABLED;
  return result;
}

void kvn_probe_disable_and_reinit() {
  kvn_probe *probe = KORVANE_G(main_probe);
  // The probe is disabled without a flush, and the profiler is then rebuilt from scratch.
  if (probe != nullptr && (probe->flags & KVN_PROBE_ENABLED)) kvn_probe_disable(probe, false);
  kvn_clean();
  kvn_init();
}

// ---- module and request ----

void kvn_probe_minit() {
  kvn_probe_g = kvn_probe_process{};
  kvn_probe_g.pid = getpid();
  // Any SAPI other than "cli", or one without a name, counts as web.
  kvn_probe_g.web = sapi_module.name == nullptr || strcmp(sapi_module.name, "cli") != 0;
  kvn_probe_register_test_functions();
  kvn_probe_class_register();
  if (!kvn_probe_g.web) {
    const char *query = getenv("KORVANE_QUERY");
    if (query != nullptr) {
      // A persistent string outlives every request of the process.
      kvn_probe_g.cli_query = persistent_string_init(query);
      // Children started by the script do not profile from it again.
      unsetenv("KORVANE_QUERY");
    }
  }
}

void kvn_probe_mshutdown() {
  // free() matches the malloc-side allocation of these two strings; nulling them lets a second
  // shutdown do nothing.
  free(kvn_probe_g.php_version);
  free(kvn_probe_g.extension_list);
  kvn_probe_g.php_version = nullptr;
  kvn_probe_g.extension_list = nullptr;
}

namespace {

// The timespan selection a query asks for, or null when it names no timespans.
std::unique_ptr<korvane::ext::TimespanSelection> queryTimespans(const kvn_query *q) {
  // Without selectors the profiler gets null. Otherwise the table keys become exact and prefix
  // entries.
  if (q->exact_timespans == nullptr && q->prefix_timespans == nullptr) return nullptr;
  auto selection = std::make_unique<korvane::ext::TimespanSelection>();
  zend_string *name;
  if (q->exact_timespans != nullptr) {
    ZEND_HASH_FOREACH_STR_KEY(q->exact_timespans, name) {
      if (name != nullptr) selection->AddExact(std::string_view(ZSTR_VAL(name), ZSTR_LEN(name)));
    }
    ZEND_HASH_FOREACH_END();
  }
  if (q->prefix_timespans != nullptr) {
    ZEND_HASH_FOREACH_STR_KEY(q->prefix_timespans, name) {
      if (name != nullptr) selection->AddPrefix(std::string_view(ZSTR_VAL(name), ZSTR_LEN(name)));
    }
    ZEND_HASH_FOREACH_END();
  }
  return selection;
}

}  // namespace

void kvn_probe_request_start() {
  // Each step can stop quietly; ENABLED_AT_START is set only when the profiler actually starts.
  if (!kvn_probe_has_autotrigger()) return;
  if (kvn_probe_create_main_instance_context() != 0) return;
  kvn_probe *probe = KORVANE_G(main_probe);
  kvn_query *q = probe->session->query;
  if (!(q->request_flags & KVN_QUERY_AUTO_ENABLE)) return;
  if (kvn_probe_enable(probe) != 0) return;
  if (kvn_probe_start_profile(q) == 0) probe->flags |= KVN_PROBE_ENABLED_AT_START;
}

int kvn_probe_start_profile(const kvn_query *q) {
  // The pid is refreshed so the fork check in kvn_probe_disable compares against the process that
  // started profiling.
  kvn_probe_g.pid = getpid();
  // Ownership of the selection passes to kvn_start.
  return kvn_start(static_cast<uint32_t>(q->profiling_flags), queryTimespans(q).release(),
                   static_cast<uint64_t>(q->timespan_threshold) * 1000);
}

void kvn_probe_request_end() {
  kvn_probe_class_request_end();
  // The project root is released at the end of every request, whether or not a probe existed.
  if (kvn_probe_g.project_root != nullptr) {
    zend_string_release(kvn_probe_g.project_root);
    kvn_probe_g.project_root = nullptr;
  }
  kvn_probe *probe = KORVANE_G(main_probe);
  if (probe == nullptr) return;
  if (probe->flags & KVN_PROBE_ENABLED) {
    // Only a non-extended sample is flushed to the stream here.
    kvn_probe_disable(probe, !(KORVANE_G(state) & KVN_STATE_EXTENDED_SAMPLE));
  }
  KORVANE_G(state) &= ~(KVN_STATE_EXTENDED_SAMPLE | KVN_STATE_LIGHT);
  kvn_probe_destroy_context(probe);
  KORVANE_G(main_probe) = nullptr;
}

void kvn_probe_info_rows() {
  kvn_probe *probe = KORVANE_G(main_probe);
  if (probe == nullptr) {
    php_info_print_table_row(2, "Main instance", "disabled");
    return;
  }
  php_info_print_table_row(2, "Main instance", "enabled");
  php_info_print_table_end();
  php_info_print_table_start();
  php_info_print_table_colspan_header(2, "Main instance info");
  // Showing the stream type may set the stream up as a side effect.
  if (!(probe->flags & (KVN_PROBE_NETWORK_STREAM | KVN_PROBE_FILE_STREAM)))
    kvn_probe_setup_stream(probe);
  const char *stream = (probe->flags & KVN_PROBE_NETWORK_STREAM) ? "network"
                       : (probe->flags & KVN_PROBE_FILE_STREAM)
                           ? "file"
                           : "Could not set up, please check your configuration";
  php_info_print_table_row(2, "Output stream", stream);
  php_info_print_table_row(2, "Signature validated",
                           (probe->flags & KVN_PROBE_SIGNATURE_OK) ? "yes" : "no");
  php_info_print_table_row(2, "EnvId validated",
                           (probe->flags & KVN_PROBE_SEND_CREDENTIALS) ? "yes" : "no");
  const bool decoded = (probe->flags & KVN_PROBE_DECODED) != 0;
  php_info_print_table_row(2, "Fully decoded", decoded ? "yes" : "no");
  if (decoded) {
    php_info_print_table_row(
        2, "Auto enabled",
        (probe->session->query->request_flags & KVN_QUERY_AUTO_ENABLE) ? "yes" : "no");
  }
}
