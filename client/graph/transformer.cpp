// Copyright korvane authors.

#include "client/graph/transformer.h"

namespace korvane::graph {

// Non-null members run in order. The first failing status returns at once, so later members never
// see the graph.
Status multiTransformer::TransformGraph(Graph* graph) const {
  for (const auto& t : transformers_) {
    if (t) KVN_RETURN_IF_ERROR(t->TransformGraph(graph));
  }
  return Status::OK();
}

// The profile step uses the same order and stops at the same point on the first failure.
Status multiTransformer::TransformProfile(Profile* profile) const {
  for (const auto& t : transformers_) {
    if (t) KVN_RETURN_IF_ERROR(t->TransformProfile(profile));
  }
  return Status::OK();
}

std::shared_ptr<const Transformer> NewMultiTransformer(
    std::vector<std::shared_ptr<const Transformer>> transformers) {
  return std::make_shared<const multiTransformer>(std::move(transformers));
}

}  // namespace korvane::graph
