// Copyright korvane authors.
//
// Node: one function of a call graph, keyed by its call name, with one cost
// vector per callee (the edges it owns) and the summed cost of every call into
// it. Tags: the tags a tagger gave the node. Nodes belong to their Graph and are
// never freed before it; a Node* stays valid while the graph lives, and so does
// the text of its Name, which the graph keeps. No locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "client/graph/arena.h"
#include "client/graph/cost.h"

namespace korvane::graph {

class Node;
class NodeTable;

// Lets maps keyed by std::string be searched with a string_view, without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Tags : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // Sorts the list itself in ascending byte order and joins it with "+".
  std::string String();
};

// A node's edges: callee node -> summed cost of the calls to it. Most nodes
// call a few functions, so the edges lie side by side in one array (from the
// graph's arena) and are found by a scan; past a few dozen a hash index over
// the callee keeps look-ups constant. The order of the edges is not fixed.
// Look-ups by name compare names and are meant for rare paths (tests, refused
// lines). References to entries do not survive an insertion or an erasure in
// the same map.
class CalleeMap {
 public:
  using value_type = std::pair<Node*, cost>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  // Arrays from arena, or from the heap without one (nodes outside a graph).
  explicit CalleeMap(Arena* arena = nullptr) : arena_(arena) {}
  CalleeMap(CalleeMap&& other) noexcept;
  CalleeMap& operator=(CalleeMap&& other) noexcept;
  ~CalleeMap();

  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator find(const Node* callee);
  const_iterator find(const Node* callee) const;
  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  template <typename K>
  bool contains(const K& key) const {
    return find(key) != end();
  }
  template <typename K>
  size_t count(const K& key) const {
    return contains(key) ? 1 : 0;
  }
  // REQUIRES: the edge exists.
  template <typename K>
  cost& at(const K& key) {
    return atIterator(find(key))->second;
  }
  template <typename K>
  const cost& at(const K& key) const {
    return atIterator(find(key))->second;
  }

  // REQUIRES: no edge to callee yet.
  cost& emplace(Node* callee, cost c);
  // Erasing moves the last edge into the freed place.
  void erase(iterator it);
  size_t erase(const Node* callee);
  size_t erase(std::string_view name);

 private:
  using Index = absl::flat_hash_map<const Node*, uint32_t>;
  static constexpr size_t kIndexFrom = 32;

  iterator atIterator(iterator it);
  const_iterator atIterator(const_iterator it) const;
  void grow();
  void clear();

  value_type* data_ = nullptr;
  uint32_t size_ = 0;
  uint8_t sizeClass_ = 0;  // the array holds 2^sizeClass edges (when data_ is set)
  Arena* arena_ = nullptr;
  std::unique_ptr<Index> index_;  // callee -> position, from kIndexFrom edges on
};

// A name ending in "@N" (N a decimal number without leading zero that fits an
// int64) gives the name without the suffix and N; any other name comes back
// unchanged with level 0.
std::pair<std::string_view, int64_t> splitNameAndRecursionLevel(std::string_view name);

class Node {
 public:
  // What a look-up by name and a walk over edges read lies side by side at
  // the front, so that they touch one cache line of a node they do not use.
  std::string_view Name;  // the full call name, recursion suffix included

 private:
  friend class NodeTable;
  uint64_t hash_ = 0;  // of Name, as the graph's table computes it
  uint32_t id_ = 0;

 public:
  bool Deleted = false;  // marked by the pruner: left out of the written profile
  CalleeMap Callees;     // callee -> summed cost of this node's calls to it
  cost InclusiveCost;    // summed cost of every call into this node
  int64_t RecursionLevel = 0;
  int64_t Called = 0;  // informational count of recorded calls
  graph::Tags Tags;    // empty until the profile is tagged

  // The name has a "?" and, after the first one, a "=".
  bool HasArgs() const;

  // Records one call line on the edge to callee; with toCallee the callee's
  // inclusive cost grows as well. On failure the edge is unchanged.
  Status AddCalleeValues(Node* callee, const Dimensions& dimensions,
                         std::span<const std::string_view> values, bool toCallee);
  void AddCallee(Node* callee, const cost& c, bool toCallee);
  // Sets the edge to a zero vector (the entry stays) and lowers the callee's
  // inclusive cost by the edge's former cost, which c must equal; no edge, no effect.
  void RemoveCallee(Node* callee, const cost& c);
  // "@" + sorted tags joined with "+" (+ "@level" when recursive); empty when untagged.
  std::string VirtualName();

  // The node's place in its graph, 0 for the first node made: transformers
  // keep per-node state in plain arrays indexed by it.
  uint32_t id() const { return id_; }
};

// A node outside any graph; name must outlive it.
Node newNode(std::string_view name, cost inclusive);

}  // namespace korvane::graph
