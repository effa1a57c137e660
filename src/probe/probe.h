// Copyright korvane authors.
//
// The probe: the extension's handle on one profiling session with an agent. A
// probe context holds the decoded profiling query, the credentials, the agent
// stream and reply, the configuration the agent handed back and the profile text
// being built. This header gathers the probe side: contexts and query decoding,
// the agent stream, the handshake, the profile writer, enable and disable, the
// project files, the answer header and sub-profile queries. All of it runs on the
// request's thread. Contexts, their texts and tables live in the engine's request
// memory; the command-line query, the module list and the agents' keys live for
// the process (see kvn_probe_process).
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <cstdint>

#include "src/php_korvane.h"

// Probe flags.
enum : uint32_t {
  KVN_PROBE_NETWORK_STREAM = 0x1,
  KVN_PROBE_FILE_STREAM = 0x2,
  KVN_PROBE_SIGNATURE_OK = 0x4,
  KVN_PROBE_SEND_CREDENTIALS = 0x8,
  KVN_PROBE_ENABLED = 0x10,
  KVN_PROBE_MAIN = 0x20,
  KVN_PROBE_DECODED = 0x40,
  KVN_PROBE_NO_HEADER = 0x80,
  KVN_PROBE_REPLY_DECODED = 0x100,
  KVN_PROBE_HEADER_SENT = 0x200,
  KVN_PROBE_LAST_SAMPLE = 0x400,
  KVN_PROBE_ENABLED_AT_START = 0x800,
  KVN_PROBE_HANDSHAKE_DONE = 0x1000,
  KVN_PROBE_FIRST_SAMPLE = 0x2000,
};

// Request flags of a query.
enum : uint32_t {
  KVN_QUERY_AUTO_ENABLE = 0x1,
  KVN_QUERY_YAML_DUMP = 0x2,
  KVN_QUERY_COMPOSER = 0x4,
  KVN_QUERY_NO_PRUNING = 0x8,
  KVN_QUERY_NO_SIGNATURE_FORWARDING = 0x10,
  KVN_QUERY_NO_ANON = 0x20,
  KVN_QUERY_DIR_DUMP = 0x40,
};

inline constexpr size_t KVN_LINE_SIZE = 4096;

// The connection to an agent.
struct kvn_stream {
  php_stream *stream;        // none when closed
  zend_string *address;      // a reference to the configured address
  const char *address_text;  // inside address: after the scheme, or the whole file path
  struct timeval timeout;    // a socket's: the longest one read or write may take; zero for a file
};

// A decoded profiling query; every text is a request-memory copy or null.
struct kvn_query {
  zend_string *signature;
  zend_string *fixed_signature;
  zend_string *profile_title;
  zend_string *sub_profile;
  zend_string *signed_part;
  zend_string *config_yml;
  zend_string *agent_ids;
  double expires;
  uint64_t profiling_flags;
  HashTable *exact_timespans;   // name -> null
  HashTable *prefix_timespans;  // prefix -> null
  uint32_t timespan_threshold;
  uint32_t samples;
  uint32_t request_flags;
};

struct kvn_probe_session {
  zend_string *query_text;
  zend_string *probe_id;
  zend_string *probe_token;
  char reply[KVN_LINE_SIZE];
  HashTable *ini;        // name -> value
  HashTable *constants;  // name -> value
  kvn_query *query;
};

struct kvn_probe_buffers {
  smart_str header;
  smart_str body;
};

struct kvn_probe {
  kvn_probe_buffers *buffers;
  kvn_probe_session *session;
  kvn_stream stream;
  zend_string *configuration_text;
  uint32_t flags;
  kvn_probe_session session_record;
  kvn_probe_buffers buffers_record;
  kvn_query query_record;
};

// Process-wide probe state (plain aggregate; set at module start).
struct kvn_probe_process {
  bool web;                        // the SAPI is not "cli"
  zend_string *cli_query;          // KORVANE_QUERY of a command-line script, or null
  pid_t pid;                       // recorded at module start and when profiling starts
  char *php_version;               // system heap
  char *extension_list;            // system heap
  double keys_expiry;              // seconds since the epoch; 0 before a keys line
  zend_string *project_root;       // request memory; null until looked for
  zend_string *apm_profile_query;  // a query handed over by tracing, or null
};
extern kvn_probe_process kvn_probe_g;

