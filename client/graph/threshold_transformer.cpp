// Copyright korvane authors.

#include "client/graph/threshold_transformer.h"

#include <cmath>
#include <limits>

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
  // Both passes add nodes and edges to the table they walk: each walks the
  // nodes that were there before it started, by position, and each node's
  // moving edges are copied before they move. What a pass learns about a node
  // is kept in arrays indexed by the node's id.
  NodeTable& nodes = graph->nodes();
  enum Mark : uint8_t { kNone, kPruned, kGrouped, kVirtual };
  const size_t before = nodes.size();
  std::vector<uint8_t> marks(before, kNone);
  std::vector<Node*> groupOf(before, nullptr);  // a grouped node's virtual node
  auto markOf = [&](const Node* n) -> uint8_t {
    return n->id() < before ? marks[n->id()] : uint8_t{kNone};
  };

  bool any = false;
  for (size_t i = 0; i < before; ++i) {
    Node& node = nodes[i];
    if (marks[i] == kVirtual) continue;  // made a virtual node earlier in this pass
    if (!isPrunable(node) || !flagNode(node)) continue;
    any = true;
    std::string virtualName = node.VirtualName();
    if (virtualName.empty()) {
      marks[i] = kPruned;
    } else {
      Node* v = graph->GetNode(virtualName);
      if (v->id() < before) marks[v->id()] = kVirtual;
      groupOf[i] = v;
      marks[i] = kGrouped;
    }
  }
  if (!any) return;

  std::vector<Node*> prunedByLevel;  // "@pruned", "@pruned@1", ... once looked up
  auto prunedNode = [&](int64_t level) {
    const size_t at = level >= 1 ? static_cast<size_t>(level) : 0;
    if (at >= 64) return graph->GetNode(prunedName(level));
    if (prunedByLevel.size() <= at) prunedByLevel.resize(at + 1, nullptr);
    if (prunedByLevel[at] == nullptr) prunedByLevel[at] = graph->GetNode(prunedName(level));
    return prunedByLevel[at];
  };
  Node* rootCaller = nullptr;

  struct Edge {
    Node* callee;
    cost c;
  };
  std::vector<Edge> edges;
  const size_t walked = nodes.size();
  for (size_t i = 0; i < walked; ++i) {
    Node* node = &nodes[i];
    const uint8_t mark = markOf(node);
    const bool isMarked = mark == kPruned || mark == kGrouped;
    edges.clear();
    for (const auto& [callee, c] : node->Callees) {
      // Only the calls that move are copied: the calls of a marked node, and
      // calls into marked nodes.
      const uint8_t calleeMark = markOf(callee);
      if (isMarked || calleeMark == kPruned || calleeMark == kGrouped) {
        edges.push_back(Edge{callee, c});
      }
    }
    if (edges.empty()) continue;

    if (isMarked) {
      Node* target = mark == kPruned ? prunedNode(node->RecursionLevel) : groupOf[i];
      for (const Edge& e : edges) {
        if (e.callee == target) {
          target->InclusiveCost.Subtract(e.c);
          continue;
        }
        const uint8_t calleeMark = markOf(e.callee);
        if (calleeMark == kPruned) continue;
        if (calleeMark == kGrouped) {
          graph->AddCall(target, target, e.c, false);
          continue;
        }
        node->RemoveCallee(e.callee, e.c);
        --e.callee->Called;
        graph->AddCall(target, e.callee, e.c, false);
      }
      continue;
    }

    for (const Edge& e : edges) {
      node->RemoveCallee(e.callee, e.c);
      --e.callee->Called;
      node->Callees.erase(e.callee);
      if (markOf(e.callee) == kPruned) {
        if (rootCaller == nullptr) rootCaller = graph->GetNode("");
        graph->AddCall(rootCaller, prunedNode(e.callee->RecursionLevel), e.c, false);
      } else {
        graph->AddCall(node, groupOf[e.callee->id()], e.c, false);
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
