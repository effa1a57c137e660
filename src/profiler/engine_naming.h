// Copyright korvane authors.
//
// Call naming, shared by its units and the engine hooks' frame path (not for the
// rest of the extension, which sees `kvn_describe_call` and the name buffer
// through engine_hooks.h). A call's name is
// built in the name buffer (engine_name_buffer.cpp) by the whole namer
// (engine_naming.cpp: functions and methods), with closures and generators
// (engine_naming_closures.cpp) and configured arguments (engine_naming_args.cpp),
// then interned in the profile arena. Names that depend only on the function and the
// called class are kept in the name cache (engine_name_cache.cpp), whose look-ups
// below are used both by the small-frame fast path and by the whole namer, so that
// the two take the same decisions. Request thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/api/probe_class.h"
#include "src/engine_measure.h"
#include "src/profiler/engine_hooks.h"

extern "C" {
#include "zend_generators.h"
}

namespace korvane::ext::naming {

// ---- The name buffer ----

struct NameBuffer {
  size_t length;
  bool truncated;  // an append did not fit: the name is cut
};
extern NameBuffer g_name;

// Class names of anonymous classes carry a NUL and their origin after it.
void AppendZstr(const zend_string* s);
void AppendShortPath(const char* path);
void AppendEscaped(const char* text, size_t length);
void AppendLines(uint32_t first, uint32_t last);
// Short path, "/", first and last line of a user function.
void AppendFunctionOrigin(const zend_function* f);

// ---- The parts of the namer ----

// The whole namer: every call whose name is not cached yet, and every call of the
// kinds the cache does not hold.
kvn_call_info DescribeCall(zend_execute_data* ex, int64_t flags);

// Closures and generators.
void NameClosure(const zend_function* f);
// Step for generator functions; returns false when the call gets no frame.
bool DescribeGeneratorStart(zend_execute_data* ex, int64_t* flags);
// A Generator method: "{generator}", the caller's class, the generator's function.
void NameGeneratorMethod(zend_execute_data* ex, zend_function* f, int64_t* flags);

// Appends the configured arguments of the call named so far, when it has an entry
// in the function-argument table; returns whether it had.
bool ArgCheck(zend_execute_data* ex, int64_t* flags);

// A method called on the KorvaneProbe class: of those only addMarker is profiled,
// which the whole namer decides. (Testing `called` first lets the compiler drop
// the test for functions, whose `called` it knows is null.)
inline bool CalledOnProbe(const zend_class_entry* called) {
  return called != nullptr && called == kvn_probe_ce;
}

// The engine's called-scope walk, with its first step inline: that step decides
// for nearly every method call.
inline zend_class_entry* CalledScope(zend_execute_data* ex) {
  if (Z_TYPE(ex->This) == IS_OBJECT) return Z_OBJCE(ex->This);
  if (Z_CE(ex->This) != nullptr) return Z_CE(ex->This);
  return zend_get_called_scope(ex);
}

// ---- The name cache ----
// Reset for every profile (names live in its arena).

struct CachedName {
  const void* key;
  const zend_class_entry* called;
  const char* name;
  uint32_t length;
  uint32_t timespan_length;  // UINT32_MAX: no timespan check for this name
  uint64_t id;
  uint64_t hash;
  uint64_t* depth;              // recursion cell of id (cached calls count recursion)
  int64_t flags;                // flags the namer adds (the query mark of called_class)
  const zend_string* filename;  // user functions: checked on a hit
  uint32_t line_start;
  bool uncacheable;  // arguments are appended: build the name every time
  bool ignored;      // an internal function that is never profiled
};

// Open addressing, linear probing, at most half full.
struct NameCache {
  CachedName* slots;  // null until the first insert
  uint32_t mask;
  uint32_t size;
};
extern NameCache g_cache;

inline uint32_t CacheSlot(const void* key, const zend_class_entry* called) {
  uint64_t h = (reinterpret_cast<uintptr_t>(key) >> 3) * 0x9E3779B97F4A7C15ull ^
               (reinterpret_cast<uintptr_t>(called) >> 3) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<uint32_t>(h >> 32);
}

__attribute__((always_inline)) inline const CachedName* CacheFind(const void* key,
                                                                  const zend_class_entry* called) {
  if (g_cache.slots == nullptr) return nullptr;
  for (uint32_t i = CacheSlot(key, called) & g_cache.mask; g_cache.slots[i].key != nullptr;
       i = (i + 1) & g_cache.mask) {
    if (g_cache.slots[i].key == key && g_cache.slots[i].called == called) return &g_cache.slots[i];
  }
  return nullptr;
}

// Copies the entry in; a failed allocation leaves it out (the cache is a shortcut).
void CacheInsert(const CachedName& entry);

// ---- The cache's decisions, taken by the fast path and the whole namer alike ----
// `called` is null for a function: only methods have a called class.

// Internal functions are cached under their own address; closures and trampolines
// of them are copies whose address may come back for another function.
__attribute__((always_inline)) inline bool InternalCacheable(const zend_function* f) {
  return !(f->common.fn_flags & (ZEND_ACC_CLOSURE | ZEND_ACC_CALL_VIA_TRAMPOLINE));
}

// The early look-up of an internal function: its cached name and flags stand for
// the handler-table checks unless those depend on the profile's flags. Returns the
// usable entry, or null.
__attribute__((always_inline)) inline const CachedName* FindInternal(
    const zend_function* f, const zend_class_entry* called) {
  if (!InternalCacheable(f)) return nullptr;
  if (*kvn_prof.flags & (KVN_FLAG_NO_BUILTINS | KVN_FLAG_SQL | KVN_FLAG_TIMESPANS)) return nullptr;
  const CachedName* hit = CacheFind(f, called);
  return hit != nullptr && !hit->uncacheable ? hit : nullptr;
}

// The descriptor from an early internal hit (flags: the call's, recursion included).
__attribute__((always_inline)) inline kvn_call_info FromInternal(const CachedName* hit,
                                                                 int64_t flags) {
  if (hit->ignored) return kvn_call_info{nullptr, 0, 0, flags | KVN_FRAME_NO_PROFILE, 0};
  return kvn_call_info{hit->name, hit->length, hit->id, flags | hit->flags, hit->hash, hit->depth};
}

// Where a call's name is cached, if it may be. Generator frames and Generator
// methods are named from the generator's state. Trampolines and closures of
// internal functions are copies that live in one call or one object: their address
// may come back for another function. Closures share their declaration's opcodes,
// which key them, and show no called class.
struct CacheKey {
  const void* key;
  const zend_class_entry* called;
};
__attribute__((always_inline)) inline bool NameCacheKey(const zend_function* f,
                                                        const zend_class_entry* called,
                                                        int64_t flags, CacheKey* out) {
  const uint32_t fn_flags = f->common.fn_flags;
  const bool closure = (fn_flags & ZEND_ACC_CLOSURE) != 0;
  if ((flags & KVN_FRAME_GENERATOR) || f->common.scope == zend_ce_generator ||
      (fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) || (closure && f->type == ZEND_INTERNAL_FUNCTION)) {
    return false;
  }
  out->key = closure && f->type == ZEND_USER_FUNCTION
                 ? static_cast<const void*>(f->op_array.opcodes)
                 : static_cast<const void*>(f);
  out->called = closure ? nullptr : called;
  return true;
}

// Whether a cached name stands for this call: not built with arguments, and for a
// user function built for the same declaration (an address can come back for
// another file's function).
__attribute__((always_inline)) inline bool CachedFits(const CachedName* hit,
                                                      const zend_function* f) {
  return !hit->uncacheable &&
         (f->type == ZEND_INTERNAL_FUNCTION ||
          (hit->filename == f->op_array.filename && hit->line_start == f->op_array.line_start));
}

// The descriptor from a cached name (flags: the call's, as naming it would set them
// before the name). The timespan check runs on every call, on the cached prefix.
__attribute__((always_inline)) inline kvn_call_info FromCached(const CachedName* hit,
                                                               int64_t flags) {
  kvn_call_info info{hit->name, hit->length, hit->id, flags | hit->flags, hit->hash, hit->depth};
  if (hit->timespan_length != UINT32_MAX && (*kvn_prof.flags & KVN_FLAG_TIMESPANS)) {
    uint32_t f32 = static_cast<uint32_t>(info.flags);
    compute_timespan(hit->name, hit->timespan_length, &f32);
    info.flags = (info.flags & ~int64_t{0xffffffff}) | f32;
  }
  return info;
}

// The namer's entry point, inline for the engine hooks: a cached name in a few
// steps, else the whole namer. A miss goes to the whole namer, which makes the
// same look-ups at its own steps; there they find more only for what this path
// leaves out (a KorvaneProbe method, an internal function under the flags checked
// before its cache, a generator function's call that only builds the generator).
// The cache holds entries only while a profile runs (with its name buffer).
__attribute__((always_inline)) inline kvn_call_info Describe(zend_execute_data* ex, int64_t flags) {
  zend_function* f = ex->func;
  if (f != nullptr && g_cache.slots != nullptr && f->common.function_name != nullptr) {
    zend_class_entry* called = f->common.scope != nullptr ? CalledScope(ex) : nullptr;
    if (f->type == ZEND_INTERNAL_FUNCTION) {
      if (!CalledOnProbe(called)) {
        if (const CachedName* hit = FindInternal(f, called)) {
          return FromInternal(hit, flags | KVN_FRAME_RECURSION);
        }
      }
    } else if (!(f->common.fn_flags & ZEND_ACC_GENERATOR)) {
      CacheKey key;
      if (NameCacheKey(f, called, flags, &key)) {
        const CachedName* hit = CacheFind(key.key, key.called);
        if (hit != nullptr && CachedFits(hit, f)) {
          return FromCached(hit, flags | KVN_FRAME_RECURSION | KVN_FRAME_NO_CPU);
        }
      }
    }
  }
  return DescribeCall(ex, flags);
}

}  // namespace korvane::ext::naming
