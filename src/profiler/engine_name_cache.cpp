// Copyright korvane authors.
//
// The name cache and the namer's entry point. Names that depend only on the
// function and the called class are kept per profile, so that a repeated call skips
// building its name; `kvn_describe_call` answers those from the cache in a small
// frame (nearly every call) and leaves the rest to the whole namer. Both take their
// cache decisions from engine_naming.h. Request thread only.

#include <cstdlib>

#include "src/profiler/engine_naming.h"

namespace korvane::ext::naming {

NameCache g_cache = {nullptr, 0, 0};

void CacheInsert(const CachedName& entry) {
  if (g_cache.slots == nullptr || (g_cache.size + 1) * 2 > g_cache.mask + 1) {
    uint32_t capacity = g_cache.slots == nullptr ? 1024 : (g_cache.mask + 1) * 2;
    auto* grown = static_cast<CachedName*>(calloc(capacity, sizeof(CachedName)));
    if (grown == nullptr) return;
    CachedName* old = g_cache.slots;
    uint32_t old_capacity = g_cache.slots == nullptr ? 0 : g_cache.mask + 1;
    g_cache.slots = grown;
    g_cache.mask = capacity - 1;
    g_cache.size = 0;
    for (uint32_t i = 0; i < old_capacity; i++) {
      if (old[i].key != nullptr) CacheInsert(old[i]);
    }
    free(old);
  }
  uint32_t i = CacheSlot(entry.key, entry.called) & g_cache.mask;
  while (g_cache.slots[i].key != nullptr) i = (i + 1) & g_cache.mask;
  g_cache.slots[i] = entry;
  g_cache.size++;
}

}  // namespace korvane::ext::naming

using korvane::ext::naming::CachedFits;
using korvane::ext::naming::CachedName;
using korvane::ext::naming::CacheFind;
using korvane::ext::naming::CacheKey;
using korvane::ext::naming::CalledOnProbe;
using korvane::ext::naming::CalledScope;
using korvane::ext::naming::DescribeCall;
using korvane::ext::naming::FindInternal;
using korvane::ext::naming::FromCached;
using korvane::ext::naming::FromInternal;
using korvane::ext::naming::g_cache;
using korvane::ext::naming::NameCache;
using korvane::ext::naming::NameCacheKey;

// A miss goes to the whole namer, which makes the same look-ups at its own steps;
// there they find more only for what this path leaves out (a KorvaneProbe method,
// an internal function under the flags checked before its cache, a generator
// function's call that only builds the generator).
kvn_call_info kvn_describe_call(zend_execute_data* ex, int64_t flags) {
  zend_function* f = ex->func;
  if (f == nullptr || g_cache.slots == nullptr || f->common.function_name == nullptr ||
      kvn_prof.name_buffer == nullptr) {
    return DescribeCall(ex, flags);
  }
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
  return DescribeCall(ex, flags);
}

void kvn_name_cache_reset() {
  free(g_cache.slots);
  g_cache = NameCache{nullptr, 0, 0};
}
