// Copyright korvane authors.

#include "src/trace/config.h"

#include "src/trace/message.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr uint32_t kInitialRoom = 5;

template <typename List>
void InitList(List *list) {
  list->count = 0;
  list->items = static_cast<decltype(list->items)>(calloc(kInitialRoom, sizeof(*list->items)));
  list->capacity = list->items != nullptr ? kInitialRoom : 0;
}

template <typename List>
void FreeList(List *list) {
  free(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
}

// The next free slot, doubling the room when full; null when memory runs out.
template <typename List>
auto NextSlot(List *list) -> decltype(list->items) {
  if (list->count >= list->capacity) {
    uint32_t room = list->capacity == 0 ? kInitialRoom : list->capacity * 2;
    if (room <= list->capacity) return nullptr;
    auto *grown =
        static_cast<decltype(list->items)>(realloc(list->items, room * sizeof(*list->items)));
    if (grown == nullptr) return nullptr;
    list->items = grown;
    list->capacity = room;
  }
  auto *slot = &list->items[list->count];
  memset(slot, 0, sizeof(*slot));
  return slot;
}

}  // namespace

void kvn_trace_config_init(kvn_trace_config *config) {
  memset(config, 0, sizeof(*config));
  config->sample_rate = 1.0;
  InitList(&config->key_pages);
  InitList(&config->timespans);
  InitList(&config->fn_args);
}

void kvn_trace_config_free(kvn_trace_config *config) {
  FreeList(&config->key_pages);
  FreeList(&config->timespans);
  FreeList(&config->fn_args);
}

