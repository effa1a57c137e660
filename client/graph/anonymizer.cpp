// Copyright korvane authors.
#include "client/graph/anonymizer.h"

#include <utf8proc.h>

#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/graph/graph.h"
#include "client/graph/profile.h"
#include "client/graph/sqlparser/anonymous.h"
#include "client/graph/sqlparser/parse.h"
#include "client/graph/tagger.h"

namespace korvane::graph {
namespace {

constexpr std::string_view kSingleReplacement = "?";
constexpr std::string_view kMultipleReplacement = "...";

// ---- SQL route ----

// The anonymous form of v when it parses as one SQL statement.
bool anonymizeSQL(std::string_view v, std::string* out) {
  Result<sqlparser::ParsedStatement> parsed = sqlparser::Parse(v);
  if (!parsed.ok()) return false;
  *out = sqlparser::AnonymousString(parsed->statement(), kSingleReplacement, kMultipleReplacement);
  return true;
}

// ---- value route ----

bool isWordRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

bool isDigitRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

bool isBlankByte(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The text as code points, each invalid byte read as U+FFFD, with the byte
// offset of each code point (and one past the end) and its character class.
struct Runes {
  static constexpr uint8_t kWord = 1, kDigit = 2;
  std::vector<char32_t> r;
  std::vector<size_t> off;
  std::vector<uint8_t> cls;
  bool valid = true;  // no invalid byte: spans may be copied as they are

  explicit Runes(std::string_view s) {
    r.reserve(s.size());
    off.reserve(s.size() + 1);
    cls.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      auto b = static_cast<unsigned char>(s[i]);
      char32_t c;
      size_t len = 1;
      if (b < 0x80) {
        c = b;
      } else {
        c = text::DecodeRune(s, i, &len);
        if (c == 0xFFFD && len == 1) valid = false;
      }
      r.push_back(c);
      off.push_back(i);
      cls.push_back(static_cast<uint8_t>((isWordRune(c) ? kWord : 0) | (isDigitRune(c) ? kDigit : 0)));
      i += len;
    }
    off.push_back(s.size());
  }
  size_t size() const { return r.size(); }
  bool word(size_t p) const { return cls[p] & kWord; }
  bool digit(size_t p) const { return cls[p] & kDigit; }
  // A word boundary before position p (0 <= p <= size()).
  bool boundary(size_t p) const {
    bool before = p > 0 && word(p - 1);
    bool after = p < r.size() && word(p);
    return before != after;
  }
};

// The number alternative at position i: t[i] is kept (not "$"), then a word
// boundary, an optional digits-and-"." prefix, digits and a word boundary. Sets
// *end past the number.
bool matchNumber(const Runes& t, size_t i, size_t* end) {
  size_t n = t.size();
  size_t k = i + 1;
  if (t.r[i] == '$' || k >= n || !t.boundary(k)) return false;
  size_t a = k;
  while (a < n && t.digit(a)) a++;
  if (a < n && t.r[a] == '.') {
    size_t b = a + 1;
    while (b < n && t.digit(b)) b++;
    // Greedy runs give up nothing: a shorter run of digits ends between two
    // word characters, where no boundary is.
    if (b > a + 1 && t.boundary(b)) {
      *end = b;
      return true;
    }
  }
  if (a > k && t.boundary(a)) {
    *end = a;
    return true;
  }
  return false;
}

}  // namespace

std::string removeComments(std::string_view t) {
  size_t lastBlockEnd = t.rfind("*/");
  size_t lastDashes = t.rfind("--");
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    // A match runs to the last closing mark, which must not overlap the opening one.
    if (t.compare(i, 2, "/*") == 0 && lastBlockEnd != std::string_view::npos && lastBlockEnd >= i + 2) {
      i = lastBlockEnd + 2;
      continue;
    }
    if (t.compare(i, 2, "--") == 0 && lastDashes != std::string_view::npos && lastDashes >= i + 2) {
      i = lastDashes + 2;
      continue;
    }
    out += t[i++];
  }
  return out;
}

