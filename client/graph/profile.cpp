// Copyright korvane authors.

#include "client/graph/profile.h"

#include "base/text.h"

namespace korvane::graph {

Profile::Profile(std::shared_ptr<const Transformer> transformer, std::string osInfoHeader)
    : OSInfoHeader(std::move(osInfoHeader)), transformer_(std::move(transformer)) {}

std::unique_ptr<Profile> NewProfile(std::shared_ptr<const Transformer> transformer,
                                    std::string osInfoHeader) {
  return std::make_unique<Profile>(std::move(transformer), std::move(osInfoHeader));
}

std::vector<std::string> Profile::Dimensions() const {
  // With no header, "" is split; as the tests show, that gives one empty name, so the result is
  // {"ct", ""}.
  auto it = Header.find("cost-dimensions");
  std::vector<std::string> names = text::Split(it == Header.end() ? "" : it->second, " ");
  // A list that already starts with "ct" is returned as is; otherwise "ct" is put first, so "wt
  // cpu" gives {"ct","wt","cpu"}.
  if (!names.empty() && names[0] == "ct") return names;
  names.insert(names.begin(), "ct");
  return names;
}

Hierarchy Profile::GetHierarchy() const {
  Hierarchy out;
  // The map orders keys by bytes, so every key starting with "Type-" follows lower_bound in one
  // run, and substr(5) drops the prefix. "type-x" and "Type" fall outside the run.
  for (auto it = Header.lower_bound("Type-"); it != Header.end() && it->first.starts_with("Type-");
       ++it) {
    out[it->first.substr(5)] = text::Split(it->second, ";");
  }
  return out;
}

void Profile::Tag(const Tagger& tagger) {
  for (Node& node : Graph.nodes()) node.Tags = tagger.Tag(node.Name);
}

Status Profile::Transform() {
  // Without a transformer there is nothing to run, and the call succeeds.
  if (!transformer_) return Status::OK();
  KVN_RETURN_IF_ERROR(transformer_->TransformProfile(this));
  return transformer_->TransformGraph(&Graph);
}

void Profile::Aggregate(const Profile& other) {
  if (&other == this) return;  // merging a profile into itself would walk maps it changes
  // An empty graph first takes the other graph's dimensions, so the comparison below passes on a
  // first merge.
  if (Graph.nodes().empty()) Graph.setDimensions(other.Graph.dimensions());
  // emplace leaves keys that are already here unchanged, so the first profile's value wins.
  for (const auto& [key, value] : other.Header) Header.emplace(key, value);
  if (!compareDimensions(Graph.dimensions(), other.Graph.dimensions())) return;
  // Each name of the other graph is looked up here once, not once per edge.
  const NodeTable& theirs = other.Graph.nodes();
  // Maps each node id of the other graph to this graph's node, filled on first use.
  std::vector<Node*> mine(theirs.size(), nullptr);
  auto here = [&](const Node* n) {
    Node*& m = mine[n->id()];
    if (m == nullptr) m = Graph.GetNode(n->Name);
    return m;
  };
  for (const Node& node : theirs) {
    // Nodes without edges are skipped; they are created here only when an edge names them.
    if (node.Callees.empty()) continue;
    Node* from = here(&node);
    for (const auto& [callee, c] : node.Callees) Graph.AddCall(from, here(callee), c, false);
  }
}

}  // namespace korvane::graph
