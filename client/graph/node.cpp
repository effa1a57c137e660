// Copyright korvane authors.

#include "client/graph/node.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace korvane::graph {

// Sorts the vector in place, so later reads of the tags see them in order. For {"b","a"} the list
// becomes {"a","b"} and the result is "a+b"; an empty list gives "".
std::string Tags::String() {
  std::sort(begin(), end());
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += '+';
    out += (*this)[i];
  }
  return out;
}

std::pair<std::string_view, int64_t> splitNameAndRecursionLevel(std::string_view name) {
  // Most names end in a letter or ")": no need to look for the "@".
  if (name.empty() || name.back() < '0' || name.back() > '9') return {name, 0};
  // rfind takes the last "@", so "a@b@3" splits as ("a@b", 3). A trailing "@" leaves no digits,
  // and the name comes back whole.
  size_t at = name.rfind('@');
  if (at == std::string_view::npos || at + 1 >= name.size()) return {name, 0};
  std::string_view digits = name.substr(at + 1);
  // A leading zero is refused, so "f@0" and "f@07" stay unsplit with level 0.
  if (digits[0] < '1' || digits[0] > '9') return {name, 0};
  int64_t level = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return {name, 0};
    // The check runs before multiplying, so level*10 + digit never passes INT64_MAX.
    // "f@9223372036854775808" therefore comes back whole instead of wrapping.
    if (level > (std::numeric_limits<int64_t>::max() - (ch - '0')) / 10) return {name, 0};
    level = level * 10 + (ch - '0');
  }
  return {name.substr(0, at), level};
}

