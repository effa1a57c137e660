// Copyright korvane authors.

#include "client/graph/encoder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <unordered_map>

#include "base/pages.h"
#include "base/text.h"
#include "client/graph/casing.h"

namespace korvane::graph {

namespace {

std::string_view renameDimension(std::string_view name) {
  if (name == "ms" || name == "Time" || name == "Ir") return "wt";
  return name;
}

int64_t dimensionFactor(std::string_view name) { return name == "ms" ? 1000 : 1; }

// A header key or value must stay on its line.
void appendLineSafe(std::string* b, std::string_view s) {
  for (char ch : s) b->push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
}

void appendHeader(std::string* b, std::string_view key, std::string_view value) {
  appendLineSafe(b, key);
  b->append(": ");
  appendLineSafe(b, value);
  b->push_back('\n');
}

void appendInt(std::string* b, int64_t v) {
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof(tmp), v);
  b->append(tmp, res.ptr);
}

std::string rewriteDimensions(std::string_view value) {
  std::vector<std::string> names = text::Split(value, " ");
  std::string out;
  size_t first = !names.empty() && names[0] == "ct" ? 1 : 0;
  for (size_t i = first; i < names.size(); ++i) {
    if (i > first) out += ' ';
    out += renameDimension(names[i]);
  }
  return out;
}

// Where each written dimension sits in a vector over the graph's list (the
// first position with that name), or -1 when the list lacks it.
struct ValueLayout {
  std::vector<int> position;
  std::vector<int64_t> factor;
  const std::vector<std::string>* graphList = nullptr;
};

ValueLayout layoutFor(const std::vector<std::string>& written, const Dimensions& graphDims) {
  // Indexed once: the dimension list comes from the profile and may be long.
  std::unordered_map<std::string_view, int> first;
  if (graphDims) {
    first.reserve(graphDims->size());
    for (size_t i = 0; i < graphDims->size(); ++i)
      first.emplace((*graphDims)[i], static_cast<int>(i));
  }
  ValueLayout l;
  l.graphList = graphDims.get();
  for (const std::string& name : written) {
    auto it = first.find(name);
    l.position.push_back(it == first.end() ? -1 : it->second);
    l.factor.push_back(dimensionFactor(name));
  }
  return l;
}

// The value written at position i of the written list.
int64_t writtenValue(const cost& c, size_t i, const std::vector<std::string>& written,
                     const ValueLayout& layout) {
  int64_t v = 0;
  int pos = layout.position[i];
  if (pos >= 0 && c.dimensions() && static_cast<size_t>(pos) < c.dimensions()->size() &&
      (*c.dimensions())[pos] == written[i]) {
    v = c.GetByIndex(pos);
  } else if (pos >= 0 || c.dimensions().get() != layout.graphList) {
    v = c.Get(written[i]);  // a vector over another list: look the name up
  }
  return wrapMul(v, layout.factor[i]);
}

// The characters of v in decimal, sign included.
size_t decimalLength(int64_t v) {
  static constexpr uint64_t kPowers[] = {1,
                                         10,
                                         100,
                                         1000,
                                         10000,
                                         100000,
                                         1000000,
                                         10000000,
                                         100000000,
                                         1000000000,
                                         10000000000,
                                         100000000000,
                                         1000000000000,
                                         10000000000000,
                                         100000000000000,
                                         1000000000000000,
                                         10000000000000000,
                                         100000000000000000,
                                         1000000000000000000,
                                         10000000000000000000u};
  const uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // log10 from log2 (1233/4096 is just above log10(2)), then one correction.
  size_t digits = (static_cast<size_t>(std::bit_width(m | 1)) * 1233) >> 12;
  if (m >= kPowers[digits]) ++digits;
  return (v < 0 ? 1 : 0) + (digits == 0 ? 1 : digits);
}

// The written values of c into out (one per written dimension).
void writtenValues(const cost& c, const std::vector<std::string>& written,
                   const ValueLayout& layout, int64_t* out) {
  const size_t n = layout.position.size();
  if (c.dimensions().get() == layout.graphList && c.dimensions()) {
    // A vector over the graph's own list, as every edge is: the layout's
    // positions hold for it as they stand.
    const int64_t* v = c.data();
    for (size_t i = 0; i < n; ++i) {
      const int pos = layout.position[i];
      out[i] =
          pos >= 0 && static_cast<size_t>(pos) < c.size() ? wrapMul(v[pos], layout.factor[i]) : 0;
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = writtenValue(c, i, written, layout);
}

void appendValues(std::string* b, const int64_t* v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) b->push_back(' ');
    appendInt(b, v[i]);
  }
}

size_t valuesLength(const int64_t* v, size_t n) {
  size_t len = n == 0 ? 0 : n - 1;
  for (size_t i = 0; i < n; ++i) len += decimalLength(v[i]);
  return len;
}

}  // namespace

