// Copyright korvane authors.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "src/browser/browser.h"
#include "src/browser/snippet.h"
#include "src/engine_log.h"

using korvane::ext::kLogDebug;
using korvane::ext::kLogWarning;

namespace {

constexpr char kHandlerName[] = "korvane_apm_ob_handler";
// Passed as the handler's chunk size, so the output layer hands over buffered output once it
// passes 16384 bytes; each call sees only its own chunk.
constexpr size_t kChunkSize = 16384;
// "<script>" and "</script>" around the snippet.
constexpr size_t kTagsLength = 17;

// Set once this request's answer received the script: a later chunk never gets
// a second one, which no Content-Length could account for.
bool g_injected = false;

// Hands the input buffer on unchanged. Ownership, including the free flag, moves to out and in is
// emptied, so the buffer has one owner.
void PassThrough(php_output_context *context) {
  context->out.data = context->in.data;
  context->out.used = context->in.used;
  context->out.size = context->in.size;
  context->out.free = context->in.free;
  context->in.data = nullptr;
  context->in.used = 0;
  context->in.size = 0;
  context->in.free = 0;
}

bool StartsWithNoCase(const char *text, size_t length, std::string_view prefix) {
  // Header names are case-insensitive, hence strncasecmp. The length check keeps the comparison
  // from running past a header shorter than the prefix.
  return length >= prefix.size() && strncasecmp(text, prefix.data(), prefix.size()) == 0;
}

// What the response headers held so far say about the body.
struct Answer {
  bool html = false;
  bool compressed = false;
  bool chunked = false;
  sapi_header_struct *content_length = nullptr;
};

// Any chunked or Content-Encoding header marks the answer. For Content-Type and Content-Length,
// only the first matching header counts.
Answer ReadHeaders() {
  Answer a;
  const sapi_header_struct *content_type = nullptr;
  zend_llist *headers = &SG(sapi_headers).headers;
  zend_llist_position position;
  for (auto *h = static_cast<sapi_header_struct *>(zend_llist_get_first_ex(headers, &position));
       h != nullptr;
       h = static_cast<sapi_header_struct *>(zend_llist_get_next_ex(headers, &position))) {
    if (StartsWithNoCase(h->header, h->header_len, "transfer-encoding: chunked")) a.chunked = true;
    if (StartsWithNoCase(h->header, h->header_len, "content-encoding:")) a.compressed = true;
    if (content_type == nullptr && StartsWithNoCase(h->header, h->header_len, "content-type:"))
      content_type = h;
    if (a.content_length == nullptr &&
        StartsWithNoCase(h->header, h->header_len, "content-length:")) {
      a.content_length = h;
    }
  }
  if (content_type != nullptr) {
    // Skips the 13 bytes of "content-type:" and looks for "html" case-sensitively: "Content-Type:
    // text/html; charset=utf-8" counts as HTML.
    std::string_view rest(content_type->header + 13, content_type->header_len - 13);
    a.html = rest.find("html") != std::string_view::npos;
  } else {
    const char *mime = SG(default_mimetype);
    // With no Content-Type header, the SAPI's default mimetype decides; a missing default counts
    // as HTML.
    a.html = mime == nullptr || strstr(mime, "html") != nullptr;
  }
  return a;
}

}  // namespace

std::string kvn_browser_probe_text(bool with_tags) {
  zend_string *key = KORVANE_G(apm_browser_key);
  std::string snippet = korvane::ext::BrowserProbeSnippet(
      key != nullptr ? std::string_view(ZSTR_VAL(key), ZSTR_LEN(key)) : std::string_view());
  return with_tags ? "<script>" + snippet + "</script>" : snippet;
}

