// Copyright korvane authors.
//
// The APM configuration that the service sets per environment (sample rates,
// key pages, per-language function arguments and timespans, browser key, the
// time a batch may wait for upload), as decoded from the upload answer, and
// ProbeConfig, the copy of it handed back with every trace. Decoding is the
// service's lenient JSON (names match without regard to case, unknown members
// ignored, a member of the wrong type fails the record) into a zeroed record.
// These are plain values: a bucket's copy is guarded by the bucket's lock, and
// a ProbeConfig shares nothing changeable with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/http/json_fwd.h"
#include "log/logger.h"

namespace korvane::apm {

// Function name to the arguments to record, in the extension's syntax.
using FunctionArgsList = std::map<std::string, std::string>;
// Timespan selectors (the extension's syntax).
using TimespanList = std::vector<std::string>;

struct LanguageConfig {
  FunctionArgsList FunctionArgs;  // JSON "fn-args"
  TimespanList Timespans;         // JSON "timespans"

  Status DecodeJSON(const http::json::Object& o);
};

class KeyPage {
 public:
  std::string ID;                 // JSON "id", unique within a list
  std::string HttpMethod;         // JSON "http_method"
  std::string MatcherType;        // JSON "matcher_type"
  std::string MatcherPattern;     // JSON "matcher_pattern"
  bool Profile = false;           // JSON "profile"
  int64_t TimespanThreshold = 0;  // JSON "timespan_threshold"

  // Asked for automatic profiling, and no query was handed out for it in the
  // last 10 minutes.
  bool CanProfile() const { return Profile && !profilingLocked_; }
  bool ProfilingLocked() const { return profilingLocked_; }
  void lockProfiling() { profilingLocked_ = true; }
  void unlockProfiling() { profilingLocked_ = false; }

  Status DecodeJSON(const http::json::Object& o);

 private:
  bool profilingLocked_ = false;
};

class KeyPagesCollection {
 public:
  std::vector<KeyPage> Pages;
  std::shared_ptr<log::Logger> logger;  // the bucket's; copies keep it
  size_t Unread = 0;  // pages of the decoded list past the bounds below, left out unread

  // A JSON list of key pages, read up to the bounds below; a repeated id among
  // the pages read fails with "Key-page's ID '%s' is already defined" and
  // leaves Pages unchanged.
  Status UnmarshalJSON(std::string_view text);
  Status FromJson(const http::json::Json& j, std::string_view field = "");
  // "ID:(method, matcher type, pattern, profile) " per page; for logs.
  std::string String() const;
  KeyPagesCollection DeepCopy() const { return *this; }
  // The first page with that id, or null. Changes through it change this collection.
  KeyPage* findKeyPage(std::string_view id);
};

// Bounds on what the service sets, applied when a bucket takes a configuration
// (merge): a batch waits a day at most, thresholds stay within an hour (the
// probe keeps them as 32-bit microseconds), rates within [0, 1], and at most
// kMaxKeyPages key pages of kMaxKeyPagesBytes of text in all are kept (and
// relayed with every trace reply); pages past either bound are dropped, in
// the service's order, with one warning (a decoded list leaves them unread).
inline constexpr int64_t kMaxTracesTTL = 24 * 3600;        // seconds
inline constexpr int64_t kMaxSpanThreshold = 3600 * 1000;  // milliseconds
inline constexpr size_t kMaxKeyPages = 1000;
inline constexpr size_t kMaxKeyPagesBytes = 1 << 20;

// r within [0, 1]; not a number reads 0.
double ClampRate(double r);

struct EnvConfig {
  KeyPagesCollection KeyPages;                      // JSON "key_pages"
  std::map<std::string, LanguageConfig> Languages;  // JSON "languages"
  std::string BrowserKey;                           // JSON "browser_key"
  double SampleRate = 1.0;                          // JSON "sample_rate"
  double ExtendedSampleRate = 0;                    // JSON "extended_sample_rate"
  int64_t SpanTimeThreshold = 0;                    // JSON "span_time_threshold", milliseconds
  int64_t TracesTTL = 3600;                         // JSON "traces_ttl", seconds
  std::string Version = kDefaultVersion;            // never from JSON; set by merge

  static constexpr const char* kDefaultVersion = "_default_";
  // The configuration of a new bucket.
  static EnvConfig Default(std::shared_ptr<log::Logger> logger);

  Status DecodeJSON(const http::json::Object& o);
  // The key-page text; for logs.
  std::string String() const { return KeyPages.String(); }
  // Takes the service's values within the bounds above; TracesTTL only when
  // above 0; a surviving key page keeps its profiling lock; the key pages keep
  // this config's logger. Returns the number of key pages dropped.
  size_t merge(EnvConfig config, std::string version);
};

// Decodes an upload answer into a zeroed configuration (an absent
// "sample_rate" reads 0). On failure *out holds what was decoded so far.
Status DecodeEnvConfig(std::string_view body, EnvConfig* out);

// The configuration copy returned with every trace.
struct ProbeConfig {
  std::string BucketLabel;
  KeyPagesCollection KeyPages;
  FunctionArgsList FunctionArgs;
  TimespanList Timespans;
  std::string BrowserKey;
  double SampleRate = 0;
  double ExtendedSampleRate = 0;
  int64_t SpanTimeThreshold = 0;
  std::vector<std::string> ProbeCapabilities;
  std::string ProbeConfigVersion;  // the trace's "config-version"
  std::string AgentConfigVersion;  // the bucket configuration's Version

  bool HasCapability(std::string_view name) const;
};

}  // namespace korvane::apm
