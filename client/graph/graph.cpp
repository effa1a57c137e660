// Copyright korvane authors.

#include "client/graph/graph.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>

namespace korvane::graph {

// Each table gets its own arena on the heap; nodes, their names and their edge arrays are all
// carved from it.
NodeTable::NodeTable() : arena_(std::make_unique<Arena>()) {}

// Nodes are built with placement new in the arena, so their destructors must run by hand here,
// before arena_ is released along with the table.
NodeTable::~NodeTable() { destroyNodes(); }

NodeTable& NodeTable::operator=(NodeTable&& other) noexcept {
  if (this != &other) {
    // Our own nodes must be destroyed while their arena still exists; replacing arena_ on the next
    // line releases it.
    destroyNodes();
    arena_ = std::move(other.arena_);
    nodes_ = std::move(other.nodes_);
    index_ = std::move(other.index_);
  }
  return *this;
}

void NodeTable::destroyNodes() {
  // destroy_at runs each Node's destructor without giving its space back to the arena; index_ is
  // cleared too, so find can never return a destroyed node.
  for (Node* n : nodes_) std::destroy_at(n);
  nodes_.clear();
  index_.clear();
}

namespace {

// The high and low words of the 128-bit product folded into one: every bit
// of both inputs reaches every bit of the result.
inline uint64_t mix(uint64_t a, uint64_t b) {
  // For small inputs the high word is zero: mix(2, 3) = 6 ^ 0 = 6.
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t load(const char* p, size_t n) {
  uint64_t w = 0;
  // Copies 0 to 8 bytes into a zeroed word, so a short tail never reads past the name; n == 0
  // skips memcpy, so the data() of an empty name is never passed to it.
  if (n > 0) std::memcpy(&w, p, n);
  return w;
}

// Names carry values from outside (SQL literals, URLs): a seed that differs
// from process to process keeps crafted collisions from piling up in the table.
uint64_t processSeed() {
  // Computed once per process; mixes the address of a static with a steady-clock reading.
  static const uint64_t seed = [] {
    static const char anchor = 0;
    const uint64_t at = reinterpret_cast<uintptr_t>(&anchor);
    const uint64_t now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return mix(at ^ 0x9e3779b97f4a7c15, now ^ 0xbf58476d1ce4e5b9);
  }();
  return seed;
}

}  // namespace

uint64_t NodeTable::Hash(std::string_view name) {
  // Sixteen bytes a step, each pair of words folded in by a multiply.
  constexpr uint64_t k0 = 0xa0761d6478bd642f, k1 = 0xe7037ed1a0b428db, k2 = 0x8ebc6af09c88c6e3;
  static const uint64_t seed = processSeed();
  const char* p = name.data();
  size_t n = name.size();
  // The length goes in first because load pads with zero bytes: "a" and "a\0" load the same word
  // and differ only by n.
  uint64_t h = seed ^ mix(n ^ k0, k1);
  // A 40-byte name takes two 16-byte steps, leaving n = 8, which goes to the else branch; a
  // 16-byte name leaves n = 0 and folds in load(p, 0) = 0.
  for (; n >= 16; p += 16, n -= 16) h = mix(load(p, 8) ^ k0 ^ h, load(p + 8, 8) ^ k1);
  if (n > 8) {
    h = mix(load(p, 8) ^ k0 ^ h, load(p + 8, n - 8) ^ k1);
  } else {
    h = mix(load(p, n) ^ k0 ^ h, k2);
  }
  // A last fold spreads the state once more after the tail.
  return mix(h ^ k2, h ^ k1);
}

Node* NodeTable::find(std::string_view name, uint64_t hash) const {
  // Looks up a Key, so no Node has to be built to search; KeyEq checks the stored hash before
  // comparing names.
  auto it = index_.find(Key{name, hash});
  return it == index_.end() ? nullptr : *it;
}

size_t NodeTable::Footprint() const {
  // Counted from capacities, with one pointer and one control byte per slot of the flat hash set.
  return arena_->Footprint() + nodes_.capacity() * sizeof(Node*) +
         index_.capacity() * (sizeof(Node*) + 1);
}

Node* NodeTable::insert(std::string_view name, uint64_t hash, cost inclusive) {
  arena_->CountHeap(inclusive.heapBytes());
  Node* n = new (arena_->Allocate(sizeof(Node), alignof(Node))) Node();
  // The root caller's empty name needs no copy of its text.
  if (!name.empty()) {
    char* text = static_cast<char*>(arena_->Allocate(name.size(), 1));
    // Name views this arena copy, so it outlives the caller's string and never moves.
    std::memcpy(text, name.data(), name.size());
    n->Name = std::string_view(text, name.size());
  }
  n->RecursionLevel = splitNameAndRecursionLevel(n->Name).second;
  n->Callees = CalleeMap(arena_.get());
  n->InclusiveCost = std::move(inclusive);
  n->hash_ = hash;
  // id is the node's position in nodes_, which operator[] relies on.
  n->id_ = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(n);
  // index_ hashes by hash_, so hash_ must be set before this insert.
  index_.insert(n);
  return n;
}

const Dimensions& defaultDimensions() {
  // One static list, so every new graph holds the same pointer.
  static const Dimensions kDefault = MakeDimensions({"ct", "wt", "cpu", "mu", "pmu"});
  return kDefault;
}

Graph::Graph() : dimensions_(defaultDimensions()), rootID_("main()") {}

bool Graph::HasNode(std::string_view name) const {
  const Node* n = nodes_.find(name);
  // Deleted nodes stay in the table, so this differs from nodes_.contains.
  return n != nullptr && !n->Deleted;
}

Node* Graph::GetNode(std::string_view name) {
  // Hashed once and reused for both the lookup and the insert.
  const uint64_t hash = NodeTable::Hash(name);
  if (Node* n = nodes_.find(name, hash)) return n;
  return nodes_.insert(name, hash, NewCostDimensions(dimensions_));
}

Status Graph::AddValues(std::string_view caller, std::string_view callee,
                        std::span<const std::string_view> values) {
  // The caller is fetched first, so when both are new it gets the lower id; both exist even if the
  // line is refused.
  Node* from = GetNode(caller);
  return AddValues(from, GetNode(callee), values);
}

Status Graph::AddValues(Node* from, Node* to, std::span<const std::string_view> values) {
  KVN_RETURN_IF_ERROR(from->AddCalleeValues(to, dimensions_, values, true));
  // Raised only after the edge accepted the values, so a refused line leaves Called as it was.
  ++to->Called;
  return Status::OK();
}

Status Graph::AddCall(std::string_view caller, std::string_view callee, const cost& c, bool flag) {
  Node* from = GetNode(caller);
  // The result is always OK.
  AddCall(from, GetNode(callee), c, flag);
  return Status::OK();
}

void Graph::AddCall(Node* from, Node* to, const cost& c, bool flag) {
  // c may live in one of this graph's maps: copy it before the maps change.
  cost copy = c.Copy();
  // The callee's inclusive cost grows only without flag; with flag the caller's grows on the next
  // line.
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
  // With a root caller, only its edge to the root counts, even when the root has an inclusive cost
  // of its own.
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
  // Holds pointers, which stay valid because nodes are never erased, so GetNode during the walk
  // leaves them alone.
  std::vector<Node*> out;
  out.reserve(nodes_.size());
  for (Node& node : nodes_) out.push_back(&node);
  return out;
}

}  // namespace korvane::graph
