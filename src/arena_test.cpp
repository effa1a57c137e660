// Copyright korvane authors.

#include "src/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kHeader = sizeof(kvn_alloc_heap);

size_t BlockSize(const kvn_alloc_heap* b) {
  return static_cast<size_t>(b->end - reinterpret_cast<const char*>(b));
}

TEST(Arena, PacksAllocationsWithoutAlignment) {
  kvn_alloc_heap* arena = kvn_alloc_heap_create(2560);
  char* a = static_cast<char*>(kvn_alloc_alloc(&arena, 3));
  char* b = static_cast<char*>(kvn_alloc_alloc(&arena, 5));
  EXPECT_EQ(b, a + 3);
  EXPECT_EQ(a, reinterpret_cast<char*>(arena) + kHeader);
  EXPECT_EQ(arena->next, nullptr);
  EXPECT_EQ(kvn_alloc_heap_get_usage(arena), 2560u);
  kvn_alloc_heap_destroy(&arena);
  EXPECT_EQ(arena, nullptr);
}

TEST(Arena, GrowsByTheLargerOfRequestAndNewestBlock) {
  kvn_alloc_heap* arena = kvn_alloc_heap_create(2560);
  kvn_alloc_heap* first = arena;
  void* big = kvn_alloc_alloc(&arena, 3000);
  ASSERT_NE(arena, first);
  EXPECT_EQ(arena->next, first);
  EXPECT_EQ(BlockSize(arena), 3000 + kHeader);
  EXPECT_EQ(big, reinterpret_cast<char*>(arena) + kHeader);

  // The newest block has no free byte left: the next block has its size again.
  kvn_alloc_heap* second = arena;
  kvn_alloc_alloc(&arena, 10);
  EXPECT_EQ(arena->next, second);
  EXPECT_EQ(BlockSize(arena), 3000 + kHeader);
  EXPECT_EQ(kvn_alloc_heap_get_usage(arena), 2560 + 2 * (3000 + kHeader));
  kvn_alloc_heap_destroy(&arena);
}

TEST(Arena, ExactFitStaysInBlockAndNewMemoryIsZero) {
  kvn_alloc_heap* arena = kvn_alloc_heap_create(kHeader + 16);
  unsigned char* all = static_cast<unsigned char*>(kvn_alloc_alloc(&arena, 16));
  EXPECT_EQ(arena->next, nullptr);
  for (int i = 0; i < 16; i++) EXPECT_EQ(all[i], 0);
  kvn_alloc_alloc(&arena, 1);
  EXPECT_NE(arena->next, nullptr);
  kvn_alloc_heap_destroy(&arena);
}

TEST(Arena, RecordsAreAligned) {
  kvn_alloc_heap* arena = kvn_alloc_heap_create(256);
  kvn_alloc_alloc(&arena, 3);
  void* record = kvn_alloc_record(&arena, 24);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(record) % 8, 0u);
  // A record that does not fit after padding goes to a new, aligned block.
  void* large = kvn_alloc_record(&arena, 250);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 8, 0u);
  kvn_alloc_heap_destroy(&arena);
}

TEST(Arena, StrndupTerminatesAndAbsentArenaIsLeftAlone) {
  kvn_alloc_heap* arena = kvn_alloc_heap_create(64);
  char* s = kvn_alloc_strndup(&arena, "hello world", 5);
  EXPECT_STREQ(s, "hello");
  char* empty = kvn_alloc_strndup(&arena, nullptr, 0);
  EXPECT_STREQ(empty, "");
  kvn_alloc_heap_destroy(&arena);
  kvn_alloc_heap_destroy(&arena);
  kvn_alloc_heap_destroy(nullptr);
  EXPECT_EQ(kvn_alloc_heap_get_usage(nullptr), 0u);
}

}  // namespace

// A rewound arena keeps its first block only and reads as new: what was handed
// out is zero again and the next allocation starts at the data area.
TEST(Arena, RewindKeepsTheFirstBlockZeroed) {
  kvn_alloc_heap* arena = kvn_alloc_heap_create(kHeader + 64);
  kvn_alloc_heap* first = arena;
  memset(kvn_alloc_alloc(&arena, 40), 0xab, 40);
  memset(kvn_alloc_alloc(&arena, 200), 0xcd, 200);  // grows by a block
  ASSERT_NE(arena, first);
  kvn_alloc_heap_rewind(&arena);
  EXPECT_EQ(arena, first);
  EXPECT_EQ(arena->next, nullptr);
  EXPECT_EQ(kvn_alloc_heap_get_usage(arena), kHeader + 64);
  auto* again = static_cast<unsigned char*>(kvn_alloc_alloc(&arena, 64));
  EXPECT_EQ(again, reinterpret_cast<unsigned char*>(first) + kHeader);
  for (int i = 0; i < 64; i++) EXPECT_EQ(again[i], 0) << i;
  kvn_alloc_heap_destroy(&arena);
  kvn_alloc_heap_rewind(&arena);  // absent: left alone
  kvn_alloc_heap_rewind(nullptr);
  EXPECT_EQ(arena, nullptr);
}
