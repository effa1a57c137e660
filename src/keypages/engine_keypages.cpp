// Copyright korvane authors.

#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "src/keypages/keypages.h"

extern "C" {
#include "ext/pcre/php_pcre.h"
}

#include "src/browser/browser.h"
#include "src/engine_log.h"
#include "src/probe/probe.h"
#include "src/timespan.h"
#include "src/trace/message.h"
#include "src/trace/trace.h"

using korvane::ext::kLogDebug;
using korvane::ext::kLogError;
using korvane::ext::kLogWarning;

namespace {

// A pattern starting with '=' is compared, ignoring case, with the whole subject, so "=/page.php"
// matches "/PAGE.PHP" but not "/page.php?x=1". A pattern starting with '/' or '#' is a delimited
// PCRE regex, and any other first character never matches.
bool PatternMatches(const char *pattern, zend_string *subject) {
  if (pattern[0] == '=') return strcasecmp(pattern + 1, ZSTR_VAL(subject)) == 0;
  if (pattern[0] != '/' && pattern[0] != '#') return false;
  // Error reporting is off while compiling and matching, so a bad pattern only logs here and
  // raises no PHP warning inside the request; it is restored on both paths below.
  const int saved = EG(error_reporting);
  EG(error_reporting) = 0;
  zend_string *regex = zend_string_init(pattern, strlen(pattern), 0);
  pcre_cache_entry *pce = pcre_get_compiled_regex_cache(regex);
  zend_string_release(regex);
  bool matched = false;
  if (pce == nullptr) {
    KVN_LOG(kLogWarning, "Can't compile regex '%s', error code %d", pattern, PCRE_G(error_code));
  } else {
    zval count;
    // The cache entry is held only for the match. A non-global match leaves the number of matches
    // as a long in `count`; any other type, on failure, counts as no match.
    php_pcre_pce_incref(pce);
    php_pcre_match_impl(pce, subject, &count, nullptr, 0, 0, 0, 0);
    php_pcre_pce_decref(pce);
    matched = Z_TYPE(count) == IS_LONG && Z_LVAL(count) > 0;
    zval_ptr_dtor(&count);
  }
  EG(error_reporting) = saved;
  return matched;
}

// Matcher type and method compare without case, and a method of '*' takes any method; the pattern
// is tried only after both pass.
bool PageMatches(const kvn_key_page &page, const char *type, const char *method,
                 zend_string *subject) {
  if (strcasecmp(page.matcher_type, type) != 0) return false;
  if (page.http_method[0] != '*' && strcasecmp(page.http_method, method) != 0) return false;
  return PatternMatches(page.matcher_pattern, subject);
}

// A value of the request as it may stand in one protocol line.
std::string Line(std::string_view value) { return korvane::ext::EncodeLineValue(value); }

// The buffer is zeroed first so the line checks below see text ended by a zero byte; true means
// the stream read returned 0.
bool ReadLine(char *buffer, size_t *length) {
  memset(buffer, 0, KVN_LINE_SIZE);
  return kvn_stream_read(&kvn_apm_g.stream, buffer, KVN_LINE_SIZE, length) == 0;
}

// Maps the result for the tracing's request-start hook: a null value or no profile give -1, an
// error gives 0 and a received query gives 1.
int KeyPageHook(const char *type, zend_string *value) {
  if (value == nullptr) return -1;
  switch (kvn_apm_check_automatic_profiling_should_start(type, value)) {
    case KVN_KEY_PAGE_ERROR:
      return 0;
    case KVN_KEY_PAGE_PROFILE:
      return 1;
    default:
      return -1;
  }
}

// Drops the held query and the main probe so nothing later starts a profile with them; tracing is
// left as it was.
void AbortAutomaticProfiling(const char *reason) {
  KVN_LOG(kLogWarning, "%s", reason);
  KVN_LOG(kLogWarning, "Aborting automatic profiling");
  if (kvn_probe_g.apm_profile_query != nullptr) {
    zend_string_release(kvn_probe_g.apm_profile_query);
    kvn_probe_g.apm_profile_query = nullptr;
  }
  kvn_probe_destroy_context(KORVANE_G(main_probe));
  KORVANE_G(main_probe) = nullptr;
}

}  // namespace

