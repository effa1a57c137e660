// Copyright korvane authors.
//
// The extension's side of the profiler dialogue: the request lines, the agent's
// reply and keys, the project files the agent asks for, and the header section
// (INI values, constants, instrumented functions, timespan selectors).

#include <cstring>
#include <string>

#include "src/engine_log.h"
#include "src/escape.h"
#include "src/probe/probe.h"
#include "src/probe/wire.h"
#include "src/profiler/engine_profiler.h"

using korvane::ext::kLogDebug;
using korvane::ext::kLogInfo;
using korvane::ext::kLogWarning;

namespace {

// Runs the extension's side of one exchange with the agent over the probe's stream.
// kvn_agent_handshake writes an optional auth line, the query line, a capability line and a blank
// line. It then reads one reply line, which is either an error or a response. Options in the
// response make it send project files as size blocks, read an optional keys line, and then read
// header lines up to a blank line. Those header lines fill the query's timespan tables, the
// function-argument table, and the session's INI and constant tables. Finished marks the reply as
// decoded, so a later enable does not repeat the exchange.
bool StartsWith(const char *line, const char *prefix) {
  return strncmp(line, prefix, strlen(prefix)) == 0;
}

// The text without its last byte (the line's LF), as a request-memory string.
zend_string *LineValue(const char *text) {
  size_t n = strlen(text);
  // Only one trailing LF is removed; a CR before it stays. For example, "memory_limit\n" becomes a
  // 12-byte string.
  if (n > 0 && text[n - 1] == '\n') n--;
  return zend_string_init(text, n, 0);
}

// Appends "&key=" and the escaped value.
void AppendEscaped(smart_str *out, const char *key, zend_string *value) {
  // A null value adds nothing, not even the key, so optional query fields simply drop out of the
  // line.
  if (value == nullptr) return;
  smart_str_appends(out, key);
  const char *escaped = nullptr;
  size_t length = 0;
  // The return value tells whether escaped was allocated and must be released here; otherwise the
  // bytes are used as they are.
  bool release =
      kvn_replace_bad_chars(ZSTR_VAL(value), ZSTR_LEN(value), &escaped, &length, nullptr);
  smart_str_appendl(out, escaped, length);
  if (release) efree(const_cast<char *>(escaped));
}

// The table is created on first use. ZVAL_PTR_DTOR makes zend_hash_destroy release every stored
// value; size is only an initial hint.
HashTable *EnsureTable(HashTable **table, uint32_t size) {
  if (*table == nullptr) {
    ALLOC_HASHTABLE(*table);
    zend_hash_init(*table, size, nullptr, ZVAL_PTR_DTOR, 0);
  }
  return *table;
}

void AddSelector(HashTable **table, const char *name, size_t length) {
  HashTable *t = EnsureTable(table, 32);
  // The first occurrence wins. The stored value is null because only the keys are read later, when
  // the timespan selection is built.
  if (zend_hash_str_exists(t, name, length)) return;
  zval empty;
  ZVAL_NULL(&empty);
  zend_hash_str_add(t, name, length, &empty);
}

// Adds name -> value unless the name is present. Credentials of the extension
// never leave the process, and values of names that look secret are masked.
void AddExported(HashTable **table, const char *name, size_t name_length, zval *value) {
  HashTable *t = EnsureTable(table, 8);
  // A repeated name keeps its first value, so the agent cannot replace a masked entry with a later
  // line.
  if (zend_hash_str_exists(t, name, name_length)) return;
  std::string_view n(name, name_length);
  zval copy;
  if (korvane::ext::IsOwnCredentialSetting(n) || korvane::ext::LooksSecret(n)) {
    ZVAL_STRINGL(&copy, "********", 8);
  } else {
    // The table takes its own reference, and the caller still owns value.
    ZVAL_COPY(&copy, value);
  }
  zend_hash_str_add(t, name, name_length, &copy);
}

void TakeIni(kvn_probe_session *session, const char *rest) {
  zend_string *name = LineValue(rest);
  zend_ini_entry *entry =
      static_cast<zend_ini_entry *>(zend_hash_find_ptr(EG(ini_directives), name));
  if (entry == nullptr) {
    KVN_LOG(kLogInfo, "Could not find ini setting '%s'", ZSTR_VAL(name));
  } else {
    // A setting changed at runtime reports orig_value, the value it had before the change. An
    // entry without any value is exported as an empty string.
    zend_string *value = entry->modified && entry->orig_value ? entry->orig_value : entry->value;
    zval v;
    if (value != nullptr)
      ZVAL_STR_COPY(&v, value);
    else
      ZVAL_EMPTY_STRING(&v);
    AddExported(&session->ini, ZSTR_VAL(name), ZSTR_LEN(name), &v);
    // AddExported took its own reference, so the local one is dropped whether or not it was
    // stored.
    zval_ptr_dtor(&v);
  }
  zend_string_release(name);
}

void TakeConstant(kvn_probe_session *session, const char *rest) {
  zend_string *text = LineValue(rest);
  const char *colons = strstr(ZSTR_VAL(text), "::");
  if (colons != nullptr) {
    // Only the class part is lowercased to match class_table keys; the constant name after "::"
    // stays case-sensitive. For example, "App\Kernel::VERSION" looks up "app\kernel" and
    // "VERSION".
    zend_string *class_name =
        zend_string_tolower(zend_string_init(ZSTR_VAL(text), colons - ZSTR_VAL(text), 0));
    const char *constant = colons + 2;
    auto *ce = static_cast<zend_class_entry *>(zend_hash_find_ptr(EG(class_table), class_name));
    if (ce == nullptr) {
      KVN_LOG(kLogInfo, "Could not find class '%s' when parsing 'Korvane-Const'",
              ZSTR_VAL(class_name));
    } else {
      auto *c = static_cast<zend_class_constant *>(
          zend_hash_str_find_ptr(&ce->constants_table, constant, strlen(constant)));
      // A constant still held as an unevaluated expression is reported as not found instead of
      // being exported.
      if (c == nullptr || Z_TYPE(c->value) == IS_CONSTANT_AST) {
        KVN_LOG(kLogInfo, "Could not find constant '%s::%s'", ZSTR_VAL(class_name), constant);
      } else {
        // The entry is keyed by the constant name without its class, so X from two classes shares
        // one slot and the first one stored wins.
        AddExported(&session->constants, constant, strlen(constant), &c->value);
      }
    }
    zend_string_release(class_name);
  } else {
    zval *value = zend_get_constant_str(ZSTR_VAL(text), ZSTR_LEN(text));
    if (value == nullptr) {
      KVN_LOG(kLogInfo, "Could not find constant '%s'", ZSTR_VAL(text));
    } else {
      AddExported(&session->constants, ZSTR_VAL(text), ZSTR_LEN(text), value);
    }
  }
  zend_string_release(text);
}

// Sends one size block: the size actually read, then exactly those bytes.
int SendBlock(kvn_probe *probe, const char *header, const char *data, size_t length) {
  // The size line is written even for zero; the return code is then 0 and no data follows.
  // Otherwise the result is that of the data write.
  kvn_stream_write_va(&probe->stream, "%s%zu\n", header, length);
  if (length == 0) return 0;
  return kvn_stream_write(&probe->stream, data, length);
}

int SendYaml(kvn_probe *probe) {
  // Configuration text already held by the probe is sent instead of reading any file.
  if (probe->configuration_text != nullptr) {
    return SendBlock(probe, "Korvane-Yaml-Size: ", ZSTR_VAL(probe->configuration_text),
                     ZSTR_LEN(probe->configuration_text));
  }
  zend_string *text = nullptr;
  // .korvane.yaml is tried first and .korvane.yml second. A read failure or an empty file counts
  // as absent, and when both are absent a size of 0 is sent.
  if (kvn_read_project_file(".korvane.yaml", &text) != 0 || ZSTR_LEN(text) == 0) {
    if (text != nullptr) zend_string_release(text);
    text = nullptr;
    if (kvn_read_project_file(".korvane.yml", &text) != 0 || ZSTR_LEN(text) == 0) {
      if (text != nullptr) zend_string_release(text);
      text = nullptr;
    }
  }
  int rc = text != nullptr ? SendBlock(probe, "Korvane-Yaml-Size: ", ZSTR_VAL(text), ZSTR_LEN(text))
                           : SendBlock(probe, "Korvane-Yaml-Size: ", nullptr, 0);
  if (text != nullptr) zend_string_release(text);
  return rc;
}

int SendComposerLock(kvn_probe *probe) {
  zend_string *text = nullptr;
  // A missing or empty lock file is announced as size 0, so the agent still gets its size line.
  if (kvn_read_project_file("composer.lock", &text) != 0 || ZSTR_LEN(text) == 0) {
    if (text != nullptr) zend_string_release(text);
    return SendBlock(probe, "Composer-Lock-Size: ", nullptr, 0);
  }
  int rc = SendBlock(probe, "Composer-Lock-Size: ", ZSTR_VAL(text), ZSTR_LEN(text));
  zend_string_release(text);
  return rc;
}

void Finished(kvn_probe *probe) {
  // kvn_probe_enable skips the exchange while REPLY_DECODED is set, and kvn_probe_close_stream
  // clears both flags.
  probe->flags |= KVN_PROBE_REPLY_DECODED | KVN_PROBE_HANDSHAKE_DONE;
}

}  // namespace

