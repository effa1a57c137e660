// Copyright korvane authors.

#include "client/graph/graph.h"

namespace korvane::graph {

const Dimensions& defaultDimensions() {
  static const Dimensions kDefault = MakeDimensions({"ct", "wt", "cpu", "mu", "pmu"});
  return kDefault;
}

Graph::Graph() : dimensions_(defaultDimensions()), rootID_("main()") {}

bool Graph::HasNode(std::string_view name) const {
  auto it = nodes_.find(name);
  return it != nodes_.end() && !it->second.Deleted;
}

Node* Graph::GetNode(std::string_view name) {
  auto it = nodes_.find(name);
  if (it != nodes_.end()) return &it->second;
  std::string key(name);
  Node n = newNode(key, NewCostDimensions(dimensions_));
  return &nodes_.emplace(std::move(key), std::move(n)).first->second;
}

Status Graph::AddValues(std::string_view caller, std::string_view callee,
                        std::span<const std::string_view> values) {
  Node* from = GetNode(caller);
  return AddValues(from, GetNode(callee), values);
}

Status Graph::AddValues(Node* from, Node* to, std::span<const std::string_view> values) {
  KVN_RETURN_IF_ERROR(from->AddCalleeValues(to, dimensions_, values, true));
  ++to->Called;
  return Status::OK();
}

Status Graph::AddCall(std::string_view caller, std::string_view callee, const cost& c, bool flag) {
  Node* from = GetNode(caller);
  Node* to = GetNode(callee);
  // c may live in one of this graph's maps: copy it before the maps change.
  cost copy = c.Copy();
  from->AddCallee(to, copy, !flag);
  if (flag) from->InclusiveCost.Add(copy);
  ++to->Called;
  return Status::OK();
}

Status Graph::RemoveCall(Node* callerNode, std::string_view callee, const cost& c) {
  Node* to = GetNode(callee);
  callerNode->RemoveCallee(to, c);
  --to->Called;
  return Status::OK();
}

cost Graph::InclusiveCost() const {
  auto root_caller = nodes_.find(std::string_view());
  if (root_caller != nodes_.end()) {
    auto edge = root_caller->second.Callees.find(std::string_view(rootID_));
    if (edge != root_caller->second.Callees.end()) return edge->second;
    return NewCostDimensions(dimensions_);
  }
  auto root = nodes_.find(std::string_view(rootID_));
  if (root != nodes_.end()) return root->second.InclusiveCost;
  return NewCostDimensions(dimensions_);
}

std::vector<Node*> Graph::snapshotNodes() {
  std::vector<Node*> out;
  out.reserve(nodes_.size());
  for (auto& [name, node] : nodes_) out.push_back(&node);
  return out;
}

}  // namespace korvane::graph
