// Copyright korvane authors.

#include "base/chunked_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace korvane::io {
namespace {

// A text whose every byte tells where it stands, so that a block handed out
// twice, skipped or cut short shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(ChunkedBuffer, GivesBackWhatWasWrittenBlockByBlock) {
  struct Case {
    size_t firstBlock;
    size_t size;
  } cases[] = {
      {1, 0},
      {1, 1},
      {3, 1000},                                           // many tiny blocks
      {ChunkedBuffer::kFirstBlock, 5 * 1024 * 1024 + 17},  // past the blocks on huge pages
  };
  for (const Case& c : cases) {
    const std::string text = pattern(c.size);
    ChunkedBuffer b(c.firstBlock);
    // Half through Room/Commit in uneven pieces, half through Append.
    size_t at = 0;
    while (at < text.size() / 2) {
      std::span<char> room = b.Room();
      ASSERT_FALSE(room.empty());
      const size_t n = std::min({room.size(), text.size() / 2 - at, size_t{1} + at % 977});
      std::memcpy(room.data(), text.data() + at, n);
      b.Commit(n);
      at += n;
    }
    b.Append(std::string_view(text).substr(at));
    ASSERT_EQ(b.size(), text.size()) << c.size;
    EXPECT_EQ(b.String(), text) << c.size;

    ChunkedBuffer moved = std::move(b);
    EXPECT_TRUE(b.empty());
    std::string back;
    size_t blocks = 0;
    for (std::string_view front = moved.Front(); !front.empty(); front = moved.Front()) {
      back.append(front);
      moved.PopFront();
      ++blocks;
      EXPECT_EQ(moved.size(), text.size() - back.size());
    }
    EXPECT_EQ(back, text) << c.size;
    if (c.firstBlock == 3) {
      EXPECT_GT(blocks, 5u);
    }
  }
}

// The full blocks are taken in order; the last one, with room left, stays and
// is filled on, and what comes after it goes on in larger blocks.
TEST(ChunkedBuffer, TakeFullLeavesTheBlockBeingFilled) {
  ChunkedBuffer b(1);
  b.Append("abcdef");  // blocks of 1, 2 and 4 bytes, the last with room for one
  ChunkedBuffer taken = b.TakeFull();
  EXPECT_EQ(taken.String(), "abc");
  EXPECT_EQ(b.String(), "def");
  EXPECT_EQ(taken.size() + b.size(), 6u);
  b.Append("ghij");
  EXPECT_EQ(b.TakeFull().String(), "defg");
  EXPECT_EQ(b.String(), "hij");
  EXPECT_EQ(b.Room().size(), 5u) << "the 8-byte block goes on being filled";
  EXPECT_EQ(taken.String(), "abc");
}

}  // namespace
}  // namespace korvane::io
