// Copyright korvane authors.

#include "client/graph/graph.h"

#include <cstring>
#include <memory>
#include <new>

#include "absl/hash/hash.h"

namespace korvane::graph {

NodeTable::NodeTable() : arena_(std::make_unique<Arena>()) {}

NodeTable::~NodeTable() { destroyNodes(); }

NodeTable& NodeTable::operator=(NodeTable&& other) noexcept {
  if (this != &other) {
    destroyNodes();
    arena_ = std::move(other.arena_);
    nodes_ = std::move(other.nodes_);
    index_ = std::move(other.index_);
  }
  return *this;
}

void NodeTable::destroyNodes() {
  for (Node* n : nodes_) std::destroy_at(n);
  nodes_.clear();
  index_.clear();
}

uint64_t NodeTable::Hash(std::string_view name) { return absl::Hash<std::string_view>{}(name); }

Node* NodeTable::find(std::string_view name, uint64_t hash) const {
  auto it = index_.find(Key{name, hash});
  return it == index_.end() ? nullptr : *it;
}

Node* NodeTable::insert(std::string_view name, uint64_t hash, cost inclusive) {
  Node* n = new (arena_->Allocate(sizeof(Node), alignof(Node))) Node();
  if (!name.empty()) {
    char* text = static_cast<char*>(arena_->Allocate(name.size(), 1));
    std::memcpy(text, name.data(), name.size());
    n->Name = std::string_view(text, name.size());
  }
  n->RecursionLevel = splitNameAndRecursionLevel(n->Name).second;
  n->Callees = CalleeMap(arena_.get());
  n->InclusiveCost = std::move(inclusive);
  n->hash_ = hash;
  n->id_ = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(n);
  index_.insert(n);
  return n;
}

const Dimensions& defaultDimensions() {
  static const Dimensions kDefault = MakeDimensions({"ct", "wt", "cpu", "mu", "pmu"});
  return kDefault;
}

Graph::Graph() : dimensions_(defaultDimensions()), rootID_("main()") {}

bool Graph::HasNode(std::string_view name) const {
  const Node* n = nodes_.find(name);
  return n != nullptr && !n->Deleted;
}

Node* Graph::GetNode(std::string_view name) {
  const uint64_t hash = NodeTable::Hash(name);
  if (Node* n = nodes_.find(name, hash)) return n;
  return nodes_.insert(name, hash, NewCostDimensions(dimensions_));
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
  AddCall(from, GetNode(callee), c, flag);
  return Status::OK();
}

void Graph::AddCall(Node* from, Node* to, const cost& c, bool flag) {
  // c may live in one of this graph's maps: copy it before the maps change.
  cost copy = c.Copy();
  from->AddCallee(to, copy, !flag);
  if (flag) from->InclusiveCost.Add(copy);
  ++to->Called;
}

Status Graph::RemoveCall(Node* callerNode, std::string_view callee, const cost& c) {
  Node* to = GetNode(callee);
  callerNode->RemoveCallee(to, c);
  --to->Called;
  return Status::OK();
}

cost Graph::InclusiveCost() const {
  const Node* root = nodes_.find(rootID_);
  if (const Node* rootCaller = nodes_.find(std::string_view())) {
    if (root == nullptr) return NewCostDimensions(dimensions_);
    auto edge = rootCaller->Callees.find(root);
    if (edge != rootCaller->Callees.end()) return edge->second;
    return NewCostDimensions(dimensions_);
  }
  if (root != nullptr) return root->InclusiveCost;
  return NewCostDimensions(dimensions_);
}

std::vector<Node*> Graph::snapshotNodes() {
  std::vector<Node*> out;
  out.reserve(nodes_.size());
  for (Node& node : nodes_) out.push_back(&node);
  return out;
}

}  // namespace korvane::graph
