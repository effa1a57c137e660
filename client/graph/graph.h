// Copyright korvane authors.
//
// Graph: the call graph of one profile. It owns every Node (keyed by call
// name) and the dimension list that all its cost vectors share. The node named
// "" is the root caller, the world outside the program: its edge to rootID()
// carries the cost of the whole profile. Node pointers stay valid for the
// graph's lifetime (nodes are never erased), but walking nodes() with an
// iterator while calling GetNode or AddCall is not allowed: walk by position
// up to the size taken before. A graph belongs to one task at a time; no
// locking.
#pragma once

#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "client/graph/arena.h"
#include "client/graph/cost.h"
#include "client/graph/node.h"

namespace korvane::graph {

// The graph's nodes in the order they were made, with every name interned:
// each name is hashed once when it is looked up, its text is kept once in the
// table's arena beside the nodes and their edge arrays, and the table
// remembers each node's hash so that growing never hashes a name again.
class NodeTable {
 public:
  // Walks nodes as Node&.
  template <typename N>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    using pointer = N*;
    using reference = N&;
    Iterator() = default;
    explicit Iterator(Node* const* at) : at_(at) {}
    N& operator*() const { return **at_; }
    N* operator->() const { return *at_; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Iterator& other) const = default;

   private:
    Node* const* at_ = nullptr;
  };
  using iterator = Iterator<Node>;
  using const_iterator = Iterator<const Node>;

  NodeTable();
  ~NodeTable();
  NodeTable(NodeTable&&) noexcept = default;
  NodeTable& operator=(NodeTable&& other) noexcept;

  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  iterator begin() { return iterator(nodes_.data()); }
  iterator end() { return iterator(nodes_.data() + nodes_.size()); }
  const_iterator begin() const { return const_iterator(nodes_.data()); }
  const_iterator end() const { return const_iterator(nodes_.data() + nodes_.size()); }
  // The node made at position id (0 for the first).
  Node& operator[](size_t id) { return *nodes_[id]; }
  const Node& operator[](size_t id) const { return *nodes_[id]; }

  // The node of that name, or null.
  Node* find(std::string_view name) const { return find(name, Hash(name)); }
  Node* find(std::string_view name, uint64_t hash) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  static uint64_t Hash(std::string_view name);

  // Bytes the nodes, their names, edges and costs and the table itself take.
  size_t Footprint() const;

 private:
  friend class Graph;

  struct Key {
    std::string_view name;
    uint64_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Node* n) const { return n->hash_; }
    size_t operator()(const Key& k) const { return k.hash; }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const Node* a, const Node* b) const { return a == b; }
    bool operator()(const Node* a, const Key& b) const {
      return a->hash_ == b.hash && a->Name == b.name;
    }
    bool operator()(const Key& a, const Node* b) const { return (*this)(b, a); }
  };

  // A new node whose name is a copy of name; REQUIRES: none of that name yet.
  Node* insert(std::string_view name, uint64_t hash, cost inclusive);
  void destroyNodes();

  // The arena stays where it is when the table moves: the nodes' edge maps point to it.
  std::unique_ptr<Arena> arena_;
  std::vector<Node*> nodes_;  // by id; each lives in arena_
  absl::flat_hash_set<Node*, KeyHash, KeyEq> index_;
};

// The dimension list of every new graph: "ct", "wt", "cpu", "mu", "pmu" (one shared list).
const Dimensions& defaultDimensions();

class Graph {
 public:
  Graph();  // newGraph: no nodes, the default dimensions, root "main()"
  Graph(Graph&&) noexcept = default;
  Graph& operator=(Graph&&) noexcept = default;

  // A node with that name exists and is not Deleted.
  bool HasNode(std::string_view name) const;
  // The node of that name, created (with a zero inclusive cost) when missing.
  Node* GetNode(std::string_view name);
  // Records one call line: the edge and the callee's inclusive cost grow by
  // values. On failure both stay as they were (the two nodes exist).
  Status AddValues(std::string_view caller, std::string_view callee,
                   std::span<const std::string_view> values);
  // The same for two nodes of this graph.
  Status AddValues(Node* from, Node* to, std::span<const std::string_view> values);
  // Adds c to the edge caller->callee and to the callee's inclusive cost (or,
  // with flag, to the caller's inclusive cost instead).
  Status AddCall(std::string_view caller, std::string_view callee, const cost& c, bool flag);
  // The same for two nodes of this graph.
  void AddCall(Node* from, Node* to, const cost& c, bool flag);
  // Zeroes callerNode's edge to callee and lowers the callee's inclusive cost by c.
  Status RemoveCall(Node* callerNode, std::string_view callee, const cost& c);
  // The cost of the whole profile: the root caller's edge to the root, else the
  // root's inclusive cost, else a zero vector. A copy of the graph's vector.
  cost InclusiveCost() const;

  NodeTable& nodes() { return nodes_; }
  const NodeTable& nodes() const { return nodes_; }
  const Dimensions& dimensions() const { return dimensions_; }
  void setDimensions(Dimensions d) { dimensions_ = std::move(d); }
  const std::string& rootID() const { return rootID_; }
  void setRootID(std::string id) { rootID_ = std::move(id); }

  // Nodes in a stable snapshot, for walks that add nodes or edges.
  std::vector<Node*> snapshotNodes();

  // Bytes the graph takes in memory, as it grows (erasures are not counted down).
  size_t Footprint() const { return nodes_.Footprint(); }

 private:
  NodeTable nodes_;
  Dimensions dimensions_;
  std::string rootID_;
};

inline Graph newGraph() { return Graph(); }

}  // namespace korvane::graph
