// Copyright korvane authors.

#include "base/pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace korvane::pages {

namespace {

// Small blocks given back, for the next Map of their size.
struct Kept {
  Mutex mu;
  std::vector<std::pair<void*, size_t>> blocks KVN_GUARDED_BY(mu);
  size_t bytes KVN_GUARDED_BY(mu) = 0;
};

Kept& kept() {
  static Kept* k = new Kept();  // never destroyed: blocks may be given back at exit
  return *k;
}

}  // namespace

void* Map(size_t size) {
  const bool huge = size % kHugeBlock == 0;
  if (!huge) {
    Kept& k = kept();
    MutexLock lock(k.mu);
    for (size_t i = 0; i < k.blocks.size(); ++i) {
      if (k.blocks[i].second != size) continue;
      void* p = k.blocks[i].first;
      k.blocks[i] = k.blocks.back();
      k.blocks.pop_back();
      k.bytes -= size;
      return p;
    }
  }
  // Room to slide to the next huge-page boundary.
  const size_t span = huge ? size + kHugeBlock : size;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  if (!huge) return raw;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugeBlock - 1) & ~(uintptr_t{kHugeBlock} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + span;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* p = reinterpret_cast<void*>(aligned);
  (void)madvise(p, size, MADV_HUGEPAGE);  // a hint: refused, the pages are ordinary ones
  return p;
}

void Unmap(void* p, size_t size) {
  if (p == nullptr) return;
  if (size % kHugeBlock != 0) {
    Kept& k = kept();
    MutexLock lock(k.mu);
    if (k.bytes + size <= kKept) {
      k.blocks.emplace_back(p, size);
      k.bytes += size;
      return;
    }
  }
  munmap(p, size);
}

void PreferHuge(void* p, size_t size) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (start + kHugeBlock - 1) & ~(uintptr_t{kHugeBlock} - 1);
  const uintptr_t last = (start + size) & ~(uintptr_t{kHugeBlock} - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace korvane::pages
