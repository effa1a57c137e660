// Copyright korvane authors.

#include "client/graph/threshold_transformer.h"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "client/graph/graph.h"
#include "client/graph/tagger.h"

namespace korvane::graph {

namespace {

// A ratio from outside may be huge or not a number: keep the cast defined.
int64_t toThreshold(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

std::string prunedName(int64_t level) {
  return level >= 1 ? "@pruned@" + std::to_string(level) : "@pruned";
}

}  // namespace

Status thresholdTransformer::TransformProfile(Profile*) const { return Status::OK(); }

Status thresholdTransformer::TransformGraph(Graph* graph) const {
  if (!(ratio_ > 0) || graph->nodes().size() < static_cast<size_t>(std::max(minNodes_, 0))) {
    return Status::OK();
  }
  init(*graph).prune(graph);
  return Status::OK();
}

thresholdTransformer thresholdTransformer::init(const Graph& graph) const {
  thresholdTransformer t = *this;
  cost total = graph.InclusiveCost();
  const Dimensions& dims = graph.dimensions();
  size_t n = dims ? dims->size() : 0;
  t.thresholds_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if ((*dims)[i] == "ct") continue;
    int64_t v = total.GetByIndex(i);
    // The magnitude as unsigned: the absolute value of the int64 minimum fits there.
    double magnitude =
        static_cast<double>(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    t.thresholds_[i] = toThreshold(magnitude / 100 * ratio_);
  }
  t.rootID_ = graph.rootID();
  return t;
}

bool thresholdTransformer::isPrunable(const Node& node) const {
  if (node.Name.empty() || node.Name == rootID_) return false;
  if (node.Name.starts_with("@")) return false;
  if (node.Name.starts_with("???_op")) return true;
  if (node.HasArgs()) return false;
  if (!forceInclude_.empty()) {
    std::string normal = normalizeCall(node.Name);
    for (const std::string& prefix : forceInclude_) {
      if (normal.starts_with(prefix)) return false;
    }
  }
  return true;
}

bool thresholdTransformer::flagNode(Node& node) const {
  node.Deleted = true;
  const cost& inclusive = node.InclusiveCost;
  const Dimensions& dims = inclusive.dimensions();
  size_t n = dims ? dims->size() : 0;
  for (size_t i = 0; i < n; ++i) {
    if ((*dims)[i] == "ct") continue;
    int64_t limit = i < thresholds_.size() ? thresholds_[i] : 0;
    if (inclusive.AbsGetByIndex(i) > limit) {
      node.Deleted = false;
      break;
    }
  }
  return node.Deleted;
}

void thresholdTransformer::prune(Graph* graph) const {
  // Both passes add nodes and edges to the maps they walk: each walks a
  // snapshot taken before it changes anything, and each node's edges are
  // copied before they are moved.
  std::unordered_map<std::string, std::vector<std::string>> groups;  // virtual name -> members
  std::unordered_set<const Node*> pruned, grouped;

  for (Node* node : graph->snapshotNodes()) {
    if (groups.contains(node->Name)) continue;
    if (!isPrunable(*node) || !flagNode(*node)) continue;
    std::string virtualName = node->VirtualName();
    if (virtualName.empty()) {
      pruned.insert(node);
    } else {
      graph->GetNode(virtualName);
      groups[virtualName].push_back(node->Name);
      grouped.insert(node);
    }
  }
  if (pruned.empty() && grouped.empty()) return;

  auto marked = [&](const Node* n) { return pruned.contains(n) || grouped.contains(n); };
  struct Edge {
    std::string callee;
    Node* calleeNode;
    cost c;
  };
  std::vector<Edge> edges;
  for (Node* node : graph->snapshotNodes()) {
    bool isMarked = marked(node);
    edges.clear();
    for (const auto& [callee, c] : node->Callees) {
      Node* calleeNode = graph->GetNode(callee);
      // Only the calls that move are copied: the calls of a marked node, and
      // calls into marked nodes.
      if (isMarked || marked(calleeNode)) edges.push_back(Edge{callee, calleeNode, c});
    }
    if (edges.empty()) continue;

    if (isMarked) {
      std::string target =
          pruned.contains(node) ? prunedName(node->RecursionLevel) : node->VirtualName();
      Node* targetNode = graph->GetNode(target);
      for (const Edge& e : edges) {
        if (e.callee == target) {
          targetNode->InclusiveCost.Subtract(e.c);
          continue;
        }
        if (pruned.contains(e.calleeNode)) continue;
        if (grouped.contains(e.calleeNode)) {
          (void)graph->AddCall(target, target, e.c, false);
          continue;
        }
        (void)graph->RemoveCall(node, e.callee, e.c);
        (void)graph->AddCall(target, e.callee, e.c, false);
      }
      continue;
    }

    for (const Edge& e : edges) {
      (void)graph->RemoveCall(node, e.callee, e.c);
      node->Callees.erase(e.callee);
      if (pruned.contains(e.calleeNode)) {
        (void)graph->AddCall("", prunedName(e.calleeNode->RecursionLevel), e.c, false);
      } else {
        (void)graph->AddCall(node->Name, e.calleeNode->VirtualName(), e.c, false);
      }
    }
  }
}

std::shared_ptr<const Transformer> NewThresholdTransformer(double ratio,
                                                           std::vector<std::string> forceInclude,
                                                           int minNodes) {
  return std::make_shared<const thresholdTransformer>(ratio, std::move(forceInclude), minNodes);
}

}  // namespace korvane::graph
