// Copyright korvane authors.
//
// Graph: the call graph of one profile. It owns every Node (keyed by call
// name) and the dimension list that all its cost vectors share. The node named
// "" is the root caller, the world outside the program: its edge to rootID()
// carries the cost of the whole profile. Node pointers stay valid for the
// graph's lifetime (nodes are never erased), but walking nodes() while calling
// GetNode or AddCall may invalidate iterators: take a snapshot first. A graph
// belongs to one task at a time; no locking.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/node_hash_map.h"
#include "client/graph/cost.h"
#include "client/graph/node.h"

namespace korvane::graph {

// Nodes keep their address for the graph's life (Node* is handed out).
using NodeMap = absl::node_hash_map<std::string, Node, StringHash, std::equal_to<>>;

// The dimension list of every new graph: "ct", "wt", "cpu", "mu", "pmu" (one shared list).
const Dimensions& defaultDimensions();

class Graph {
 public:
  Graph();  // newGraph: no nodes, the default dimensions, root "main()"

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
  // Zeroes callerNode's edge to callee and lowers the callee's inclusive cost by c.
  Status RemoveCall(Node* callerNode, std::string_view callee, const cost& c);
  // The cost of the whole profile: the root caller's edge to the root, else the
  // root's inclusive cost, else a zero vector. A copy of the graph's vector.
  cost InclusiveCost() const;

  NodeMap& nodes() { return nodes_; }
  const NodeMap& nodes() const { return nodes_; }
  const Dimensions& dimensions() const { return dimensions_; }
  void setDimensions(Dimensions d) { dimensions_ = std::move(d); }
  const std::string& rootID() const { return rootID_; }
  void setRootID(std::string id) { rootID_ = std::move(id); }

  // Nodes in a stable snapshot, for walks that add nodes or edges.
  std::vector<Node*> snapshotNodes();

 private:
  NodeMap nodes_;
  Dimensions dimensions_;
  std::string rootID_;
};

inline Graph newGraph() { return Graph(); }

}  // namespace korvane::graph
