// Copyright korvane authors.

#include "client/graph/node.h"

#include <algorithm>
#include <limits>

namespace korvane::graph {

std::string Tags::String() {
  std::sort(begin(), end());
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += '+';
    out += (*this)[i];
  }
  return out;
}

std::pair<std::string_view, int64_t> splitNameAndRecursionLevel(std::string_view name) {
  size_t at = name.rfind('@');
  if (at == std::string_view::npos || at + 1 >= name.size()) return {name, 0};
  std::string_view digits = name.substr(at + 1);
  if (digits[0] < '1' || digits[0] > '9') return {name, 0};
  int64_t level = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return {name, 0};
    if (level > (std::numeric_limits<int64_t>::max() - (ch - '0')) / 10) return {name, 0};
    level = level * 10 + (ch - '0');
  }
  return {name.substr(0, at), level};
}

Node newNode(std::string name, cost inclusive) {
  Node n;
  n.RecursionLevel = splitNameAndRecursionLevel(name).second;
  n.Name = std::move(name);
  n.InclusiveCost = std::move(inclusive);
  return n;
}

bool Node::HasArgs() const {
  size_t q = Name.find('?');
  return q != std::string::npos && Name.find('=', q + 1) != std::string::npos;
}

Status Node::AddCalleeValues(Node* callee, const Dimensions& dimensions,
                             std::span<const std::string_view> values, bool toCallee) {
  // The numbers are read once and added to both the edge and the callee; the
  // checks run in the order the two separate additions would run them.
  constexpr size_t kInline = 32;
  int64_t inline_buf[kInline];
  std::vector<int64_t> heap;
  int64_t* buf = inline_buf;
  if (values.size() > kInline) {
    heap.resize(values.size());
    buf = heap.data();
  }
  auto it = Callees.find(std::string_view(callee->Name));
  if (it != Callees.end()) {
    KVN_RETURN_IF_ERROR(it->second.checkAdd(dimensions, values.size()));
    KVN_RETURN_IF_ERROR(parseValues(values, buf));
    it->second.addParsed(buf);
  } else {
    size_t ndims = dimensions ? dimensions->size() : 0;
    if (ndims != values.size()) return NewCostDimensionsValues(dimensions, values).status();
    KVN_RETURN_IF_ERROR(parseValues(values, buf));
    Callees.emplace(callee->Name, costFromParsed(dimensions, buf));
  }
  if (!toCallee) return Status::OK();
  KVN_RETURN_IF_ERROR(callee->InclusiveCost.checkAdd(dimensions, values.size()));
  callee->InclusiveCost.addParsed(buf);
  return Status::OK();
}

void Node::AddCallee(Node* callee, const cost& c, bool toCallee) {
  auto it = Callees.find(std::string_view(callee->Name));
  if (it != Callees.end()) {
    it->second.Add(c);
  } else {
    Callees.emplace(callee->Name, c.Copy());
  }
  if (toCallee) callee->InclusiveCost.Add(c);
}

void Node::RemoveCallee(Node* callee, const cost&) {
  auto it = Callees.find(std::string_view(callee->Name));
  if (it == Callees.end()) return;
  // What leaves the callee is what the edge held (callers pass that same cost).
  cost former = NewCostDimensions(it->second.dimensions());
  std::swap(former, it->second);
  callee->InclusiveCost.Subtract(former);
}

std::string Node::VirtualName() {
  if (Tags.empty()) return "";
  std::string out = "@" + Tags.String();
  if (RecursionLevel >= 1) out += "@" + std::to_string(RecursionLevel);
  return out;
}

}  // namespace korvane::graph