void kvn_keypages_minit() {
  kvn_apm_key_page_hook = KeyPageHook;
  kvn_apm_browser_probe_hook = kvn_apm_browser_probe_start;
}

// Linear scan in configuration order, so the first matching page wins; the pointer refers into the
// configuration's own array.
kvn_key_page *kvn_apm_find_key_page(const char *type, const char *method, zend_string *subject) {
  kvn_key_page_list &pages = kvn_apm_config.key_pages;
  for (uint32_t i = 0; i < pages.count; i++) {
    if (PageMatches(pages.items[i], type, method, subject)) return &pages.items[i];
  }
  return nullptr;
}

int kvn_apm_check_automatic_profiling_should_start(const char *type, zend_string *subject) {
  const char *method = SG(request_info).request_method;
  // Without a request method no page's method can be checked, so the exchange is skipped.
  if (method == nullptr) {
    KVN_LOG(kLogWarning, "APM: Cannot start, current request method cannot be computed");
    return KVN_KEY_PAGE_NONE;
  }
  kvn_key_page *page = kvn_apm_find_key_page(type, method, subject);
  // The first matching page decides, also when it asks for no profile.
  if (page == nullptr || !page->profile) return KVN_KEY_PAGE_NONE;
  // Each exchange opens its own stream, which is destroyed after the dialogue whatever its result;
  // failing to open counts as an error, not as no profile.
  if (!kvn_apm_open_stream()) return KVN_KEY_PAGE_ERROR;
  const int saved = EG(error_reporting);
  EG(error_reporting) = 0;
  const int result = kvn_apm_request_profile_query(page, kvn_apm_g.request_uri);
  EG(error_reporting) = saved;
  kvn_stream_destroy(&kvn_apm_g.stream);
  return result;
}

// Writes one request of 'key: value' lines ended by an empty line, then reads a status line. With
// success true, the lines up to an empty line may carry a query; with success false, one more line
// is read and the page stops asking.
int kvn_apm_request_profile_query(kvn_key_page *page, zend_string *uri) {
  kvn_stream *stream = &kvn_apm_g.stream;
  const char *method = SG(request_info).request_method;
  std::string request = "file-format: KorvaneApmRequestProfileQuery\nuri: ";
  request += uri != nullptr ? Line(std::string_view(ZSTR_VAL(uri), ZSTR_LEN(uri))) : "";
  request += "\nmethod: " + Line(method != nullptr ? method : "");
  request += "\nkey-page-id: " + Line(page->id) + "\n";
  zend_string *id = KORVANE_G(env_id);
  zend_string *token = KORVANE_G(env_token);
  // The auth line is sent only when both id and token are non-empty.
  if (id != nullptr && token != nullptr && ZSTR_LEN(id) > 0 && ZSTR_LEN(token) > 0) {
    request += "korvane-auth: " + Line(std::string_view(ZSTR_VAL(id), ZSTR_LEN(id))) + ":" +
               Line(std::string_view(ZSTR_VAL(token), ZSTR_LEN(token))) + "\n";
  }
  request += "\n";
  if (kvn_stream_write(stream, request.data(), request.size()) != 0) return KVN_KEY_PAGE_ERROR;

  char line[KVN_LINE_SIZE];
  size_t length = 0;
  if (!ReadLine(line, &length)) return KVN_KEY_PAGE_ERROR;
  // The line must hold "status: " (8 bytes) and end in a newline; for "status: success=true\n" (21
  // bytes) the form text is the 12 bytes from offset 8.
  if (strstr(line, "status: ") == nullptr || length == 0 || line[length - 1] != '\n' ||
      length < 9) {
    KVN_LOG(kLogWarning, "APM: Can't decode agent communication while checking signature");
    return KVN_KEY_PAGE_ERROR;
  }
  auto status = korvane::ext::ParseFormQuery(std::string_view(line + 8, length - 9));
  auto success = status.find("success");
  // Prefix tests, so any value starting with "true" or "false" is taken as that answer.
  if (success != status.end() && success->second.rfind("true", 0) == 0) {
    zend_string *query = nullptr;
    for (;;) {
      if (!ReadLine(line, &length)) {
        if (query != nullptr) zend_string_release(query);
        return KVN_KEY_PAGE_ERROR;
      }
      if (length == 1 && line[0] == '\n') break;
      constexpr std::string_view kQuery = "korvane-query: ";
      // The last query line wins; each one clears the page's profile flag, so this process never
      // asks for that page again.
      if (length >= kQuery.size() && strncmp(line, kQuery.data(), kQuery.size()) == 0) {
        size_t end = length;
        if (end > kQuery.size() && line[end - 1] == '\n') end--;
        if (query != nullptr) zend_string_release(query);
        query = zend_string_init(line + kQuery.size(), end - kQuery.size(), 0);
        page->profile = 0;
      }
    }
    // Success without any query line is an error and leaves the page's flag set, so a later
    // request may ask again.
    if (query == nullptr) return KVN_KEY_PAGE_ERROR;
    if (kvn_probe_g.apm_profile_query != nullptr)
      zend_string_release(kvn_probe_g.apm_profile_query);
    kvn_probe_g.apm_profile_query = query;
    return KVN_KEY_PAGE_PROFILE;
  }
  if (success != status.end() && success->second.rfind("false", 0) == 0) {
    page->profile = 0;
    KVN_LOG(kLogDebug, "APM: The agent did not return a signature");
    return ReadLine(line, &length) ? KVN_KEY_PAGE_NONE : KVN_KEY_PAGE_ERROR;
  }
  KVN_LOG(kLogWarning, "APM: Can't decode agent communication while checking signature");
  return KVN_KEY_PAGE_ERROR;
}

