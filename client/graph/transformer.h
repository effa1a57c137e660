// Copyright korvane authors.
//
// Transformer: one step that prepares a profile for upload, with a profile
// step (headers) and a graph step (call names and costs). A chain runs its
// members in order and stops at the first failure. Transformers hold no state
// that a run changes: one instance may serve any number of profiles, from any
// number of threads, as long as each profile belongs to one thread.
#pragma once

#include <memory>
#include <vector>

#include "base/status.h"

namespace korvane::graph {

class Graph;
class Profile;

class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual Status TransformGraph(Graph* graph) const = 0;
  virtual Status TransformProfile(Profile* profile) const = 0;
};

class multiTransformer final : public Transformer {
 public:
  explicit multiTransformer(std::vector<std::shared_ptr<const Transformer>> transformers)
      : transformers_(std::move(transformers)) {}
  Status TransformGraph(Graph* graph) const override;
  Status TransformProfile(Profile* profile) const override;

 private:
  std::vector<std::shared_ptr<const Transformer>> transformers_;
};

// Runs the given transformers in order (null members are skipped).
std::shared_ptr<const Transformer> NewMultiTransformer(
    std::vector<std::shared_ptr<const Transformer>> transformers);

}  // namespace korvane::graph
