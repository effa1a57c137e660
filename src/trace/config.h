// Copyright korvane authors.
//
// The tracing configuration a worker keeps from its agents' replies, and the
// reader of a trace reply. The configuration is one plain record per process
// (no constructors: it lives in the module's globals) holding the version the
// worker names in its traces, the two sample rates, the timespan time threshold
// and three lists: key pages, timespan selectors and instrumented functions.
// Each reply that carries a configuration replaces the three lists whole (it
// holds the whole configuration of its version); version, rates and threshold
// change only when their line arrives. The lists live in the system heap, grow
// by doubling and never get written past their capacity; an entry that cannot
// be stored is dropped. The reader needs no engine: it takes lines from a
// LineSource and reports through its Log, so the engine layer hands it the agent
// stream and the extension's log. One request thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// One key page of the service: a request that matches it may be profiled.
struct kvn_key_page {
  char id[40];                 // sent back in the profile-query request
  char http_method[16];        // "*" for any method
  char matcher_type[32];       // "uri" or "controller", any case; empty never matches
  char matcher_pattern[1024];  // "/..." or "#..." a regular expression, "=..." an exact value
  int profile;                 // 1: a match asks for a profile; cleared after a query exchange
};

enum : uint32_t {
  KVN_TIMESPAN_SELECTOR_EXACT = 0,
  KVN_TIMESPAN_SELECTOR_PREFIX = 1,
};

struct kvn_timespan_selector {
  uint32_t kind;   // KVN_TIMESPAN_SELECTOR_*
  char name[256];  // function name or prefix
};

// The text after "fn-args: ": function name, a space, the argument list.
struct kvn_fn_args_entry {
  char text[512];
};

struct kvn_key_page_list {
  kvn_key_page *items;
  uint32_t count;
  uint32_t capacity;
};
struct kvn_timespan_selector_list {
  kvn_timespan_selector *items;
  uint32_t count;
  uint32_t capacity;
};
struct kvn_fn_args_list {
  kvn_fn_args_entry *items;
  uint32_t count;
  uint32_t capacity;
};

struct kvn_trace_config {
  char version[64];                  // empty until an agent sent one
  double sample_rate;                // share of requests traced; 1 until told
  double extended_sample_rate;       // share of traced requests also profiled; 0 until told
  uint32_t timespan_time_threshold;  // microseconds (the agent sends milliseconds)
  kvn_key_page_list key_pages;       // in the agent's order: the first match decides
  kvn_timespan_selector_list timespans;
  kvn_fn_args_list fn_args;
};

// Empty configuration with room for 5 entries per list (sample rate 1).
void kvn_trace_config_init(kvn_trace_config *config);
// Frees the lists; the record is empty afterwards.
void kvn_trace_config_free(kvn_trace_config *config);

namespace korvane::ext {

// Log levels as korvane.log_level counts them (see log_line.h).
inline constexpr int kTraceLogError = 1;
inline constexpr int kTraceLogWarning = 2;
inline constexpr int kTraceLogInfo = 3;
inline constexpr int kTraceLogDebug = 4;

// Where the reader gets its lines and sends its messages.
class TraceReplySource {
 public:
  virtual ~TraceReplySource() = default;
  // The next line with its line feed, if one was read; false on a read failure.
  virtual bool Next(std::string_view *line) = 0;
  virtual void Log(int level, const char *message) = 0;
  // Tracing must stop for a while: the agent refused, or the reply is unreadable.
  virtual void Lock(const char *reason) = 0;
};

// What the status line said.
enum class TraceReplyStatus {
  kReadFailed,  // no status line could be read (the stream reported it)
  kUnknown,     // unreadable: tracing locked
  kRefused,     // success=false: tracing locked
  kCurrent,     // success=true&update_config=false
  kUpdated,     // success=true and a configuration followed
};

// Reads one trace reply: the status line and, when it announces one, the
// configuration up to its empty line, applied to *config.
TraceReplyStatus ReadTraceReply(TraceReplySource *source, kvn_trace_config *config);

// Reads configuration lines up to the empty line into *config (the lists are
// emptied first). Values read before a failed read stay.
void ReadTraceConfig(TraceReplySource *source, kvn_trace_config *config);

}  // namespace korvane::ext
