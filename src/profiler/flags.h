// Copyright korvane authors.
//
// The names of the extension's flag and state words, in one place for the
// engine-free core and the engine layer: the profiling flags of a profile, the
// profile and tracing state bits (one word in the extension's globals, which the
// core reads through a pointer), the frame flags of a call descriptor, the
// controller states and the timespan kinds. The values are those the profile's
// readers and the probe's other parts know; they never change.
#pragma once

#include <cstdint>

// Profiling flags (the profile's options, stored for the whole profile).
enum : uint32_t {
  KVN_FLAG_NO_BUILTINS = 0x1,
  KVN_FLAG_CPU = 0x2,
  KVN_FLAG_MEMORY = 0x4,
  KVN_FLAG_SQL = 0x8,
  KVN_FLAG_NETWORK = 0x10,
  KVN_FLAG_SESSIONS = 0x20,
  KVN_FLAG_FN_ARGS = 0x40,
  KVN_FLAG_PROJECT_FILE = 0x80,
  KVN_FLAG_NOOP = 0x200,
  KVN_FLAG_TIMESPANS = 0x400,
  KVN_FLAG_THRESHOLD = 0x800,
  KVN_FLAG_NO_SIGNATURE_FORWARDING = 0x1000,
};

// Profile and tracing state bits.
enum : uint32_t {
  KVN_STATE_PROFILING = 0x01,
  KVN_STATE_CLEAN = 0x02,
  KVN_STATE_TRACING_STARTED = 0x04,
  KVN_STATE_TRACING_LOCKED = 0x08,
  KVN_STATE_EXTENDED_SAMPLE = 0x20,
  KVN_STATE_LATE_START = 0x40,
  KVN_STATE_LIGHT = 0x80,
};

// Frame flags (the `flags` of a call descriptor).
inline constexpr int64_t KVN_FRAME_RECURSION = 0x01;
inline constexpr int64_t KVN_FRAME_RECURSION_MASK = 0xff;  // any of these bits counts recursion
inline constexpr int64_t KVN_FRAME_GENERATOR = 0x02;
// Code of a file: exactly these flags, so that it never counts recursion.
inline constexpr int64_t KVN_FRAME_FILE_CODE = 0x400;
inline constexpr int64_t KVN_FRAME_NO_PROFILE = 0x1000;
inline constexpr int64_t KVN_FRAME_NO_CPU = 0x2000;     // wall time counts as CPU time
inline constexpr int64_t KVN_FRAME_HAS_QUERY = 0x4000;  // name carries "?..."; append with "&"
inline constexpr int64_t KVN_FRAME_TIMESPAN = 0x8000;   // selected as timespan
inline constexpr int64_t KVN_FRAME_LEAVE_OPEN = 0x10000;
static_assert((KVN_FRAME_FILE_CODE & KVN_FRAME_RECURSION_MASK) == 0);
static_assert(KVN_FRAME_TIMESPAN <= UINT32_MAX, "selection works on the low 32 bits of the flags");

// Controller states: what named the request (the request's framework).
enum : int {
  KVN_CONTROLLER_NONE = 0,
  KVN_CONTROLLER_BY_HAND = 1,  // set by the application; detection stops
  KVN_CONTROLLER_SYMFONY = 2,
  KVN_CONTROLLER_LARAVEL = 3,
  KVN_CONTROLLER_ZEND_EXPRESSIVE = 4,
  KVN_CONTROLLER_MAGENTO1 = 5,
  KVN_CONTROLLER_MAGENTO2 = 6,
  KVN_CONTROLLER_PRESTASHOP = 7,
  KVN_CONTROLLER_DRUPAL = 8,
};

// The kind of a timespan list element, kept in its edge record's call count.
inline constexpr uint32_t KVN_TIMESPAN_START = 2;
inline constexpr uint32_t KVN_TIMESPAN_END = 4;
