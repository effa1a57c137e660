// Copyright korvane authors.

#include "client/graph/arena.h"

#include <algorithm>
#include <cstring>

#include "base/pages.h"

namespace korvane::graph {

Arena::~Arena() {
  for (const Block& b : blocks_) pages::Unmap(b.data, b.size);
}

void* Arena::Allocate(size_t bytes, size_t align) {
  if (bytes + align > pages::kHugeBlock / 2) {
    // Large: whole huge blocks of its own, beside the current block.
    const size_t size = (bytes + pages::kHugeBlock - 1) / pages::kHugeBlock * pages::kHugeBlock;
    char* data = static_cast<char*>(pages::Map(size));
    blocks_.push_back(Block{data, size});
    mapped_ += size;
    return data;
  }
  size_t skip = (align - reinterpret_cast<uintptr_t>(free_) % align) % align;
  if (free_ == nullptr || skip + bytes > room_) {
    // Blocks double up to huge-page size.
    size_t size = next_;
    while (size < bytes + align) size *= 2;
    char* data = static_cast<char*>(pages::Map(size));
    blocks_.push_back(Block{data, size});
    mapped_ += size;
    free_ = data;
    room_ = size;
    next_ = std::min(size * 2, pages::kHugeBlock);
    skip = 0;
  }
  char* p = free_ + skip;
  free_ = p + bytes;
  room_ -= skip + bytes;
  return p;
}

void* Arena::AllocateArray(unsigned sizeClass, size_t elementSize) {
  if (void* p = released_[sizeClass]) {
    std::memcpy(&released_[sizeClass], p, sizeof(void*));
    return p;
  }
  return Allocate(elementSize << sizeClass, alignof(std::max_align_t));
}

void Arena::ReleaseArray(void* p, unsigned sizeClass) {
  std::memcpy(p, &released_[sizeClass], sizeof(void*));
  released_[sizeClass] = p;
}

}  // namespace korvane::graph
