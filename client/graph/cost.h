// Copyright korvane authors.
//
// cost: one cost vector of a call graph, a signed 64-bit value per dimension.
// The dimension list is shared by reference with every vector of the same graph
// and never modified once made. Numbers in text form go through parseInt, whose
// error texts users see. Arithmetic wraps around on overflow (values come from
// outside). Up to kInlineValues values live inside the vector itself: a graph
// holds one vector per edge, and a heap block for each would double its size.
// A vector belongs to the graph that made it; no locking.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvane::graph {

// A graph's dimension names; null means "no list", which differs from an empty one.
using Dimensions = std::shared_ptr<const std::vector<std::string>>;

Dimensions MakeDimensions(std::vector<std::string> names);

// Optional sign, then ASCII digits. A sign alone gives 0; errors read
// `Graph.parseInt: parsing "<text after the sign>": invalid syntax` (or
// "value out of range" when the magnitude exceeds the int64 maximum).
Result<int64_t> parseInt(std::string_view s);

// Both lists present, same length, same names in the same order.
bool compareDimensions(const Dimensions& a, const Dimensions& b);

class cost {
 public:
  // The default list "ct", "wt", "cpu", "mu", "pmu" fits.
  static constexpr size_t kInlineValues = 5;

  cost() = default;  // not initialised: no dimensions, IsInit() false
  cost(const cost& other) { copyFrom(other); }
  cost(cost&& other) noexcept { moveFrom(other); }
  cost& operator=(const cost& other) {
    if (this != &other) {
      release();
      copyFrom(other);
    }
    return *this;
  }
  cost& operator=(cost&& other) noexcept {
    if (this != &other) {
      release();
      moveFrom(other);
    }
    return *this;
  }
  ~cost() { release(); }

  bool IsInit() const { return init_; }
  bool IsZero() const;
  int64_t Get(std::string_view name) const;
  void Set(std::string_view name, int64_t v);
  Status SetString(std::string_view name, std::string_view text);
  // Out-of-range positions read 0.
  int64_t GetByIndex(size_t i) const { return i < size_ ? data()[i] : 0; }
  int64_t AbsGet(std::string_view name) const;
  int64_t AbsGetByIndex(size_t i) const;
  int64_t CT() const { return Get("ct"); }
  int64_t WT() const { return Get("wt"); }
  int64_t CPU() const { return Get("cpu"); }
  int64_t MU() const { return Get("mu"); }
  int64_t PMU() const { return Get("pmu"); }
  int64_t AbsMU() const;

  bool Equals(const cost& other) const;
  // Majority vote over the dimensions other than "ct"; a tie is false.
  bool LessThan(const cost& other) const;
  // Position-wise; positions missing from other are left alone.
  void Add(const cost& other);
  cost& Subtract(const cost& other);
  void Apply(int64_t k);
  // Always initialised, even as a copy of a default vector.
  cost Copy() const {
    cost c = *this;
    c.init_ = true;
    return c;
  }

  // Adds texts (empty text: nothing) to this vector; on any failure the vector
  // stays as it was.
  Status AddValues(const Dimensions& dimensions, std::span<const std::string_view> values);

  const Dimensions& dimensions() const { return dimensions_; }
  // A copy of the values.
  std::vector<int64_t> values() const { return std::vector<int64_t>(data(), data() + size_); }
  size_t size() const { return size_; }
  // What its values take on the heap, the allocator's header included; 0
  // while they fit inline.
  size_t heapBytes() const { return size_ > kInlineValues ? size_ * sizeof(int64_t) + 16 : 0; }
  const int64_t* data() const { return size_ <= kInlineValues ? inline_ : heap_; }

  // The checks of AddValues that come before any number is read.
  Status checkAdd(const Dimensions& dimensions, size_t nvalues) const;
  // REQUIRES: checkAdd passed; v holds one number per dimension.
  void addParsed(const int64_t* v);

 private:
  friend cost NewCostDimensions(Dimensions dimensions);
  friend Result<cost> NewCostDimensionsValues(Dimensions dimensions,
                                              std::span<const std::string_view> values);
  friend cost costFromParsed(Dimensions dimensions, const int64_t* v);

  int64_t* data() { return size_ <= kInlineValues ? inline_ : heap_; }
  // n values, all 0.
  void resize(size_t n);
  void release() {
    if (size_ > kInlineValues) delete[] heap_;
    size_ = 0;
  }
  void copyFrom(const cost& other);
  void moveFrom(cost& other) noexcept;

  Dimensions dimensions_;
  uint32_t size_ = 0;
  bool init_ = false;
  union {
    int64_t inline_[kInlineValues] = {};
    int64_t* heap_;
  };
};

cost NewCostDimensions(Dimensions dimensions);
Result<cost> NewCostDimensionsValues(Dimensions dimensions,
                                     std::span<const std::string_view> values);
// REQUIRES: v holds one number per dimension.
cost costFromParsed(Dimensions dimensions, const int64_t* v);

// Reads every text with parseInt into out (empty text: 0); the first failure is returned.
Status parseValues(std::span<const std::string_view> values, int64_t* out);

// Wrap-around arithmetic on int64 (well defined through the unsigned type).
inline int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
inline int64_t wrapAbs(int64_t a) { return a < 0 ? wrapSub(0, a) : a; }

}  // namespace korvane::graph
