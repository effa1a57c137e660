// Copyright korvane authors.
//
// The name cache and the namer's entry point. Names that depend only on the
// function and the called class are kept per profile, so that a repeated call skips
// building its name; `kvn_describe_call` (and the hooks, inline) answer those from
// the cache (nearly every call) and leave the rest to the whole namer. Both take
// their cache decisions from engine_naming.h. Request thread only.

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

kvn_call_info kvn_describe_call(zend_execute_data* ex, int64_t flags) {
  return korvane::ext::naming::Describe(ex, flags);
}

void kvn_name_cache_reset() {
  using korvane::ext::naming::g_cache;
  free(g_cache.slots);
  g_cache = korvane::ext::naming::NameCache{nullptr, 0, 0};
}