void kvn_apm_check_controllername() {
  if (!kvn_apm_is_tracing() || !kvn_probe_g.web || KORVANE_G(controller_name) == nullptr) return;
  const int result =
      kvn_apm_check_automatic_profiling_should_start("controller", KORVANE_G(controller_name));
  // Only reached for traced web requests with a controller name; on an error the request stays
  // traced.
  if (result == KVN_KEY_PAGE_ERROR) {
    KVN_LOG(
        kLogError,
        "The controller matches a key-page but an error occurred while retrieving the signature.");
    return;
  }
  if (result != KVN_KEY_PAGE_PROFILE) return;
  KVN_LOG(kLogDebug, "The controller matches a key-page. Triggering a profile.");
  if (kvn_apm_is_extended_sample()) {
    // The extended sample's profile is dropped unsent; a real profile replaces it.
    KORVANE_G(state) &= ~(KVN_STATE_EXTENDED_SAMPLE | KVN_STATE_LIGHT);
    kvn_probe_disable_and_reinit();
    kvn_probe_destroy_context(KORVANE_G(main_probe));
    KORVANE_G(main_probe) = nullptr;
  }
  // A failure in any of the next three steps drops the query and the main probe and leaves tracing
  // on.
  if (kvn_probe_create_main_instance_context() != 0) {
    AbortAutomaticProfiling(
        "APM: Cannot trigger an automatic profiling. Cannot create the main instance.");
    return;
  }
  kvn_probe *probe = KORVANE_G(main_probe);
  kvn_query *q = probe->session->query;
  if (!(q->request_flags & KVN_QUERY_AUTO_ENABLE)) {
    AbortAutomaticProfiling(
        "APM: Cannot trigger an automatic profiling. Probe is not in auto-enabled mode.");
    return;
  }
  if (kvn_probe_enable(probe) != 0) {
    AbortAutomaticProfiling("APM: Cannot trigger an automatic profiling. Probe cannot be enabled.");
    return;
  }
  // Tracing stops before the profile starts, and the late-start state marks a profile begun
  // mid-request; the enabled-at-start flag is set only if the start succeeded.
  kvn_apm_disable_tracing();
  KORVANE_G(state) |= KVN_STATE_LATE_START;
  if (kvn_probe_start_profile(q) == 0) {
    probe->flags |= KVN_PROBE_ENABLED_AT_START;
  }
}
