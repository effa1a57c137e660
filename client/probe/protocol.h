// Copyright korvane authors.
//
// Wire constants and small pure rules of the probe session protocol: how the
// first payload line picks the dialogue, the progress and keys-lifetime
// arithmetic of replies, the back-off wait growth, and the masking of payload
// lines before they reach a log (credentials and signatures never do). Every
// function here is pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvane::probe {

inline constexpr std::string_view kApmFileFormat = "file-format: KorvaneApm";
inline constexpr std::string_view kApmProfileQueryFileFormat =
    "file-format: KorvaneApmRequestProfileQuery";
inline constexpr std::string_view kProtocolApm = "apm";
inline constexpr std::string_view kProtocolApmRequestProfileQuery = "apm-request-profile-query";
inline constexpr std::string_view kProtocolProfiler = "profiler";

inline constexpr std::string_view kYamlSizeHeader = "Korvane-Yaml-Size: ";
inline constexpr std::string_view kComposerLockSizeHeader = "Composer-Lock-Size: ";

// Bounds on what a peer may make us hold. A size block, and the decompressed
// project YAML of a query, above kMaxProjectFileSize is refused unread.
inline constexpr size_t kMaxProjectFileSize = 16u << 20;
// One payload line, and a whole payload.
inline constexpr size_t kMaxPayloadLine = 1u << 20;
inline constexpr size_t kMaxPayloadBytes = 4u << 20;
// One profile stream (the profile text of one sample), and one line of it:
// the longest the extension writes is a call line of two 2 MiB names.
inline constexpr size_t kMaxProfileStream = 512u << 20;
inline constexpr size_t kMaxProfileLine = 16u << 20;

// "apm", "apm-request-profile-query" or "profiler"; no lines fail with
// "invalid protocol, payload is empty".
Result<std::string> DetectProtocol(const std::vector<std::string>& lines);

// Percent of a profile of `total` samples done once `queued` samples are in,
// for a sample that is not the last. Single precision on purpose: 52 of 100
// gives 52, as probes expect. Clamped to 0..100.
int Progress(int64_t queued, int64_t total);

// Whole seconds for which a probe may keep the keys: fetched_at + max_age - now,
// rounded up, so that keys still current are never announced as expired; 0
// once the period is over.
int64_t KeysLifetime(std::chrono::system_clock::time_point fetched_at,
                     std::chrono::nanoseconds max_age, std::chrono::system_clock::time_point now);

// The wait after one more back-off: 1 s from zero, else doubled; saturates
// instead of overflowing.
std::chrono::nanoseconds NextBackoffWait(std::chrono::nanoseconds current);

// Percent-encodes CR, LF and NUL so that a value can never split a line of
// the protocol.
std::string lineSafe(std::string_view s);

// The line as a log may show it: the value of an auth line is replaced by
// "****", and the signature of a query line keeps only its first 4 bytes.
std::string MaskPayloadLine(std::string_view line);

// A reply text as a log may show it: the quoted signature of "Signature '%s'
// is invalid" keeps only its first 4 bytes.
std::string MaskReplyText(std::string_view text);

// The size that a size block's line announces (the line as read, its LF
// included): the part after the first ": " of the trimmed line, a decimal
// integer from 0 to kMaxProjectFileSize.
Result<int64_t> SizeBlockSize(std::string_view line);

}  // namespace korvane::probe
