// Copyright korvane authors.

#include "src/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every block begins with this header, so a block's data area starts kHeader bytes after the
// block's own address.
constexpr size_t kHeader = sizeof(kvn_alloc_heap);

size_t BlockSize(const kvn_alloc_heap* block) {
  return static_cast<size_t>(block->end - reinterpret_cast<const char*>(block));
}

// Blocks are written at once; tell the kernel so for the whole pages inside.
void AdviseWillNeed(void* start, size_t size) {
  // Only whole pages are advised: with 4096-byte pages, start 0x1010 and size 0x3000 give first
  // 0x2000 and last 0x4000, so 0x2000 bytes are advised. A block inside one page gives last <=
  // first, and nothing is advised.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
  uintptr_t last = (reinterpret_cast<uintptr_t>(start) + size) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_WILLNEED);
}

}  // namespace

kvn_alloc_heap* kvn_alloc_heap_create(size_t size) {
  // The size is raised to at least the header so the header always fits; a block of exactly
  // kHeader bytes has no data area, and its first allocation grows the arena.
  if (size < kHeader) size = kHeader;
  // calloc's zero fill is what makes new memory read as zero; rewind keeps this by zeroing again
  // only the bytes that were handed out.
  void* memory = calloc(1, size);
  if (memory == nullptr) {
    static const char kMessage[] = "korvane: out of memory for the request arena\n";
    (void)!write(2, kMessage, sizeof(kMessage) - 1);
    abort();
  }
  AdviseWillNeed(memory, size);
  auto* block = static_cast<kvn_alloc_heap*>(memory);
  block->current = static_cast<char*>(memory) + kHeader;
  block->end = static_cast<char*>(memory) + size;
  block->next = nullptr;
  return block;
}

static void* AllocAligned(kvn_alloc_heap** arena, size_t n, size_t align) {
  kvn_alloc_heap* block = *arena;
  // Padding up to the next multiple of align: a current address ending in 27 with align 8 gives (8
  // - 3) & 7 = 5, so the record starts at 32. With align 1 the pad is always 0.
  size_t pad = (align - (reinterpret_cast<uintptr_t>(block->current) & (align - 1))) & (align - 1);
  if (static_cast<size_t>(block->end - block->current) < n + pad) {
    size_t size = n + kHeader;
    // The new block is the larger of what this request needs and the newest block's size, so every
    // new block is at least as big as the one before it.
    if (BlockSize(block) > size) size = BlockSize(block);
    kvn_alloc_heap* grown = kvn_alloc_heap_create(size);
    grown->next = block;
    *arena = block = grown;
    pad = 0;  // the data area of a fresh block starts 8-aligned (calloc + 24-byte header)
  }
  char* out = block->current + pad;
  block->current = out + n;
  return out;
}

void* kvn_alloc_alloc(kvn_alloc_heap** arena, size_t n) { return AllocAligned(arena, n, 1); }

void* kvn_alloc_record(kvn_alloc_heap** arena, size_t n) { return AllocAligned(arena, n, 8); }

char* kvn_alloc_strndup(kvn_alloc_heap** arena, const char* text, size_t length) {
  char* out = static_cast<char*>(kvn_alloc_alloc(arena, length + 1));
  if (length > 0) memcpy(out, text, length);
  out[length] = '\0';
  return out;
}

size_t kvn_alloc_heap_get_usage(const kvn_alloc_heap* arena) {
  size_t total = 0;
  // Counts whole blocks, headers and unused tails included.
  for (const kvn_alloc_heap* b = arena; b != nullptr; b = b->next) total += BlockSize(b);
  return total;
}

void kvn_alloc_heap_destroy(kvn_alloc_heap** arena) {
  if (arena == nullptr) return;
  kvn_alloc_heap* block = *arena;
  while (block != nullptr) {
    kvn_alloc_heap* next = block->next;
    free(block);
    block = next;
  }
  *arena = nullptr;
}

void kvn_alloc_heap_rewind(kvn_alloc_heap** arena) {
  if (arena == nullptr || *arena == nullptr) return;
  kvn_alloc_heap* block = *arena;
  // Blocks are linked newest to oldest, so the block with no next is the first one created; every
  // newer block is freed.
  while (block->next != nullptr) {
    kvn_alloc_heap* next = block->next;
    free(block);
    block = next;
  }
  char* data = reinterpret_cast<char*>(block) + kHeader;
  // Only [data, current) can be non-zero; the rest of the block is still zero from calloc.
  memset(data, 0, static_cast<size_t>(block->current - data));
  block->current = data;
  *arena = block;
}