std::string collapseWhitespace(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); i++) {
    if (isBlankByte(t[i]) && i > 0 && isBlankByte(t[i - 1])) continue;
    out += t[i];
  }
  return out;
}

// Strings right after "CALL name(" get no exception: stored-procedure
// arguments are values like any others.
std::string replaceValues(std::string_view text) {
  Runes t(text);
  size_t n = t.size();
  // A quoted string needs a closing quote; knowing where the last one stands
  // keeps a text full of unclosed quotes linear.
  size_t lastDouble = 0, lastSingle = 0;
  bool anyDouble = false, anySingle = false;
  for (size_t i = 0; i < n; i++) {
    if (t.r[i] == '"') lastDouble = i, anyDouble = true;
    if (t.r[i] == '\'') lastSingle = i, anySingle = true;
  }

  std::string out;
  bool replaced = false;
  size_t copied = 0;  // runes before this position are in out
  // Once something is replaced, invalid bytes come out as U+FFFD.
  auto copyUpTo = [&](size_t p) {
    if (t.valid) {
      out.append(text, t.off[copied], t.off[p] - t.off[copied]);
      copied = p;
      return;
    }
    for (; copied < p; copied++) text::AppendRune(out, t.r[copied]);
  };
  for (size_t i = 0; i < n;) {
    char32_t c = t.r[i];
    if ((c == '"' || c == '\'') && i + 1 < n && t.r[i + 1] != c) {
      bool closed = c == '"' ? anyDouble && lastDouble > i + 1 : anySingle && lastSingle > i + 1;
      if (closed) {
        size_t j = i + 2;
        while (t.r[j] != c) j++;
        if (!replaced) out.reserve(text.size());
        replaced = true;
        copyUpTo(i);
        out += kSingleReplacement;
        copied = i = j + 1;
        continue;
      }
    }
    size_t end;
    if (matchNumber(t, i, &end)) {
      if (!replaced) out.reserve(text.size());
      replaced = true;
      copyUpTo(i + 1);
      out += kSingleReplacement;
      copied = i = end;
      continue;
    }
    i++;
  }
  if (!replaced) return std::string(text);
  copyUpTo(n);
  return out;
}

std::string anonymizeValues(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    s += c == '\n' ? ' ' : c;
  }
  std::string t = collapseWhitespace(removeComments(s));
  return replaceValues(text::TrimSpace(t));
}

std::string AnonymizeHTTP(const URL& url) {
  URL u = url;
  if (!u.RawQuery.empty()) {
    Result<QueryValues> values = ParseQuery(u.RawQuery);
    if (values.ok()) u.RawQuery = AnonymizeQuery(*values, "%3D", "%26", kSingleReplacement);
  }
  return MaskUserinfo(u, u.String());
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

struct newCall {
  std::string OldCallee;
  std::string NewCallee;
  cost Cost;
};

}  // namespace

Status anonymizerTransformer::TransformGraph(Graph* graph) const {
  // Callee names repeat across callers; the function is pure, so one pass may memoise it.
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> memo;
  memo.reserve(graph->nodes().size());
  auto anonymize = [&memo](std::string_view name) -> const std::string& {
    auto it = memo.find(name);
    if (it == memo.end()) it = memo.emplace(std::string(name), AnonymizeCall(name)).first;
    return it->second;
  };

  std::vector<newCall> moves;
  for (Node* node : graph->snapshotNodes()) {
    const std::string newCaller = anonymize(node->Name);
    moves.clear();
    for (const auto& [callee, c] : node->Callees) {
      const std::string& newCallee = anonymize(callee);
      if (newCaller != node->Name || newCallee != callee) moves.push_back({callee, newCallee, c});
    }
    if (moves.empty()) continue;
    // All removals before any addition: an added edge may carry the name of an
    // edge still to be moved, whose cost must not absorb it.
    for (const newCall& m : moves) {
      (void)graph->RemoveCall(node, m.OldCallee, m.Cost);
      node->Callees.erase(m.OldCallee);
    }
    for (const newCall& m : moves) (void)graph->AddCall(newCaller, m.NewCallee, m.Cost, false);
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
