// Copyright korvane authors.
//
// Functions that only test builds offer to PHP code, so that .phpt tests can
// decode queries, drive an agent stream against a scripted peer, take keys lines,
// check signatures and search project files. Release builds link
// engine_testing_none.cpp instead.

#include "src/probe/probe.h"

#include <sys/socket.h>

extern "C" {
#include "main/php_network.h"
}

namespace {

void AddText(zval *array, const char *key, zend_string *value) {
  if (value == nullptr)
    add_assoc_null(array, key);
  else
    add_assoc_str(array, key, zend_string_copy(value));
}

// korvane_test_decode_query(string $query): array|false
ZEND_FUNCTION(korvane_test_decode_query) {
  zend_string *text;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(text)
  ZEND_PARSE_PARAMETERS_END();
  kvn_probe *probe = kvn_probe_new_context();
  probe->session->query_text = zend_string_copy(text);
  if (kvn_probe_decode_query(probe) != 0) {
    kvn_probe_destroy_context(probe);
    RETURN_FALSE;
  }
  kvn_query *q = probe->session->query;
  array_init(return_value);
  AddText(return_value, "signature", q->signature);
  AddText(return_value, "fixed_signature", q->fixed_signature);
  AddText(return_value, "signed_part", q->signed_part);
  AddText(return_value, "profile_title", q->profile_title);
  AddText(return_value, "sub_profile", q->sub_profile);
  AddText(return_value, "config_yml", q->config_yml);
  AddText(return_value, "agent_ids", q->agent_ids);
  add_assoc_double(return_value, "expires", q->expires);
  add_assoc_long(return_value, "profiling_flags", static_cast<zend_long>(q->profiling_flags));
  add_assoc_long(return_value, "request_flags", q->request_flags);
  add_assoc_long(return_value, "samples", q->samples);
  add_assoc_long(return_value, "timespan_threshold", q->timespan_threshold);
  kvn_probe_destroy_context(probe);
}

struct timeval Timeval(zend_long ms) {
  return {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

long Milliseconds(const struct timeval &t) {
  return static_cast<long>(t.tv_sec) * 1000 + static_cast<long>(t.tv_usec) / 1000;
}

// The read and write time-outs a connected socket stream holds, in ms.
void AddTimeouts(zval *array, php_stream *s) {
  zval timeouts;
  array_init(&timeouts);
  add_next_index_long(&timeouts,
                      Milliseconds(static_cast<php_netstream_data_t *>(s->abstract)->timeout));
  php_socket_t fd = -1;
  struct timeval sent = {};
  socklen_t size = sizeof sent;
  if (php_stream_cast(s, PHP_STREAM_AS_SOCKETD, reinterpret_cast<void **>(&fd), 0) == SUCCESS &&
      getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sent, &size) == 0) {
    add_next_index_long(&timeouts, Milliseconds(sent));
  }
  add_assoc_zval(array, "timeouts", &timeouts);
}

// korvane_test_stream(string $address, array $writes, int $reads, int $timeout_ms = 0): array
// Opens a stream (with its own I/O time-out unless timeout_ms is given), writes
// each text, reads lines; answers the set-up result, the time-outs of a socket,
// the write results and the lines read (false for a failed read).
ZEND_FUNCTION(korvane_test_stream) {
  zend_string *address;
  HashTable *writes;
  zend_long reads;
  zend_long timeout_ms = 0;
  ZEND_PARSE_PARAMETERS_START(3, 4)
  Z_PARAM_STR(address)
  Z_PARAM_ARRAY_HT(writes)
  Z_PARAM_LONG(reads)
  Z_PARAM_OPTIONAL
  Z_PARAM_LONG(timeout_ms)
  ZEND_PARSE_PARAMETERS_END();
  kvn_stream stream = {};
  stream.address = zend_string_copy(address);
  array_init(return_value);
  const struct timeval saved = kvn_stream_io_timeout;
  if (timeout_ms > 0) {
    kvn_stream_io_timeout = Timeval(timeout_ms);
  }
  int setup = kvn_stream_setup(&stream);
  kvn_stream_io_timeout = saved;
  add_assoc_long(return_value, "setup", setup);
  if (setup == 1) AddTimeouts(return_value, stream.stream);
  zval written, lines;
  array_init(&written);
  array_init(&lines);
  if (setup != 0) {
    zval *item;
    ZEND_HASH_FOREACH_VAL(writes, item) {
      if (Z_TYPE_P(item) == IS_ARRAY) {
        // [format, argument]: a formatted line.
        zval *format = zend_hash_index_find(Z_ARRVAL_P(item), 0);
        zval *argument = zend_hash_index_find(Z_ARRVAL_P(item), 1);
        if (format && argument && Z_TYPE_P(format) == IS_STRING &&
            Z_TYPE_P(argument) == IS_STRING) {
          add_next_index_long(
              &written, kvn_stream_write_va(&stream, Z_STRVAL_P(format), Z_STRVAL_P(argument)));
        }
      } else if (Z_TYPE_P(item) == IS_STRING) {
        add_next_index_long(&written,
                            Z_STRLEN_P(item) == 0
                                ? kvn_stream_write_string(&stream, "")
                                : kvn_stream_write(&stream, Z_STRVAL_P(item), Z_STRLEN_P(item)));
      }
    }
    ZEND_HASH_FOREACH_END();
    for (zend_long i = 0; i < reads; i++) {
      char line[KVN_LINE_SIZE];
      size_t length = 0;
      if (kvn_stream_read(&stream, line, sizeof line, &length) != 0) {
        add_next_index_bool(&lines, 0);
        break;
      }
      add_next_index_stringl(&lines, line, length);
    }
  }
  add_assoc_zval(return_value, "written", &written);
  add_assoc_zval(return_value, "lines", &lines);
  if (stream.stream != nullptr) {
    kvn_stream_destroy(&stream);
  } else {
    zend_string_release(stream.address);
  }
}

// korvane_test_io_timeout(int $ms): void — the I/O time-out of the streams that
// connect later in this process (probes' too).
ZEND_FUNCTION(korvane_test_io_timeout) {
  zend_long timeout_ms;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_LONG(timeout_ms)
  ZEND_PARSE_PARAMETERS_END();
  kvn_stream_io_timeout = Timeval(timeout_ms);
}

// korvane_test_take_keys(string $line): int — the keys line text after its prefix.
ZEND_FUNCTION(korvane_test_take_keys) {
  zend_string *line;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(line)
  ZEND_PARSE_PARAMETERS_END();
  RETURN_LONG(kvn_take_keys_line(ZSTR_VAL(line)));
}

// korvane_test_check_signature(string $query): int|false — 0 verified or passed
// without keys (flag 0x4 tells them apart through the second element), -1 refused.
ZEND_FUNCTION(korvane_test_check_signature) {
  zend_string *text;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(text)
  ZEND_PARSE_PARAMETERS_END();
  kvn_probe *probe = kvn_probe_new_context();
  probe->session->query_text = zend_string_copy(text);
  if (kvn_probe_decode_query(probe) != 0) {
    kvn_probe_destroy_context(probe);
    RETURN_FALSE;
  }
  int rc = kvn_probe_check_signature(probe);
  array_init(return_value);
  add_next_index_long(return_value, rc);
  add_next_index_bool(return_value, (probe->flags & KVN_PROBE_SIGNATURE_OK) != 0);
  kvn_probe_destroy_context(probe);
}

// korvane_test_project_file(string $name): string|false
ZEND_FUNCTION(korvane_test_project_file) {
  zend_string *name;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(name)
  ZEND_PARSE_PARAMETERS_END();
  zend_string *text = nullptr;
  if (kvn_read_project_file(ZSTR_VAL(name), &text) != 0) RETURN_FALSE;
  RETURN_STR(text);
}

// korvane_test_find_upward(string $name, bool $directory): string|false
ZEND_FUNCTION(korvane_test_find_upward) {
  zend_string *name;
  bool directory;
  ZEND_PARSE_PARAMETERS_START(2, 2)
  Z_PARAM_STR(name)
  Z_PARAM_BOOL(directory)
  ZEND_PARSE_PARAMETERS_END();
  zend_string *found = kvn_find_upward(ZSTR_VAL(name), directory);
  if (found == nullptr) RETURN_FALSE;
  RETURN_STR(found);
}

// korvane_test_dump_dot_dir(string $reply): int — writes the dump to the output.
ZEND_FUNCTION(korvane_test_dump_dot_dir) {
  zend_string *reply;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(reply)
  ZEND_PARSE_PARAMETERS_END();
  kvn_probe *probe = kvn_probe_new_context();
  kvn_probe_set_reply(probe->session, ZSTR_VAL(reply));
  int rc = kvn_dump_dot_dir(probe->session, KVN_PROBE_NO_HEADER);
  kvn_probe_destroy_context(probe);
  RETURN_LONG(rc);
}

// korvane_test_subprofile_query(): array|null — a sub-profile query of the main probe.
ZEND_FUNCTION(korvane_test_subprofile_query) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_subprofile_query *q = kvn_subprofile_query_create(KORVANE_G(main_probe));
  if (q == nullptr) RETURN_NULL();
  array_init(return_value);
  add_assoc_str(return_value, "query", zend_string_copy(q->query));
  add_assoc_str(return_value, "sub_profile", zend_string_copy(q->sub_profile));
  add_assoc_str(return_value, "header", zend_string_copy(q->header_line));
  kvn_subprofile_query_free(q);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_one, 0, 0, 1)
ZEND_ARG_INFO(0, a)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_two, 0, 0, 2)
ZEND_ARG_INFO(0, a)
ZEND_ARG_INFO(0, b)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_stream, 0, 0, 3)
ZEND_ARG_INFO(0, address)
ZEND_ARG_INFO(0, writes)
ZEND_ARG_INFO(0, reads)
ZEND_ARG_INFO(0, timeout_ms)
ZEND_END_ARG_INFO()

// clang-format off
const zend_function_entry kProbeTestFunctions[] = {
    ZEND_FE(korvane_test_decode_query, arginfo_one)
    ZEND_FE(korvane_test_stream, arginfo_stream)
    ZEND_FE(korvane_test_io_timeout, arginfo_one)
    ZEND_FE(korvane_test_take_keys, arginfo_one)
    ZEND_FE(korvane_test_check_signature, arginfo_one)
    ZEND_FE(korvane_test_project_file, arginfo_one)
    ZEND_FE(korvane_test_find_upward, arginfo_two)
    ZEND_FE(korvane_test_dump_dot_dir, arginfo_one)
    ZEND_FE(korvane_test_subprofile_query, arginfo_none)
    ZEND_FE_END};
// clang-format on

}  // namespace

void kvn_probe_register_test_functions() {
  zend_register_functions(nullptr, kProbeTestFunctions, nullptr, MODULE_PERSISTENT);
}
