// Copyright korvane authors.

#include "client/graph/encoder.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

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

void appendValues(std::string* b, const cost& c, const std::vector<std::string>& written,
                  const ValueLayout& layout) {
  for (size_t i = 0; i < layout.position.size(); ++i) {
    if (i > 0) b->push_back(' ');
    int64_t v = 0;
    int pos = layout.position[i];
    if (pos >= 0 && c.dimensions() && static_cast<size_t>(pos) < c.dimensions()->size() &&
        (*c.dimensions())[pos] == written[i]) {
      v = c.GetByIndex(pos);
    } else if (pos >= 0 || c.dimensions().get() != layout.graphList) {
      v = c.Get(written[i]);  // a vector over another list: look the name up
    }
    appendInt(b, wrapMul(v, layout.factor[i]));
  }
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

  size_t edges = 0;
  for (const auto& [name, node] : graph.nodes()) edges += node.Callees.size();
  b->reserve(256 + edges * 96);

  b->append("file-format: KorvaneProbe\n");
  appendHeader(b, "Agent-Version", options.AgentVersion);
  appendHeader(b, "Agent-OS", profile.OSInfoHeader);
  for (const auto& [key, value] : profile.Header) {
    if (key == "cost-dimensions") {
      appendHeader(b, titleCase(key), rewriteDimensions(value));
    } else {
      appendHeader(b, titleCase(key), value);
    }
  }
  b->push_back('\n');

  std::vector<std::string> written = profile.Dimensions();
  ValueLayout layout = layoutFor(written, graph.dimensions());

  std::vector<const Node*> callers;
  callers.reserve(graph.nodes().size());
  for (const auto& [name, node] : graph.nodes()) {
    if (!node.Deleted) callers.push_back(&node);
  }
  std::sort(callers.begin(), callers.end(),
            [](const Node* a, const Node* b) { return a->Name < b->Name; });

  std::vector<const std::pair<const std::string, cost>*> callees;
  for (const Node* caller : callers) {
    callees.clear();
    for (const auto& edge : caller->Callees) {
      if (graph.HasNode(edge.first)) callees.push_back(&edge);
    }
    std::sort(callees.begin(), callees.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* edge : callees) {
      if (!caller->Name.empty()) {
        b->append(caller->Name);
        b->append("==>");
      }
      b->append(edge->first);
      b->append("//");
      appendValues(b, edge->second, written, layout);
      b->push_back('\n');
    }
  }
  return std::move(e.buffer());
}

}  // namespace korvane::graph