// The format is "name pos[.key],pos[.key]...". For example, "save 1,2.id" stores save with
// position 1 without a key and position 2 with key "id". It returns -1 only when the name part is
// malformed; a line without usable arguments, or a name already registered, still returns 0.
int kvn_parse_fn_args(kvn_probe_session *, const char *text) {
  while (*text == ' ' || *text == '\t') text++;
  std::string line(text);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' ||
                           line.back() == '\r')) {
    line.pop_back();
  }
  size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    KVN_LOG(kLogWarning, "Could not parse Fn-args, expecting space after function name");
    return -1;
  }
  std::string name = line.substr(0, blank);
  if (!name.empty() && name.back() == ':') {
    KVN_LOG(kLogWarning,
            "Could not parse Fn-args, function name should not be followed by a colon");
    return -1;
  }
  std::string args = line.substr(blank + 1);
  struct Arg {
    int32_t position;
    std::string key;
    bool has_key;
  };
  Arg parsed[64];
  uint32_t count = 0;
  int index = 0;
  size_t start = 0;
  while (start <= args.size()) {
    size_t end = args.find(',', start);
    if (end == std::string::npos) end = args.size();
    std::string piece = args.substr(start, end - start);
    start = end + 1;
    // Empty pieces, as in "1,,2", are skipped without using up an argument index, so warnings
    // number only non-empty pieces.
    if (piece.empty()) continue;
    const int this_index = index++;
    // A piece must begin as a number; strtol then reads its leading integer, so "2.id" gives
    // position 2.
    if (static_cast<unsigned char>(piece[0]) > '9' ||
        !is_numeric_string_ex(piece.data(), piece.size(), nullptr, nullptr, true, nullptr,
                              nullptr)) {
      KVN_LOG(kLogWarning, "Fn-args: argument %d is non numeric for function %s()", this_index,
              name.c_str());
      continue;
    }
    long position = strtol(piece.c_str(), nullptr, 10);
    // Position 0 is dropped, and once 64 arguments are held the rest are silently dropped.
    if (position == 0 || count == sizeof parsed / sizeof parsed[0]) continue;
    size_t dot = piece.find('.');
    parsed[count].position = static_cast<int32_t>(position);
    parsed[count].has_key = dot != std::string::npos;
    parsed[count].key = dot != std::string::npos ? piece.substr(dot + 1) : std::string();
    count++;
  }
  if (count == 0) return 0;
  HashTable *table = kvn_fn_args_table();
  // The first specification registered for a function name stays; later lines for the same name
  // change nothing.
  if (table == nullptr || zend_hash_str_exists(table, name.data(), name.size())) return 0;
  kvn_fn_args *entry = kvn_fn_args_new(count);
  if (entry == nullptr) return 0;
  for (uint32_t i = 0; i < count; i++) {
    entry->args[i].position = parsed[i].position;
    if (parsed[i].has_key) {
      // Keys are copied with strndup, so they live in malloc memory owned by the entry and not in
      // request memory.
      entry->args[i].key = strndup(parsed[i].key.data(), parsed[i].key.size());
      entry->args[i].key_length = parsed[i].key.size();
    }
  }
  zend_hash_str_add_ptr(table, name.data(), name.size(), entry);
  return 0;
}

