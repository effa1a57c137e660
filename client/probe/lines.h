// Copyright korvane authors.
//
// The agent core's lines that a peer can provoke as often as it likes (each
// connection, request, sample or line of its project file or profile may
// bring one): each is a kind of the agent's line limiter, written at most once
// a second with the count of the others (log/limiter.h). Their texts are the
// ones operators and tests know. Lines of the agent's own life (start, drain,
// end) stay plain log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/limiter.h"

namespace korvane::probe::kinds {

using log::LineKind;
using log::Severity;
using S = std::string;

// Connections and request lines.
inline constexpr LineKind<S> kAcceptFailed{Severity::kError,
                                           "Error while accepting new connection: {}\n"};
// Logged by the loop only for a connection's first payload, since payloadFailed and servePayloads
// both check further; a later dialogue on the same connection that fails stays silent.
inline constexpr LineKind<S> kPayloadUnread{Severity::kError, "Error while reading payload: {}\n"};
// Logged from flush and expired only when the connection carries a dialogue. Its argument is the
// write status, or net::TimeoutError's message, and the connection is dropped right after.
inline constexpr LineKind<S> kWriteFailed{Severity::kError, "Error while writing to probe: {}\n"};
// Logged by watch when epoll_ctl fails, with "epoll_ctl: " followed by strerror's text, just
// before the connection is dropped.
inline constexpr LineKind<S> kServeFailed{Severity::kError,
                                          "Error while serving a connection: {}\n"};
inline constexpr LineKind<S> kProtocolUnknown{Severity::kError,
                                              "Error while detecting protocol: {}\n"};
// Takes the limit and a reason string. The order its text names is the one Evictables::EvictOne
// keeps: the lowest class in the key goes first, and once only streams are left, the one with the
// oldest heard tick goes.
inline constexpr LineKind<int64_t, const char*> kAtBound{
    Severity::kWarning,
    "Too many connections: the limit of {} ({}) is reached. Connections that wait are closed to "
    "make room (for their payload first, then for PHP or a busy profile, then the profile stream "
    "silent longest); new connections are refused while none can be.\n"};
// Three counts in placeholder order: the limit, then the connections closed, then those refused.
inline constexpr LineKind<int64_t, int64_t, int64_t> kUnderBound{
    Severity::kInfo,
    "Back under the limit of {} connections: {} waiting connections were closed and {} "
    "refused\n"};
// Matches EvictOne's stream branch, which picks the stream whose heard value is smallest; its loop
// updates that value at every read.
inline constexpr LineKind<S, const char*> kStreamEvicted{
    Severity::kWarning,
    "[{}] Closing the profile stream whose PHP side has been silent longest: too many connections "
    "({}); its profile is lost\n"};
inline constexpr LineKind<S> kStatsdFailed{Severity::kError, "Error sending statsd data: {}"};

// Traces.
inline constexpr LineKind<S, S> kTraceRefused{Severity::kError,
                                              "Cannot add APM trace to bucket '{}': {}\n"};

// The profiler dialogue: its request and slot.
inline constexpr LineKind<S> kHeadersUnread{Severity::kError, "Error while reading headers: {}\n"};
// The first string fills the bracketed prefix and the second is the error text, following the
// order of the placeholders.
inline constexpr LineKind<S, S> kAcquireFailed{Severity::kError,
                                               "[{}] Error while acquiring profile: {}\n"};
// Logged at info rather than error, with one string for the bracketed prefix.
inline constexpr LineKind<S> kNotTargeted{
    Severity::kInfo,
    "[{}] Agent is not targeted. Please ensure that the user is a member of this environment.\n"};
inline constexpr LineKind<S, S> kBadSignature{Severity::kWarning,
                                              "[{}] Request signature '{}' cannot be validated\n"};
// The cap arrives already formatted as a string, not as a number.
inline constexpr LineKind<S> kTombDropped{
    Severity::kWarning,
    "Tomb of a finished profile dropped before its end, the oldest: {} are kept at most\n"};
// Like kTombDropped, the cap is passed as a string.
inline constexpr LineKind<S> kMarkDropped{
    Severity::kWarning,
    "Erroneous profile mark dropped before its query's expiry, the oldest: {} are kept at most\n"};
inline constexpr LineKind<S, S> kBufferFull{
    Severity::kError,
    "[{}] Received new profile for '{}' whereas the buffer is full. Client probably didn't stop. "
    "Notifying the probe.\n"};

// Project files and configuration.
inline constexpr LineKind<S> kConfigYmlUnread{Severity::kError,
                                              "[config_yml] Error while reading header: {}\n"};
// No arguments: LineKind<> takes none, and its text holds no placeholder.
inline constexpr LineKind<> kConfigYmlEmpty{Severity::kError, "[config_yml] No content provided\n"};
// The last value is printed as MiB, so a byte limit is shifted right by 20 first, as
// requestTooLarge does: 67108864 bytes gives 64.
inline constexpr LineKind<S, size_t, size_t> kConfigYmlSkipped{
    Severity::kError,
    "[{}] Skipping config_yml ({} bytes): the request lines and project files the agent holds "
    "would pass {} MiB\n"};
inline constexpr LineKind<S, S> kBlockUnread{Severity::kError,
                                             "[{}] Error while reading from probe: {}\n"};
// Three strings in order: the prefix, the header received, then the header expected.
inline constexpr LineKind<S, S, S> kBlockHeader{Severity::kError,
                                                "[{}] Invalid header {} (\"{}\" expected)\n"};
inline constexpr LineKind<S, S> kBlockSize{Severity::kError,
                                           "[{}] Error while extracting size: {}\n"};
// Same shape as kConfigYmlSkipped: the prefix, the file's size in bytes, then the limit in whole
// MiB.
inline constexpr LineKind<S, size_t, size_t> kBlockSkipped{
    Severity::kError,
    "[{}] Skipping the file ({} bytes): the request lines and project files the agent holds would "
    "pass {} MiB\n"};
inline constexpr LineKind<S, S> kBlockDataUnread{Severity::kError,
                                                 "[{}] Error while reading data: {}\n"};
// Four values in order: the prefix, the YAML's size in bytes, its size once parsed, then the limit
// in MiB.
inline constexpr LineKind<S, size_t, size_t, size_t> kConfigurationSkipped{
    Severity::kError,
    "[{}] Skipping the project configuration ({} bytes of YAML, {} bytes once parsed): the request "
    "lines and project files the agent holds would pass {} MiB\n"};
inline constexpr LineKind<S, S> kConfigurationFailed{
    Severity::kError,
    "[{}] Error while parsing configuration (config_yml header and/or .korvane.yml) from probe, "
    "ignoring. {}\n"};

// The profile stream and the profile.
inline constexpr LineKind<S, S> kGraphUnread{Severity::kError,
                                             "[{}] Error while reading graph from probe. {}\n"};
// Takes only the prefix and no error text, since the text itself names the buffer limit that made
// the stream stop.
inline constexpr LineKind<S> kStreamStalled{
    Severity::kError,
    "[{}] Error while reading graph from probe. It stopped in the middle of a line while the agent "
    "held all the profile data it may (profile-buffer-limit)\n"};
// The second value is the MiB total and the third its multiplier of profile-graph-limit. With a
// limit of 8 MiB and a factor of 4, the call passes 32 and 4.
inline constexpr LineKind<S, size_t, size_t> kWaitingDropped{
    Severity::kError,
    "[{}] Profile dropped: the graphs of the profiles waiting for their PHP side would pass {} MiB "
    "in memory ({} x profile-graph-limit), those of its query hold the most and it waited longest "
    "of them\n"};
// No arguments, like kConfigYmlEmpty.
inline constexpr LineKind<> kAggregationDone{
    Severity::kError, "Received an aggregation request whereas aggregation is done.\n"};
inline constexpr LineKind<S> kOSInfo{Severity::kError, "Could not fetch full OS info. {}\n"};
inline constexpr LineKind<S, S> kUnmarshallFailed{Severity::kError,
                                                  "[{}] Error while unmarshalling graph. {}\n"};
// Takes a C string rather than std::string, as kAtBound's reason does.
inline constexpr LineKind<const char*> kTruncated{Severity::kError,
                                                  "Profile data is truncated. Please check {}\n"};
inline constexpr LineKind<S, S> kTaggerFailed{
    Severity::kError, "[{}] Impossible to create a tagger from the configuration. {}\n"};
inline constexpr LineKind<S, S> kTransformFailed{Severity::kError,
                                                 "[{}] Error while transforming the graph. {}\n"};
inline constexpr LineKind<S, S> kMarshallFailed{Severity::kError,
                                                "[{}] Impossible to marshall profile. {}\n"};
// The count is the number of finished profiles already waiting for upload, passed as size_t.
inline constexpr LineKind<S, size_t> kUploadQueueFull{
    Severity::kError, "[{}] Profile dropped: {} finished profiles already wait for their upload\n"};

}  // namespace korvane::probe::kinds
