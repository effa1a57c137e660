// Copyright korvane authors.
//
// Profile: one profile as the agent and the client handle it: its call graph,
// the header lines that came with it, the OS description written on upload and
// the transformer chain that prepares it. Reading and writing the profile text
// are in decoder.h and encoder.h. A Profile belongs to one task at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/graph/graph.h"
#include "client/graph/tagger.h"
#include "client/graph/transformer.h"

namespace korvane::graph {

using HeaderMap = std::map<std::string, std::string, std::less<>>;

class Profile {
 public:
  Profile(std::shared_ptr<const Transformer> transformer, std::string osInfoHeader);
  Profile(Profile&&) = default;
  Profile& operator=(Profile&&) = default;

  graph::Graph Graph;
  std::string OSInfoHeader;  // written as the "Agent-OS" line
  HeaderMap Header;          // keys as the reader stored them
  // When true, the reader keeps a key's present value and ignores later lines with that key.
  bool HeadersLocked = false;

  const std::shared_ptr<const Transformer>& transformer() const { return transformer_; }

  // The "cost-dimensions" header split at blanks, with "ct" first.
  std::vector<std::string> Dimensions() const;
  // Class name -> parents, from every "Type-<class>" header (value split at ";").
  Hierarchy GetHierarchy() const;
  // Every node (deleted or not) gets the tags that tagger gives its name.
  void Tag(const Tagger& tagger);
  // The transformer's profile step, then its graph step; the first failure stops.
  Status Transform();
  // Merges other in: headers missing here, then every edge of other's graph.
  // A graph whose dimensions differ from this one's (once this has nodes)
  // adds its headers only: summing different dimension lists would mix values.
  void Aggregate(const Profile& other);

 private:
  std::shared_ptr<const Transformer> transformer_;
};

// A profile is written only with its OS header: Marshall refuses an empty one.
std::unique_ptr<Profile> NewProfile(std::shared_ptr<const Transformer> transformer,
                                    std::string osInfoHeader);

}  // namespace korvane::graph