int kvn_agent_handshake(kvn_probe *probe) {
  kvn_probe_session *session = probe->session;
  kvn_query *q = session->query;
  kvn_stream *stream = &probe->stream;
  // A file sink keeps everything it is sent: credentials never go there.
  if ((probe->flags & KVN_PROBE_SEND_CREDENTIALS) && !(probe->flags & KVN_PROBE_FILE_STREAM)) {
    kvn_stream_write_va(stream, "Korvane-Auth: %s:%s\n", ZSTR_VAL(session->probe_id),
                        ZSTR_VAL(session->probe_token));
  }
  smart_str query = {};
  smart_str_appends(&query, "Korvane-Query: ");
  smart_str_append(&query, q->signed_part);
  smart_str_appends(&query, "&signature=");
  smart_str_append(&query, q->signature);
  smart_str_appends(&query, "&aggreg_samples=");
  smart_str_append_unsigned(&query, q->samples);
  AppendEscaped(&query, "&profile_title=", q->profile_title);
  AppendEscaped(&query, "&sub_profile=", q->sub_profile);
  AppendEscaped(&query, "&config_yml=", q->config_yml);
  smart_str_appendc(&query, '\n');
  smart_str_0(&query);
  // The query carries the signature: the log shows its length only.
  KVN_LOG(kLogDebug, "Sending Korvane-Query as of (%zu bytes)", ZSTR_LEN(query.s));
  // Request data never holds a NUL or a raw line break here: the signed part and
  // signature are sent as received, and a line break in them would split the line.
  for (size_t i = 0; i + 1 < ZSTR_LEN(query.s); i++) {
    char &c = ZSTR_VAL(query.s)[i];
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  kvn_stream_write(stream, ZSTR_VAL(query.s), ZSTR_LEN(query.s));
  smart_str_free(&query);
  const uint64_t pf = q->profiling_flags;
  const uint32_t rf = q->request_flags;
  // Each option is appended only when its flag is set, and "config" always closes the list. The
  // version text from kvn_probe_g overrides the compiled PHP version when present.
  kvn_stream_write_va(stream, "Korvane-Probe: php-%s%s%s%s%s%s%s%s, config\n",
                      kvn_probe_g.php_version ? kvn_probe_g.php_version : PHP_VERSION,
                      (pf & KVN_FLAG_PROJECT_FILE) ? ", korvane_yml" : "",
                      (rf & (KVN_QUERY_YAML_DUMP | KVN_QUERY_DIR_DUMP)) ? ", noop" : "",
                      (pf & KVN_FLAG_TIMESPANS) ? ", timespan" : "",
                      (rf & KVN_QUERY_NO_PRUNING) ? ", no_pruning" : "",
                      (rf & KVN_QUERY_NO_SIGNATURE_FORWARDING) ? ", no_signature_forwarding" : "",
                      (rf & KVN_QUERY_NO_ANON) ? ", no_anon" : "",
                      (rf & KVN_QUERY_COMPOSER) ? ", composer_lock" : "");
  // The empty line ends the request, and the agent answers after it.
  kvn_stream_write(stream, "\n", 1);

  char line[KVN_LINE_SIZE];
  // A read failure returns without storing a reply or calling Finished, so a retry would start the
  // exchange over.
  if (kvn_stream_read(stream, line, sizeof line, nullptr) != 0) return -1;
  static const char kResponse[] = "Korvane-Response: ";
  static const char kErrorPrefix[] = "Korvane-Error: ";
  // An error from the agent becomes the reply, which is later sent as the response header. The
  // exchange counts as done, so it is not tried again.
  if (StartsWith(line, kErrorPrefix)) {
    KVN_LOG(kLogDebug, "Found %s", line);
    kvn_probe_set_reply(session, line);
    Finished(probe);
    return -1;
  }
  if (!StartsWith(line, kResponse)) {
    KVN_LOG(kLogDebug, "Could not find 'Korvane-Error', copying it as HTTP header");
    size_t n = strlen(line);
    // Only the trailing LF is cut, so the wrapped line stays a single line inside the 102 error
    // text.
    if (n > 0 && line[n - 1] == '\n') line[--n] = 0;
    char reply[KVN_LINE_SIZE];
    snprintf(reply, sizeof reply, "Korvane-Error: 102 Invalid agent response (%s)", line);
    kvn_probe_set_reply(session, reply);
    Finished(probe);
    return -1;
  }
  KVN_LOG(kLogDebug, "Found Korvane-Response: '%s'", line);
  kvn_probe_set_reply(session, line);
  const char *text = line + sizeof kResponse - 1;
  // Options are matched as substrings anywhere in the response. Without "continue=true" this
  // sample is the last one.
  if (strstr(text, "continue=true") == nullptr) probe->flags |= KVN_PROBE_LAST_SAMPLE;
  if (strstr(text, "first_sample=true") != nullptr) {
    probe->flags |= KVN_PROBE_FIRST_SAMPLE;
    KVN_LOG(kLogDebug, "Current sample is first\n");
  }
  // The requested files go out in this fixed order, YAML and then the lock file, before the next
  // agent line is read.
  if (strstr(text, "korvane_yml=true") != nullptr) {
    if (!(probe->flags & KVN_PROBE_FIRST_SAMPLE)) KVN_LOG(kLogDebug, ".korvane.yml file asked");
    if (SendYaml(probe) != 0) return -1;
  }
  if (strstr(text, "composer_lock=true") != nullptr) {
    KVN_LOG(kLogDebug, "composer_lock file asked");
    if (SendComposerLock(probe) != 0) return -1;
  }
  if (kvn_stream_read(stream, line, sizeof line, nullptr) != 0) return -1;
  int result = 0;
  // A keys line is recognised only directly after the response. A parse error becomes the return
  // value, but header reading still goes on.
  if (StartsWith(line, "Korvane-Keys: ")) {
    KVN_LOG(kLogDebug, "Found Korvane-Keys, parsing...");
    result = kvn_take_keys_line(line + strlen("Korvane-Keys: "));
    if (kvn_stream_read(stream, line, sizeof line, nullptr) != 0) return -1;
  }
  unsigned ignored = 0;
  // Lines are read until one is exactly "\n". Timespan and function-argument lines count as
  // ignored unless the query enabled those features.
  for (;;) {
    if (strcmp(line, "\n") == 0) {
      if (ignored > 0) KVN_LOG(kLogInfo, "Ignored %u lines from agent", ignored);
      Finished(probe);
      return result;
    }
    if ((q->profiling_flags & KVN_FLAG_TIMESPANS) && StartsWith(line, "Korvane-Timespan: ")) {
      zend_string *value = LineValue(line + strlen("Korvane-Timespan: "));
      // "=name" adds an exact selector and "^text" adds a prefix selector. An empty value starts
      // with the terminating NUL and is logged as malformed.
      if (ZSTR_VAL(value)[0] == '=') {
        AddSelector(&q->exact_timespans, ZSTR_VAL(value) + 1, ZSTR_LEN(value) - 1);
      } else if (ZSTR_VAL(value)[0] == '^') {
        AddSelector(&q->prefix_timespans, ZSTR_VAL(value) + 1, ZSTR_LEN(value) - 1);
      } else {
        KVN_LOG(kLogInfo, "Couldn't parse Korvane-Timespan, ignoring malformed line '%s'",
                ZSTR_VAL(value));
      }
      zend_string_release(value);
    } else if ((q->profiling_flags & KVN_FLAG_FN_ARGS) && StartsWith(line, "Korvane-Fn-Args: ")) {
      kvn_parse_fn_args(session, line + strlen("Korvane-Fn-Args: "));
    } else if (StartsWith(line, "Korvane-Ini: ")) {
      TakeIni(session, line + strlen("Korvane-Ini: "));
    } else if (StartsWith(line, "Korvane-Const: ")) {
      TakeConstant(session, line + strlen("Korvane-Const: "));
    } else {
      ignored++;
    }
    // A read failure inside the header section returns -1 without Finished, so REPLY_DECODED stays
    // clear.
    if (kvn_stream_read(stream, line, sizeof line, nullptr) != 0) return -1;
  }
}