Status encodeCallLine(std::string* b, std::string_view caller, std::string_view callee,
                      std::span<const std::string_view> values) {
  if (!caller.empty()) {
    b->append(caller);
    b->append("==>");
  }
  b->append(callee);
  b->append("//");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) b->push_back(' ');
    b->append(values[i]);
  }
  return Status::OK();
}

Result<std::string> Marshall(const Profile& profile, const MarshallOptions& options) {
  if (profile.OSInfoHeader.empty())
    return Status(StatusCode::kInvalidArgument, "osInfoHeader cannot be nil");
  encoder e;
  std::string* b = &e.buffer();
  const Graph& graph = profile.Graph;
  const NodeTable& nodes = graph.nodes();

  std::string head;
  head.append("file-format: KorvaneProbe\n");
  appendHeader(&head, "Agent-Version", options.AgentVersion);
  appendHeader(&head, "Agent-OS", profile.OSInfoHeader);
  for (const auto& [key, value] : profile.Header) {
    if (key == "cost-dimensions") {
      appendHeader(&head, titleCase(key), rewriteDimensions(value));
    } else {
      appendHeader(&head, titleCase(key), value);
    }
  }
  head.push_back('\n');

  std::vector<std::string> written = profile.Dimensions();
  ValueLayout layout = layoutFor(written, graph.dimensions());

  // Callers in name order; each node's rank in that order sorts its callees
  // by a number instead of comparing names again.
  std::vector<const Node*> callers;
  callers.reserve(nodes.size());
  for (const Node& node : nodes) {
    if (!node.Deleted) callers.push_back(&node);
  }
  std::sort(callers.begin(), callers.end(),
            [](const Node* a, const Node* b) { return a->Name < b->Name; });
  std::vector<uint32_t> rank(nodes.size(), 0);
  for (size_t i = 0; i < callers.size(); ++i) rank[callers[i]->id()] = static_cast<uint32_t>(i);

  // Every written edge, caller by caller, and the exact size of the text, so
  // that it is written into one buffer that never grows.
  using Edge = CalleeMap::value_type;
  std::vector<const Edge*> edges;
  std::vector<size_t> firstEdge(callers.size() + 1, 0);
  const size_t ndims = layout.position.size();
  std::vector<int64_t> values(ndims);
  size_t size = head.size();
  for (size_t i = 0; i < callers.size(); ++i) {
    const Node* caller = callers[i];
    firstEdge[i] = edges.size();
    for (const Edge& edge : caller->Callees) {
      if (edge.first->Deleted) continue;
      edges.push_back(&edge);
      writtenValues(edge.second, written, layout, values.data());
      size += (caller->Name.empty() ? 0 : caller->Name.size() + 3) + edge.first->Name.size() + 3 +
              valuesLength(values.data(), ndims);
    }
    std::sort(
        edges.begin() + static_cast<ptrdiff_t>(firstEdge[i]), edges.end(),
        [&](const Edge* a, const Edge* b) { return rank[a->first->id()] < rank[b->first->id()]; });
  }
  firstEdge[callers.size()] = edges.size();

  b->reserve(size);
  pages::PreferHuge(b->data(), size);
  b->append(head);
  for (size_t i = 0; i < callers.size(); ++i) {
    const Node* caller = callers[i];
    for (size_t k = firstEdge[i]; k < firstEdge[i + 1]; ++k) {
      const Edge* edge = edges[k];
      if (!caller->Name.empty()) {
        b->append(caller->Name);
        b->append("==>");
      }
      b->append(edge->first->Name);
      b->append("//");
      writtenValues(edge->second, written, layout, values.data());
      appendValues(b, values.data(), ndims);
      b->push_back('\n');
    }
  }
  return std::move(e.buffer());
}

}  // namespace korvane::graph
