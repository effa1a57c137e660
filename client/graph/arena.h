// Copyright korvane authors.
//
// Arena: the memory of one graph's names, nodes and edge arrays, taken from
// the system in blocks that grow to huge-page size (base/pages.h) and given
// back all at once with the arena. Names and nodes are laid side by side and
// never freed one by one; arrays come in power-of-two sizes, and one that a
// growing node leaves behind is kept for the next array of its size. It also
// keeps the count of what its graph holds on the heap beside it (cost values
// past the inline ones, edge indexes), so that a graph's size is known as it
// grows. A graph's task uses it alone; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::graph {

class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // bytes of fresh memory aligned to align (a power of two, at most 4096).
  void* Allocate(size_t bytes, size_t align);
  // An array of 2^sizeClass elements of elementSize bytes each, reused when
  // one was released.
  void* AllocateArray(unsigned sizeClass, size_t elementSize);
  // Keeps an array of AllocateArray for the next one of its class.
  void ReleaseArray(void* p, unsigned sizeClass);

  // Heap bytes its graph took beside the arena (never counted down).
  void CountHeap(size_t bytes) { heap_ += bytes; }
  // Bytes taken from the system for its blocks, and counted on the heap.
  size_t Footprint() const { return mapped_ + heap_; }

 private:
  static constexpr unsigned kClasses = 32;

  struct Block {
    char* data;
    size_t size;
  };
  std::vector<Block> blocks_;
  char* free_ = nullptr;  // unused room of the last block
  size_t room_ = 0;
  size_t next_ = 64 * 1024;  // the size of the next block
  size_t mapped_ = 0;
  size_t heap_ = 0;
  void* released_[kClasses] = {};  // per class, a list linked through the arrays
};

}  // namespace korvane::graph