namespace korvane::ext {
namespace {

void Logf(TraceReplySource *source, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void Logf(TraceReplySource *source, int level, const char *format, ...) {
  char message[4200];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  source->Log(level, message);
}

bool StartsWith(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

// Scans "%<width>[^\n]%c" at text: 0 no value, 1 a value longer than the
// field, 2 a value ended by a line feed (copied to out, zero-terminated).
int ScanField(const std::string &text, char *out, size_t size) {
  char format[32];
  snprintf(format, sizeof format, "%%%zu[^\n]%%c", size - 1);
  std::string value(size, '\0');
  char after = 0;
  int n = sscanf(text.c_str(), format, value.data(), &after);
  if (n < 1) return 0;
  if (n < 2 || after != '\n') return 1;
  memcpy(out, value.c_str(), strlen(value.c_str()) + 1);
  return 2;
}

// The number at the start of text, after blanks; the rest of the text is left.
// Read with a full stop whatever the locale: a script that set a decimal-comma
// locale is still running when the reply is read, and the C library's readers
// would stop at the agent's full stop.
bool ParseNumber(std::string_view text, double *value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) i++;
  if (i < text.size() && text[i] == '+') {
    i++;
    if (i < text.size() && text[i] == '-') return false;
  }
  double parsed = 0;
  const std::from_chars_result read =
      std::from_chars(text.data() + i, text.data() + text.size(), parsed);
  if (read.ec != std::errc() || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

// "%0.6g" without the locale's decimal comma.
std::string ShortNumber(double value) {
  char text[64];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  return error == std::errc() ? std::string(text, end) : std::string();
}

void ReadRate(TraceReplySource *source, std::string_view line, const char *name, double *target) {
  double value = 0;
  if (ParseNumber(line.substr(strlen(name) + 2), &value)) {
    *target = value;
    Logf(source, kTraceLogDebug, "APM: %s updated to \"%s\"", name, ShortNumber(value).c_str());
  } else {
    Logf(source, kTraceLogDebug, "APM: Cannot decode %s", name);
  }
}

enum class PageEnd { kAdded, kDropped, kStop };

// Reads one key page block after its "key-page(" line.
PageEnd ReadKeyPage(TraceReplySource *source, kvn_trace_config *config) {
  kvn_key_page *page = NextSlot(&config->key_pages);
  kvn_key_page scratch;  // a page that cannot be stored is still read through
  if (page == nullptr) page = &scratch;
  memset(page, 0, sizeof(*page));
  strcpy(page->http_method, "*");
  struct Field {
    const char *prefix;
    char *target;
    size_t size;
    const char *too_long;
  };
  const Field fields[] = {
      {"id:", page->id, sizeof page->id, "APM: Could not read key-page ID, key-page discarded"},
      {"http-method:", page->http_method, sizeof page->http_method,
       "APM: Could not read key-page HTTP method, key-page discarded"},
      {"matcher-type:", page->matcher_type, sizeof page->matcher_type,
       "APM: The key-page matcher-type was too long, key-page discarded"},
      {"matcher-pattern:", page->matcher_pattern, sizeof page->matcher_pattern,
       "APM: The key-page matcher-pattern was too long, key-page discarded"},
  };
  for (;;) {
    std::string_view line;
    if (!source->Next(&line)) {
      Logf(source, kTraceLogWarning,
           "APM: Error while reading payload from agent, could not read from socket");
      return PageEnd::kStop;
    }
    if (line == "\n") return PageEnd::kStop;
    if (!line.empty() && line[0] == ')') {
      if (page->id[0] == '\0') {
        Logf(source, kTraceLogWarning, "APM: key-page missing an id");
        if (page->matcher_pattern[0] == '\0')
          Logf(source, kTraceLogWarning, "APM: key-page missing a matcher-pattern");
        return PageEnd::kDropped;
      }
      if (page->matcher_pattern[0] == '\0') {
        Logf(source, kTraceLogWarning, "APM: key-page missing a matcher-pattern");
        return PageEnd::kDropped;
      }
      Logf(source, kTraceLogDebug,
           "APM: key-page configured with: id: %s, http-method: %s, matcher-pattern: %s and "
           "profile: %s",
           page->id, page->http_method, page->matcher_pattern, page->profile ? "true" : "false");
      if (page == &scratch) return PageEnd::kDropped;
      config->key_pages.count++;
      return PageEnd::kAdded;
    }
    bool handled = false;
    for (const Field &field : fields) {
      if (!StartsWith(line, field.prefix)) continue;
      // As a blank in a scan format: any run of blanks after the colon, or none.
      std::string_view rest = line.substr(strlen(field.prefix));
      while (!rest.empty() && rest[0] != '\n' && isspace(static_cast<unsigned char>(rest[0])))
        rest.remove_prefix(1);
      char value[1024];
      int scanned = ScanField(std::string(rest), value, field.size);
      if (scanned == 0) break;  // an empty value: "cannot process" below
      if (scanned == 1) {
        Logf(source, kTraceLogWarning, "%s", field.too_long);
        return PageEnd::kDropped;
      }
      memcpy(field.target, value, strlen(value) + 1);
      handled = true;
      break;
    }
    if (handled) continue;
    if (StartsWith(line, "profile: true")) {
      page->profile = 1;
    } else if (StartsWith(line, "profile: false")) {
      page->profile = 0;
    } else {
      std::string text(line);
      Logf(source, kTraceLogWarning, "APM: key-page cannot process: %s", text.c_str());
    }
  }
}

void ReadTimespan(TraceReplySource *source, std::string_view rest, kvn_trace_config *config) {
  uint32_t kind;
  if (!rest.empty() && rest[0] == '=') {
    kind = KVN_TIMESPAN_SELECTOR_EXACT;
  } else if (!rest.empty() && rest[0] == '^') {
    kind = KVN_TIMESPAN_SELECTOR_PREFIX;
  } else {
    Logf(source, kTraceLogWarning,
         "APM: Received a malformed timespan selector in response from the agent");
    return;
  }
  char name[256];
  int scanned = ScanField(std::string(rest.substr(1)), name, sizeof name);
  if (scanned == 0) {
    Logf(source, kTraceLogWarning, "APM: Could not read timespan value (missing?)");
    return;
  }
  if (scanned == 1) {
    Logf(source, kTraceLogWarning, "APM: Could not read timespan value (too long?)");
    return;
  }
  Logf(source, kTraceLogDebug, "APM: Timespan on %s with %s match", name,
       kind == KVN_TIMESPAN_SELECTOR_EXACT ? "exact" : "startswith");
  kvn_timespan_selector *slot = NextSlot(&config->timespans);
  if (slot == nullptr) return;
  slot->kind = kind;
  memcpy(slot->name, name, strlen(name) + 1);
  config->timespans.count++;
}

}  // namespace

void ReadTraceConfig(TraceReplySource *source, kvn_trace_config *config) {
  // A configuration is whole: what an earlier one listed is gone.
  config->key_pages.count = 0;
  config->timespans.count = 0;
  config->fn_args.count = 0;
  for (;;) {
    std::string_view line;
    if (!source->Next(&line)) {
      Logf(source, kTraceLogWarning,
           "APM: Error while reading payload from agent, could not read from socket");
      return;
    }
    if (line == "\n") return;
    if (StartsWith(line, "key-page(")) {
      if (ReadKeyPage(source, config) == PageEnd::kStop) return;
    } else if (StartsWith(line, "browser-key: ")) {
      // The browser key is a setting of the server, never the agent's to change.
    } else if (StartsWith(line, "config-version: ")) {
      char version[sizeof config->version];
      int scanned = ScanField(std::string(line.substr(16)), version, sizeof version);
      if (scanned == 2) {
        memcpy(config->version, version, strlen(version) + 1);
        Logf(source, kTraceLogDebug, "APM: config-version updated to \"%s\"", config->version);
      } else if (scanned == 1) {
        Logf(source, kTraceLogWarning, "APM: Could not read config-version value (too long?)");
      } else {
        Logf(source, kTraceLogWarning, "APM: Could not read config-version value (missing?)");
      }
    } else if (StartsWith(line, "sample-rate: ")) {
      ReadRate(source, line, "sample-rate", &config->sample_rate);
    } else if (StartsWith(line, "extended-sample-rate: ")) {
      ReadRate(source, line, "extended-sample-rate", &config->extended_sample_rate);
    } else if (StartsWith(line, "timespan-time-threshold: ")) {
      // Kept in 32 bits of microseconds: a longer threshold is that longest one,
      // and the log names the value in force.
      constexpr uint64_t kMaxMs = UINT32_MAX / 1000;
      uint64_t ms = 0;
      for (char c : line.substr(25)) {
        if (c < '0' || c > '9') break;
        ms = ms * 10 + static_cast<uint64_t>(c - '0');
        if (ms > kMaxMs) ms = kMaxMs;
      }
      Logf(source, kTraceLogDebug, "APM: timespan-time-threshold updated to \"%u\"",
           static_cast<unsigned>(ms));
      config->timespan_time_threshold = static_cast<uint32_t>(ms * 1000);
    } else if (StartsWith(line, "timespan: ")) {
      ReadTimespan(source, line.substr(10), config);
    } else if (StartsWith(line, "fn-args: ")) {
      kvn_fn_args_entry entry;
      if (ScanField(std::string(line.substr(9)), entry.text, sizeof entry.text) == 2) {
        kvn_fn_args_entry *slot = NextSlot(&config->fn_args);
        if (slot != nullptr) {
          *slot = entry;
          config->fn_args.count++;
        }
      } else {
        Logf(source, kTraceLogWarning, "APM: Could not read fn-args value (too long?)");
      }
    }
  }
}

TraceReplyStatus ReadTraceReply(TraceReplySource *source, kvn_trace_config *config) {
  std::string_view line;
  if (!source->Next(&line)) return TraceReplyStatus::kReadFailed;
  const size_t at = line.find("status: ");
  if (at == std::string_view::npos || line.empty() || line.back() != '\n' || line.size() < 9) {
    source->Lock("Received an unknown response from the agent");
    return TraceReplyStatus::kUnknown;
  }
  std::map<std::string, std::string> pairs = ParseFormQuery(line.substr(8, line.size() - 9));
  auto success = pairs.find("success");
  if (success != pairs.end() && StartsWith(success->second, "false")) {
    source->Lock("Received a response from the agent to stop sending APM traces");
    return TraceReplyStatus::kRefused;
  }
  if (success == pairs.end() || !StartsWith(success->second, "true")) {
    source->Lock("Received an unknown response from the agent");
    return TraceReplyStatus::kUnknown;
  }
  auto update = pairs.find("update_config");
  if (update != pairs.end() && StartsWith(update->second, "false")) {
    Logf(source, kTraceLogDebug,
         "APM: No need to update the configuration. Staying at version \"%s\"", config->version);
    return TraceReplyStatus::kCurrent;
  }
  ReadTraceConfig(source, config);
  return TraceReplyStatus::kUpdated;
}

}  // namespace korvane::ext
