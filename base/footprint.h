// Copyright korvane authors.
//
// What values built from a peer's text take on the heap, as glibc's allocator
// and libstdc++ lay them out: a block is its size and an 8-byte header,
// rounded up to 16 bytes, 32 at least; a string keeps 15 bytes in place; a
// map node is the tree's 32 bytes and its value. Estimates that a bound
// charges while the value is kept; pure functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace korvane::footprint {

inline size_t Block(size_t n) {
  return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t{15});
}

// The heap a string takes besides its own object.
inline size_t Heap(const std::string& s) { return s.capacity() > 15 ? Block(s.capacity() + 1) : 0; }

template <typename T>
size_t Heap(const std::vector<T>& v);
template <typename K, typename V>
size_t Heap(const std::map<K, V>& m);

// Plain values hold nothing more; a value of a type of its own says what it
// holds with a Heap of its namespace.
template <typename T>
requires std::is_trivially_copyable_v<T> size_t Heap(const T&) { return 0; }

template <typename T>
size_t Heap(const std::vector<T>& v) {
  size_t n = Block(v.capacity() * sizeof(T));
  for (const auto& e : v) n += Heap(e);
  return n;
}

template <typename K, typename V>
size_t Heap(const std::map<K, V>& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) {
    n += Block(32 + sizeof(typename std::map<K, V>::value_type)) + Heap(k) + Heap(v);
  }
  return n;
}

}  // namespace korvane::footprint
