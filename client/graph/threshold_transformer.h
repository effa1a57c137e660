// Copyright korvane authors.
//
// The pruner: nodes whose every cost, call count aside, is at most ratio
// percent of the whole profile's are marked Deleted and their calls folded
// into summary nodes: "@pruned" (per recursion level) for untagged nodes, the
// node's virtual name ("@tag+tag") for tagged ones. The root, the root caller,
// nodes with arguments and names whose normal form starts with a keep-list
// entry are never pruned. Each run works on its own copy of the thresholds, so
// one pruner may serve any number of profiles from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/graph/transformer.h"

namespace korvane::graph {

class Node;

class thresholdTransformer final : public Transformer {
 public:
  thresholdTransformer(double ratio, std::vector<std::string> forceInclude, int minNodes)
      : ratio_(ratio), minNodes_(minNodes), forceInclude_(std::move(forceInclude)) {}

  Status TransformGraph(Graph* graph) const override;
  Status TransformProfile(Profile* profile) const override;

  // A copy with the thresholds and root name of graph.
  thresholdTransformer init(const Graph& graph) const;
  bool isPrunable(const Node& node) const;
  // Marks the node Deleted when every dimension but "ct" is at or below its threshold.
  bool flagNode(Node& node) const;

  const std::vector<int64_t>& thresholds() const { return thresholds_; }

 private:
  void prune(Graph* graph) const;

  double ratio_;  // size of a negligible node, percent of the whole profile's cost
  int minNodes_;  // smaller graphs are left alone
  std::vector<int64_t> thresholds_;  // per graph dimension, set by init
  std::vector<std::string> forceInclude_;
  std::string rootID_;  // set by init
};

std::shared_ptr<const Transformer> NewThresholdTransformer(double ratio,
                                                           std::vector<std::string> forceInclude,
                                                           int minNodes = 100);

}  // namespace korvane::graph
