// Copyright korvane authors.
#include "client/graph/anonymizer.h"

#include <algorithm>

#include "absl/container/node_hash_map.h"
#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/graph/graph.h"
#include "client/graph/profile.h"
#include "client/graph/sqlparser/anonymous.h"
#include "client/graph/sqlparser/parse.h"
#include "client/graph/tagger.h"
#include "client/graph/value_lexer.h"

namespace korvane::graph {
namespace {

constexpr std::string_view kMultipleReplacement = "...";

// The anonymous form of v when it parses as one SQL statement.
bool anonymizeSQL(std::string_view v, std::string* out) {
  Result<sqlparser::ParsedStatement> parsed = sqlparser::Parse(v);
  if (!parsed.ok()) return false;
  *out = sqlparser::AnonymousString(parsed->statement(), kSingleReplacement, kMultipleReplacement);
  return true;
}

// The query's keys, decoded where they decode and as written where they do not;
// values are dropped, so a value that fails to decode hides like any other.
QueryValues queryKeys(std::string_view query) {
  QueryValues keys;
  for (const auto& [raw, pairs] : RawQueryKeys(query)) {
    Result<std::string> decoded = QueryUnescape(raw);
    auto& list = keys[decoded.ok() ? std::move(*decoded) : raw];
    list.insert(list.end(), pairs.begin(), pairs.end());
  }
  return keys;
}

}  // namespace

std::string AnonymizeHTTP(const URL& url) {
  URL u = url;
  if (!u.RawQuery.empty())
    u.RawQuery = AnonymizeQuery(queryKeys(u.RawQuery), "%3D", "%26", kSingleReplacement);
  std::string out = MaskUserinfo(u, u.String());
  // Without a scheme "//user:password@host" reads as a path, and a "?" in the
  // password as the start of the query: mask up to the last "@" of the text.
  if (!u.HasAuthority && out.starts_with("//")) {
    if (size_t at = out.rfind('@'); at != std::string::npos) {
      bool password = std::string_view(out).substr(2, at - 2).find(':') != std::string_view::npos;
      out.replace(2, at - 2, password ? "?:?" : "?");
    }
  }
  return out;
}

namespace {

// The request-target parser's first test, made without building its error
// text: "*", a leading "/" or a scheme and ":". SQL statements fail it at their
// first blank, which spares quoting the whole statement into a dropped error.
bool mayBeRequestTarget(std::string_view v) {
  if (v.empty()) return false;
  if (v == "*" || v[0] == '/') return true;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(v[0])) return false;
  for (size_t i = 1; i < v.size(); i++) {
    char c = v[i];
    if (c == ':') return true;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

std::string AnonymizeArgument(std::string_view value) {
  std::string v = unespaceArgValue(value);
  std::string result;
  // A leading comment is how ORMs tag their queries, not the start of a path.
  bool routed = false;
  if (v.compare(0, 2, "/*") != 0 && mayBeRequestTarget(v)) {
    if (Result<URL> u = ParseRequestURI(v); u.ok()) {
      result = AnonymizeHTTP(*u);
      routed = true;
    }
  }
  if (!routed && !anonymizeSQL(v, &result)) result = anonymizeValues(v);
  if (result.size() > kMaxAnonymizedArgument) result.resize(kMaxAnonymizedArgument);
  return espaceArgValue(result);
}

std::string AnonymizeCall(std::string_view name) {
  auto [rest, level] = splitNameAndRecursionLevel(name);
  ArgPositions markers = extractArgsPositions(rest);
  if (markers.empty()) return std::string(name);
  std::string_view function = rest.substr(0, markers[0].first);
  if (function == kMarkerCall || function == kSpanEntryCall) return std::string(name);

  std::string out;
  out.reserve(name.size());
  out += function;
  // Markers overlap when a key holds "&": the next one then starts inside this
  // one and shares its "=". The overlapped marker gets an empty value and the
  // text is written once, through a cursor, so that the result never repeats
  // parts of the name.
  size_t pos = markers[0].first;
  for (size_t m = 0; m < markers.size(); m++) {
    auto [sep, valueStart] = markers[m];
    size_t valueEnd = m + 1 < markers.size() ? markers[m + 1].first : rest.size();
    std::string_view value =
        valueEnd > valueStart ? rest.substr(valueStart, valueEnd - valueStart) : std::string_view();
    std::string_view key = rest.substr(sep + 1, valueStart - 1 - (sep + 1));
    size_t from = std::max(sep, pos);
    pos = std::max(valueStart, valueEnd);
    if (key.empty()) continue;  // left out together with its value
    if (from < valueStart) out += rest.substr(from, valueStart - from);
    if ((key[0] >= '0' && key[0] <= '9') || key[0] == ':') {
      out += AnonymizeArgument(value);
    } else {
      out += value;
    }
  }
  if (level != 0) {
    out += '@';
    out += std::to_string(level);
  }
  return out;
}

Result<std::string> AnonymizeEdge(std::string_view line) {
  CallLine decoded;
  Status st = decodeCallLine(line, &decoded);
  if (!st.ok()) return st.Wrap("Error while decoding header: ");
  std::string caller = AnonymizeCall(decoded.caller);
  std::string callee = AnonymizeCall(decoded.callee);
  std::string out;
  out.reserve(line.size());
  st = encodeCallLine(&out, caller, callee, decoded.values);
  if (!st.ok()) return st.Wrap("Error while re-encoding header: ");
  return out;
}

namespace {

bool isCallLineHeader(std::string_view key) {
  return key.starts_with("event-") || key.starts_with("threshold-");
}

// One header value rewritten; the error is the one TransformProfile reports.
Result<std::string> anonymizeHeader(std::string_view key, std::string_view value) {
  if (key.ends_with("-start")) {
    CallLine decoded;
    Status st = decodeCallLine(value, &decoded);
    if (!st.ok()) return st.Wrap("Error while decoding header: ");
    std::string out;
    st = encodeCallLine(&out, "", "", decoded.values);
    if (!st.ok()) return st.Wrap("Error while re-encoding header: ");
    return out;
  }
  Result<std::string> edge = AnonymizeEdge(value);
  if (!edge.ok()) return edge.status().Wrap("Error while anonymizing header: ");
  return edge;
}

}  // namespace

Status anonymizerTransformer::TransformProfile(Profile* profile) const {
  for (auto& [key, value] : profile->Header) {
    if (!isCallLineHeader(key)) continue;
    Result<std::string> rewritten = anonymizeHeader(key, value);
    if (!rewritten.ok()) return rewritten.status();
    value = std::move(*rewritten);
  }
  return Status::OK();
}

namespace {

// What a node's name becomes, when the pass renames it.
struct Renamed {
  bool same = true;
  std::string name;      // the new name, when it differs
  Node* node = nullptr;  // its node, once looked up
};

// One pending edge move.
struct newCall {
  Node* OldCallee;
  Renamed* NewCallee;
  cost Cost;
};

}  // namespace

Status anonymizerTransformer::TransformGraph(Graph* graph) const {
  NodeTable& nodes = graph->nodes();
  const size_t before = nodes.size();
  // Names are worked out in node order first, and only the few that change
  // are kept, by node, beside every node the pass makes: the walk over the
  // edges then tells a moving callee by its pointer alone instead of reading
  // every callee node. Entries keep their place as the map grows.
  absl::node_hash_map<const Node*, Renamed> renamed;
  auto workOut = [&](const Node* n) {
    Renamed r;
    // Most names carry no arguments, and only arguments change.
    if (n->Name.find('?') != std::string_view::npos) {
      std::string name = AnonymizeCall(n->Name);
      r.same = name == n->Name;
      if (!r.same) r.name = std::move(name);
    }
    return r;
  };
  for (size_t i = 0; i < before; ++i) {
    Renamed r = workOut(&nodes[i]);
    if (!r.same) renamed.emplace(&nodes[i], std::move(r));
  }
  if (renamed.empty()) return Status::OK();
  Renamed kept;
  auto rename = [&](const Node* n) -> Renamed& {
    auto it = renamed.find(n);
    return it == renamed.end() ? kept : it->second;
  };
  auto nodeOf = [&](Renamed& r, Node* unchanged) {
    if (r.same) return unchanged;
    if (r.node == nullptr) {
      const size_t had = nodes.size();
      r.node = graph->GetNode(r.name);
      if (nodes.size() > had) renamed.emplace(r.node, workOut(r.node));
    }
    return r.node;
  };

  std::vector<newCall> moves;
  for (size_t i = 0; i < before; ++i) {
    Node* node = &nodes[i];
    if (node->Callees.empty()) continue;
    Renamed& caller = rename(node);
    moves.clear();
    for (const auto& [callee, c] : node->Callees) {
      Renamed& r = rename(callee);
      if (!caller.same || !r.same) moves.push_back({callee, &r, c});
    }
    if (moves.empty()) continue;
    // All removals before any addition: an added edge may carry the name of an
    // edge still to be moved, whose cost must not absorb it.
    for (const newCall& m : moves) {
      node->RemoveCallee(m.OldCallee, m.Cost);
      --m.OldCallee->Called;
      node->Callees.erase(m.OldCallee);
    }
    Node* newCaller = nodeOf(caller, node);
    for (newCall& m : moves)
      graph->AddCall(newCaller, nodeOf(*m.NewCallee, m.OldCallee), m.Cost, false);
  }
  return Status::OK();
}

std::shared_ptr<const Transformer> NewAnonymizerTransformer() {
  return std::make_shared<const anonymizerTransformer>();
}

namespace {

// Runs a chain; when a step fails, hides the values the chain did not reach.
class failClosedChain final : public Transformer {
 public:
  explicit failClosedChain(std::shared_ptr<const Transformer> chain) : chain_(std::move(chain)) {}

  Status TransformProfile(Profile* profile) const override {
    Status st = chain_->TransformProfile(profile);
    if (!st.ok()) {
      for (auto it = profile->Header.begin(); it != profile->Header.end();) {
        if (!isCallLineHeader(it->first)) {
          ++it;
          continue;
        }
        Result<std::string> rewritten = anonymizeHeader(it->first, it->second);
        if (rewritten.ok()) {
          it->second = std::move(*rewritten);
          ++it;
        } else {
          it = profile->Header.erase(it);
        }
      }
      (void)anonymizer_.TransformGraph(&profile->Graph);
    }
    return st;
  }

  Status TransformGraph(Graph* graph) const override {
    Status st = chain_->TransformGraph(graph);
    if (!st.ok()) (void)anonymizer_.TransformGraph(graph);
    return st;
  }

 private:
  std::shared_ptr<const Transformer> chain_;
  anonymizerTransformer anonymizer_;
};

}  // namespace

std::shared_ptr<const Transformer> NewFailClosedChain(
    std::vector<std::shared_ptr<const Transformer>> transformers) {
  bool anonymizes = false;
  for (const auto& t : transformers) {
    if (dynamic_cast<const anonymizerTransformer*>(t.get()) != nullptr) anonymizes = true;
  }
  std::shared_ptr<const Transformer> chain = NewMultiTransformer(std::move(transformers));
  if (!anonymizes) return chain;
  return std::make_shared<const failClosedChain>(std::move(chain));
}

}  // namespace korvane::graph
