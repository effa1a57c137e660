// Copyright korvane authors.
//
// The timespan-header filter: of the "threshold-<i>-start" / "threshold-<i>-end"
// header pairs, which mark where a timespan of one call starts and ends, it
// keeps the maxEvent longest per call and drops the rest (and starts without an
// end). On a malformed pair it fails and leaves the headers untouched. Holds no
// state that a run changes; safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/graph/transformer.h"

namespace korvane::graph {

struct Threshold {
  std::string StartLine;  // value of the start header
  std::string EndLine;    // value of the end header
  std::string StartName;  // key of the start header
  std::string EndName;    // key of the end header
  int64_t Value = 0;      // length of the span
};

class ThresholdSlice : public std::vector<Threshold> {
 public:
  size_t Len() const { return size(); }
  // Longest first.
  bool Less(size_t i, size_t j) const { return (*this)[j].Value < (*this)[i].Value; }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
};

class thresholdHeadersTransformer final : public Transformer {
 public:
  explicit thresholdHeadersTransformer(int maxEvent) : maxEvent_(maxEvent) {}
  Status TransformGraph(Graph* graph) const override;
  Status TransformProfile(Profile* profile) const override;

 private:
  int maxEvent_;  // timespans kept per call
};

std::shared_ptr<const Transformer> NewThresholdHeadersTransformer(int maxEvent);

}  // namespace korvane::graph