// Contexts and queries.
kvn_probe *kvn_probe_new_context();
void kvn_probe_destroy_context(kvn_probe *probe);
int kvn_probe_decode_query(kvn_probe *probe);
bool kvn_probe_has_autotrigger();
int kvn_probe_create_main_instance_context();

// Module start (trigger source, KORVANE_QUERY), Zend extension start (version and
// module list), module shutdown; request start (profiling triggers) and end.
void kvn_probe_minit();
void kvn_probe_extension_module_startup();
void kvn_probe_mshutdown();
void kvn_probe_request_start();
// Starts a profile as the query asks (flags, timespans, threshold) in this
// process; kvn_start's answer.
int kvn_probe_start_profile(const kvn_query *q);
void kvn_probe_request_end();

// Agent stream. setup: 1 network, 2 file, 0 failure.
int kvn_stream_setup(kvn_stream *stream);
void kvn_stream_close(kvn_stream *stream);
void kvn_stream_destroy(kvn_stream *stream);
int kvn_stream_write(kvn_stream *stream, const char *data, size_t length);
int kvn_stream_write_string(kvn_stream *stream, const char *text);
int kvn_stream_write_va(kvn_stream *stream, const char *format, ...)
    ZEND_ATTRIBUTE_FORMAT(printf, 2, 3);
int kvn_stream_read(kvn_stream *stream, char *buffer, size_t size, size_t *length);
// Called with the reason on every stream failure; tracing locks itself here.
extern void (*kvn_stream_failure_hook)(const char *reason);
// How long a socket read or write waits for the agent (3 s); streams take it
// when they connect. Only the test functions change it.
extern struct timeval kvn_stream_io_timeout;

// Handshake and function-argument lines.
int kvn_agent_handshake(kvn_probe *probe);
int kvn_parse_fn_args(kvn_probe_session *session, const char *text);
// Takes a keys line (text after its prefix): 0, or -1 with a warning.
int kvn_take_keys_line(const char *text);

// Signature check of a probe's query with the key store: 0 or -1.
int kvn_probe_check_signature(kvn_probe *probe);
void kvn_probe_log(int level, const char *format, ...) ZEND_ATTRIBUTE_FORMAT(printf, 2, 3);

// Profile writer.
void kvn_write_profile_header(kvn_probe *probe, kvn_probe_session *session);
void kvn_write_profile_late_header(kvn_probe *probe);
void kvn_write_profile_body(kvn_probe *probe, uint32_t probe_flags);

// Enable and disable.
int kvn_probe_enable(kvn_probe *probe);
int kvn_probe_disable(kvn_probe *probe, bool send);
void kvn_probe_clean_data(kvn_probe *probe);
// Disables the main probe without sending and renews the request's profiler
// tables: a new profile replaces an extended tracing sample.
void kvn_probe_disable_and_reinit();
int kvn_probe_setup_stream(kvn_probe *probe);
void kvn_probe_close_stream(kvn_probe *probe);

// Project files.
int kvn_find_project_root();
zend_string *kvn_find_upward(const char *name, bool directory_wanted);
int kvn_read_project_file(const char *name, zend_string **text);
int kvn_dump_dot_dir(kvn_probe_session *session, uint32_t probe_flags);

// Answer header and sub-profile queries.
void kvn_send_response_header(const char *line);
struct kvn_subprofile_query {
  zend_string *header_line;
  zend_string *query;
  zend_string *sub_profile;
};
kvn_subprofile_query *kvn_subprofile_query_create(kvn_probe *probe);
void kvn_subprofile_query_free(kvn_subprofile_query *query);

// Replaces the reply line's final LF by suffix (which ends with its own LF).
void kvn_probe_reply_append(kvn_probe_session *session, const char *suffix);
void kvn_probe_set_reply(kvn_probe_session *session, const char *text);

// The information page's rows about the main probe (inside an open table; may
// open the probe's agent stream, as the page reports whether it can).
void kvn_probe_info_rows();

// Test builds register functions that drive the probe side from PHP code.
void kvn_probe_register_test_functions();
