// Copyright korvane authors.

#include "base/chunked_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/pages.h"

namespace korvane::io {

ChunkedBuffer::ChunkedBuffer(ChunkedBuffer&& other) noexcept
    : blocks_(std::move(other.blocks_)), size_(other.size_), next_(other.next_) {
  other.blocks_.clear();
  other.size_ = 0;
  other.next_ = kFirstBlock;
}

ChunkedBuffer& ChunkedBuffer::operator=(ChunkedBuffer&& other) noexcept {
  if (this != &other) {
    for (Block& b : blocks_) release(b);
    blocks_ = std::move(other.blocks_);
    size_ = std::exchange(other.size_, 0);
    next_ = std::exchange(other.next_, kFirstBlock);
    other.blocks_.clear();
  }
  return *this;
}

ChunkedBuffer::~ChunkedBuffer() {
  for (Block& b : blocks_) release(b);
}

void ChunkedBuffer::release(Block& b) {
  pages::Unmap(b.data, b.capacity);
  b.data = nullptr;
}

std::span<char> ChunkedBuffer::Room() {
  if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
    Block b;
    b.capacity = next_;
    b.data = static_cast<char*>(pages::Map(b.capacity));
    blocks_.push_back(b);
    next_ = std::min(next_ * 2, kLargestBlock);
  }
  Block& last = blocks_.back();
  if (last.used == last.ready) {
    // The pages of the next stretch are made present in one call instead of
    // one fault each (huge pages are only asked for, so a 2 MiB block may be
    // ordinary pages too). A kernel without this call leaves them to fault as usual.
    const size_t step = std::min(kReadyStep, last.capacity - last.ready);
    (void)madvise(last.data + last.ready, step, MADV_POPULATE_WRITE);
    last.ready += step;
  }
  return std::span<char>(last.data + last.used, last.ready - last.used);
}

void ChunkedBuffer::Commit(size_t n) {
  blocks_.back().used += n;
  size_ += n;
}

void ChunkedBuffer::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> room = Room();
    const size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    Commit(n);
    bytes.remove_prefix(n);
  }
}

std::string_view ChunkedBuffer::Front() const {
  if (blocks_.empty()) return std::string_view();
  return std::string_view(blocks_.front().data, blocks_.front().used);
}

void ChunkedBuffer::PopFront() {
  if (blocks_.empty()) return;
  size_ -= blocks_.front().used;
  release(blocks_.front());
  blocks_.pop_front();
}

ChunkedBuffer ChunkedBuffer::TakeFull() {
  ChunkedBuffer out(next_);
  while (!blocks_.empty() && blocks_.front().used == blocks_.front().capacity) {
    out.size_ += blocks_.front().used;
    size_ -= blocks_.front().used;
    out.blocks_.push_back(blocks_.front());
    blocks_.pop_front();
  }
  return out;
}

std::string ChunkedBuffer::String() const {
  std::string out;
  out.reserve(size_);
  for (const Block& b : blocks_) out.append(b.data, b.used);
  return out;
}

}  // namespace korvane::io
