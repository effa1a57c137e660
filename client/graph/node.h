// Copyright korvane authors.
//
// Node: one function of a call graph, keyed by its call name, with one cost
// vector per callee (the edges it owns) and the summed cost of every call into
// it. Tags: the tags a tagger gave the node. Nodes belong to their Graph and are
// never freed before it; a Node* stays valid while the graph lives. No locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "client/graph/cost.h"

namespace korvane::graph {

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

// An open-addressing table: one probe of packed metadata per look-up instead of
// a walk over scattered chain nodes. References to entries do not survive an
// insertion into the same map.
using CalleeMap = absl::flat_hash_map<std::string, cost, StringHash, std::equal_to<>>;

// A name ending in "@N" (N a decimal number without leading zero that fits an
// int64) gives the name without the suffix and N; any other name comes back
// unchanged with level 0.
std::pair<std::string_view, int64_t> splitNameAndRecursionLevel(std::string_view name);

class Node {
 public:
  std::string Name;  // the full call name, recursion suffix included
  int64_t RecursionLevel = 0;
  CalleeMap Callees;     // callee name -> summed cost of this node's calls to it
  cost InclusiveCost;    // summed cost of every call into this node
  graph::Tags Tags;      // empty until the profile is tagged
  bool Deleted = false;  // marked by the pruner: left out of the written profile
  int64_t Called = 0;    // informational count of recorded calls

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
};

Node newNode(std::string name, cost inclusive);

}  // namespace korvane::graph