int kvn_apm_output_handler(void **, php_output_context *context) {
  // A clean that is not final discards buffered output. The handler returns without filling out
  // and without looking for a place to inject.
  if ((context->op & PHP_OUTPUT_HANDLER_CLEAN) && !(context->op & PHP_OUTPUT_HANDLER_FINAL))
    return SUCCESS;
  // Once the script is in, or the probe is off, or the chunk is empty, every later chunk passes
  // through unchanged.
  if (!KORVANE_G(apm_browser_probe) || g_injected || context->in.used == 0) {
    PassThrough(context);
    return SUCCESS;
  }
  Answer answer = ReadHeaders();
  // A compressed body cannot be searched, and a length already announced to the
  // client cannot grow.
  if (answer.chunked || answer.compressed || !answer.html ||
      (answer.content_length != nullptr && SG(headers_sent))) {
    PassThrough(context);
    return SUCCESS;
  }
  // Only this chunk is searched, so a marker split across two chunks is not found.
  const size_t at = korvane::ext::BrowserProbeInjectionPoint(context->in.data, context->in.used);
  if (at == std::string_view::npos) {
    PassThrough(context);
    return SUCCESS;
  }
  unsigned long new_length = 0;
  if (answer.content_length != nullptr) {
    const char *number = answer.content_length->header + strlen("content-length:");
    // One space after the colon is skipped. The stored header is then read from its digits, so
    // "Content-Length: 1200" gives 1200.
    if (*number == ' ') number++;
    char *end = nullptr;
    errno = 0;
    const unsigned long old_length = strtoul(number, &end, 10);
    // A length we cannot read is a length we cannot correct: leave the page alone.
    if (end == number || errno != 0) {
      PassThrough(context);
      return SUCCESS;
    }
    new_length = old_length;
  }
  const std::string snippet = kvn_browser_probe_text(false);
  const size_t added = snippet.size() + kTagsLength;
  // Layout: the first `at` bytes, then "<script>", the snippet, "</script>", then the rest. With
  // in.used 1000, at 200 and a 300-byte snippet, added is 317 and out is 1317 bytes. The tail of
  // 800 bytes starts at 517.
  char *out = static_cast<char *>(emalloc(context->in.used + added));
  memcpy(out, context->in.data, at);
  memcpy(out + at, "<script>", 8);
  memcpy(out + at + 8, snippet.data(), snippet.size());
  memcpy(out + at + 8 + snippet.size(), "</script>", 9);
  memcpy(out + at + added, context->in.data + at, context->in.used - at);
  context->out.data = out;
  context->out.used = context->in.used + added;
  context->out.size = context->in.used + added;
  // The buffer was emalloc'd here, so out.free tells the output layer to release it.
  context->out.free = 1;
  g_injected = true;
  if (answer.content_length != nullptr) {
    sapi_header_struct *h = answer.content_length;
    efree(h->header);
    // The header is rewritten in the SAPI list itself: the old text is freed and spprintf returns
    // the new length. A length of 1200 with 317 added becomes "Content-Length: 1517".
    h->header_len = spprintf(&h->header, 0, "Content-Length: %lu", new_length + added);
  }
  return SUCCESS;
}

void kvn_apm_browser_probe_start() {
  // Reset on each sampled request's start, so each answer can get one script.
  g_injected = false;
  zend_string *key = KORVANE_G(apm_browser_key);
  if (key == nullptr || ZSTR_LEN(key) == 0) {
    KVN_LOG(kLogDebug, "APM: No browser key provided, JS auto-injection will be turned off");
    return;
  }
  // Removable like any buffer, so that "while (ob_get_level()) ob_end_clean();" ends.
  php_output_handler *handler = php_output_handler_create_internal(
      kHandlerName, sizeof(kHandlerName) - 1, kvn_apm_output_handler, kChunkSize,
      PHP_OUTPUT_HANDLER_STDFLAGS);
  // If creation fails there is nothing to free. If only starting fails, the created handler is
  // freed.
  if (handler == nullptr || php_output_handler_start(handler) != SUCCESS) {
    KVN_LOG(kLogWarning,
            "APM: could not start internal ob handler. JS auto-injection will be turned off");
    if (handler != nullptr) php_output_handler_free(&handler);
  }
}