// arena_ is copied, not cleared, so a reused moved-from map still allocates from the same arena.
// Its null data_ makes its own clear() and destructor do nothing.
CalleeMap::CalleeMap(CalleeMap&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      sizeClass_(std::exchange(other.sizeClass_, 0)),
      arena_(other.arena_),
      index_(std::move(other.index_)) {}

CalleeMap& CalleeMap::operator=(CalleeMap&& other) noexcept {
  if (this != &other) {
    // This map's own edges are released to its own arena before it takes over other's array and
    // arena.
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    sizeClass_ = std::exchange(other.sizeClass_, 0);
    arena_ = other.arena_;
    index_ = std::move(other.index_);
  }
  return *this;
}

CalleeMap::~CalleeMap() { clear(); }

void CalleeMap::clear() {
  // sizeClass_ is left as it is here. grow() tests data_, not sizeClass_, so it starts again from
  // class 0.
  if (data_ == nullptr) return;
  std::destroy_n(data_, size_);
  if (arena_ != nullptr) {
    arena_->ReleaseArray(data_, sizeClass_);
  } else {
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
  index_.reset();
}

void CalleeMap::grow() {
  // The first array holds one edge (class 0), and each later one holds twice as many: class 3
  // holds 8 edges, the next class 16.
  const unsigned next = data_ == nullptr ? 0 : sizeClass_ + 1;
  void* raw = arena_ != nullptr ? arena_->AllocateArray(next, sizeof(value_type))
                                : ::operator new(sizeof(value_type) << next);
  value_type* bigger = static_cast<value_type*>(raw);
  // Edges are moved into the new array before the old one is destroyed and released, so iterators
  // into the old array are dead afterwards. The index stores positions rather than pointers, so it
  // needs no update.
  std::uninitialized_move_n(data_, size_, bigger);
  std::destroy_n(data_, size_);
  if (data_ != nullptr) {
    if (arena_ != nullptr) {
      arena_->ReleaseArray(data_, sizeClass_);
    } else {
      ::operator delete(data_);
    }
  }
  data_ = bigger;
  sizeClass_ = static_cast<uint8_t>(next);
}

CalleeMap::iterator CalleeMap::find(const Node* callee) {
  if (index_) {
    auto it = index_->find(callee);
    // The index maps a callee to a position, and the iterator is rebuilt from the current array.
    return it == index_->end() ? end() : data_ + it->second;
  }
  for (value_type* it = data_; it != data_ + size_; ++it) {
    if (it->first == callee) return it;
  }
  return end();
}

CalleeMap::const_iterator CalleeMap::find(const Node* callee) const {
  // The non-const find changes nothing, so the cast only reuses its code.
  return const_cast<CalleeMap*>(this)->find(callee);
}

CalleeMap::iterator CalleeMap::find(std::string_view name) {
  // This is always a linear scan comparing names, whether or not the index exists.
  for (value_type* it = data_; it != data_ + size_; ++it) {
    if (it->first->Name == name) return it;
  }
  return end();
}

CalleeMap::const_iterator CalleeMap::find(std::string_view name) const {
  return const_cast<CalleeMap*>(this)->find(name);
}

// at() passes every find result through here, so a missing edge stops the program instead of
// reading one past the last edge.
CalleeMap::iterator CalleeMap::atIterator(iterator it) {
  if (it == end()) std::abort();  // a caller's broken promise
  return it;
}

CalleeMap::const_iterator CalleeMap::atIterator(const_iterator it) const {
  if (it == end()) std::abort();
  return it;
}

cost& CalleeMap::emplace(Node* callee, cost c) {
  // A new array is needed when there is none yet or when it is full, that is when size_ equals
  // 2^sizeClass_.
  if (data_ == nullptr || size_ == (size_t{1} << sizeClass_)) grow();
  // The index capacity before this insertion, so that only what this call adds to it is charged
  // below.
  const size_t indexed = index_ ? index_->capacity() : 0;
  if (arena_ != nullptr) arena_->CountHeap(c.heapBytes());
  // Placement new into the first free slot, which grow() or an erasure left uninitialized.
  value_type* slot = new (data_ + size_) value_type(callee, std::move(c));
  ++size_;
  if (index_) {
    index_->emplace(callee, size_ - 1);
  } else if (size_ >= kIndexFrom) {
    index_ = std::make_unique<Index>();
    index_->reserve(size_ * 2);
    for (uint32_t i = 0; i < size_; ++i) index_->emplace(data_[i].first, i);
  }
  if (arena_ != nullptr && index_ && index_->capacity() > indexed) {
    // Each new index slot is charged its key/value pair plus one byte, the control byte that
    // absl's flat_hash_map keeps per slot.
    arena_->CountHeap((index_->capacity() - indexed) * (sizeof(Index::value_type) + 1));
  }
  return slot->second;
}

void CalleeMap::erase(iterator it) {
  // The erased key is removed first, because the moved edge's entry is rewritten below.
  if (index_) index_->erase(it->first);
  value_type* last = data_ + size_ - 1;
  // For example, with five edges, erasing position 1 moves the edge at 4 into 1 and points its
  // index entry at 1. Erasing the last edge only destroys it.
  if (it != last) {
    *it = std::move(*last);
    if (index_) (*index_)[it->first] = static_cast<uint32_t>(it - data_);
  }
  std::destroy_at(last);
  --size_;
}

size_t CalleeMap::erase(const Node* callee) {
  auto it = find(callee);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

size_t CalleeMap::erase(std::string_view name) {
  auto it = find(name);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

Node newNode(std::string_view name, cost inclusive) {
  Node n;
  // The level comes from the suffix, but Name keeps it: "f@2" is named "f@2" with level 2. Only
  // the view is stored.
  n.RecursionLevel = splitNameAndRecursionLevel(name).second;
  n.Name = name;
  n.InclusiveCost = std::move(inclusive);
  return n;
}

bool Node::HasArgs() const {
  // "f?a=1" has arguments; "f=1?a" does not, since the "=" must come after the first "?".
  size_t q = Name.find('?');
  return q != std::string_view::npos && Name.find('=', q + 1) != std::string_view::npos;
}

Status Node::AddCalleeValues(Node* callee, const Dimensions& dimensions,
                             std::span<const std::string_view> values, bool toCallee) {
  // The numbers are read once and added to both the edge and the callee; the
  // checks run in the order the two separate additions would run them.
  constexpr size_t kInline = 32;
  // Values are parsed once into this buffer, on the stack for up to 32 values and in a heap vector
  // beyond that.
  int64_t inline_buf[kInline];
  std::vector<int64_t> heap;
  int64_t* buf = inline_buf;
  if (values.size() > kInline) {
    heap.resize(values.size());
    buf = heap.data();
  }
  auto it = Callees.find(callee);
  if (it != Callees.end()) {
    // An existing edge checks the value count against its own dimensions before any number is
    // parsed, so a refused line leaves the edge untouched.
    KVN_RETURN_IF_ERROR(it->second.checkAdd(dimensions, values.size()));
    KVN_RETURN_IF_ERROR(parseValues(values, buf));
    it->second.addParsed(buf);
  } else {
    size_t ndims = dimensions ? dimensions->size() : 0;
    // A new edge whose value count differs from the dimensions is not made; the error comes from
    // the cost constructor. Tests show its message differs from checkAdd's by a final full stop.
    if (ndims != values.size()) return NewCostDimensionsValues(dimensions, values).status();
    KVN_RETURN_IF_ERROR(parseValues(values, buf));
    Callees.emplace(callee, costFromParsed(dimensions, buf));
  }
  if (!toCallee) return Status::OK();
  // The callee's inclusive cost gets the same parsed numbers, after its own check.
  KVN_RETURN_IF_ERROR(callee->InclusiveCost.checkAdd(dimensions, values.size()));
  callee->InclusiveCost.addParsed(buf);
  return Status::OK();
}

void Node::AddCallee(Node* callee, const cost& c, bool toCallee) {
  auto it = Callees.find(callee);
  if (it != Callees.end()) {
    it->second.Add(c);
  } else {
    // A new edge takes its own copy of c; an existing edge has c added to it.
    Callees.emplace(callee, c.Copy());
  }
  if (toCallee) callee->InclusiveCost.Add(c);
}

void Node::RemoveCallee(Node* callee, const cost&) {
  auto it = Callees.find(callee);
  if (it == Callees.end()) return;
  // What leaves the callee is what the edge held (callers pass that same
  // cost); the edge stays, as a zero vector over its dimensions.
  callee->InclusiveCost.Subtract(it->second);
  it->second.Apply(0);
}

std::string Node::VirtualName() {
  if (Tags.empty()) return "";
  std::string out = "@";
  out += Tags.String();
  // Level 0 adds no suffix: tags {"b","a"} give "@a+b", and at level 2 they give "@a+b@2".
  // Untagged nodes give "" at any level.
  if (RecursionLevel >= 1) {
    out += '@';
    out += std::to_string(RecursionLevel);
  }
  return out;
}

}  // namespace korvane::graph
