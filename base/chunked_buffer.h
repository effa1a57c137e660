// Copyright korvane authors.
//
// ChunkedBuffer: bytes held as a list of blocks. Appending never moves what is
// already held (a growing string would copy it again at every doubling), a
// reader can fill the free room of the last block in place, and a consumer
// takes the blocks off the front one by one, so memory is released as the
// bytes are used. Blocks start small and double up to a ceiling, so a short
// text costs little. Blocks are mapped pages of their own (base/pages.h)
// rather than heap blocks: a freed block goes back to the system at once (the
// heap would keep a large freed block while it raises its own mapping
// threshold), and the buffer is usually filled by one thread and freed by
// another. Movable, not copyable; one thread at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>

namespace korvane::io {

class ChunkedBuffer {
 public:
  static constexpr size_t kFirstBlock = 64 * 1024;
  static constexpr size_t kLargestBlock = 2 * 1024 * 1024;  // on huge pages where granted

  ChunkedBuffer() = default;
  ChunkedBuffer(ChunkedBuffer&& other) noexcept;
  ChunkedBuffer& operator=(ChunkedBuffer&& other) noexcept;
  ~ChunkedBuffer();
  // Blocks start at firstBlock bytes (tests use tiny ones to put block
  // boundaries everywhere).
  explicit ChunkedBuffer(size_t firstBlock) : next_(firstBlock < 1 ? 1 : firstBlock) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Free room at the end, at least one byte: fill some of it, then Commit.
  std::span<char> Room();
  // REQUIRES: n is at most the size of the last Room().
  void Commit(size_t n);
  void Append(std::string_view bytes);

  // The bytes of the first block, valid until PopFront; empty when none is left.
  std::string_view Front() const;
  // Frees the first block.
  void PopFront();
  // Moves out the blocks that are full, in order, leaving the last one when it
  // still has room: a consumer takes what a producer filled while the
  // producer goes on in the same, ever larger, blocks.
  ChunkedBuffer TakeFull();

  // Every byte in one string (tests and small texts).
  std::string String() const;

 private:
  // Room() offers at most this much at a time, its pages made present.
  static constexpr size_t kReadyStep = 256 * 1024;

  struct Block {
    char* data = nullptr;
    size_t used = 0;
    size_t ready = 0;  // the bytes Room() has offered so far
    size_t capacity = 0;
  };
  static void release(Block& b);
  std::deque<Block> blocks_;
  size_t size_ = 0;
  size_t next_ = kFirstBlock;  // the capacity of the next block
};

}  // namespace korvane::io
