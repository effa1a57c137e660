// Copyright korvane authors.

#include "client/graph/tagger.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <unordered_map>
#include <unordered_set>

#include "base/text.h"

namespace korvane::graph {

ArgPositions extractArgsPositions(std::string_view name) {
  ArgPositions out;
  size_t sep = name.find('?');
  size_t eq = std::string_view::npos;
  while (sep != std::string_view::npos) {
    // The "=" found for an earlier separator is still the first one after this
    // separator when it lies beyond it; searching again from every "&" would be
    // quadratic in the name, which comes from outside.
    if (eq == std::string_view::npos || eq <= sep) eq = name.find('=', sep + 1);
    if (eq == std::string_view::npos) break;
    out.emplace_back(sep, eq + 1);
    sep = name.find('&', sep + 1);
  }
  return out;
}

std::string extractCalledClass(std::string_view name, const ArgPositions& positions) {
  for (size_t i = 0; i < positions.size(); ++i) {
    auto [sep, value] = positions[i];
    if (value - 1 < sep + 1 || name.substr(sep + 1, value - 1 - (sep + 1)) != "called_class")
      continue;
    size_t end = i + 1 < positions.size() ? positions[i + 1].first : name.size();
    // A key holding "&" puts the next separator before this value: read that as empty.
    if (end <= value) return "";
    return std::string(name.substr(value, end - value));
  }
  return "";
}

// Values are copied in runs between the bytes that change: most values hold
// none of them, or a few.
std::string espaceArgValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  size_t run = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char* code;
    switch (value[i]) {
      case '+':
        code = "%2B";
        break;
      case '=':
        code = "%3D";
        break;
      case '@':
        code = "%40";
        break;
      case '&':
        code = "%26";
        break;
      case '\r':
        code = "%0D";
        break;
      case '\n':
        code = "%0A";
        break;
      default:
        continue;
    }
    out.append(value, run, i - run);
    out.append(code, 3);
    run = i + 1;
  }
  out.append(value, run, value.size() - run);
  return out;
}

std::string unespaceArgValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t run = 0;
  for (size_t i = value.find('%'); i != std::string_view::npos && i + 3 <= value.size();
       i = value.find('%', i + 1)) {
    std::string_view code = value.substr(i, 3);
    char rep = 0;
    if (code == "%2B")
      rep = '+';
    else if (code == "%3D")
      rep = '=';
    else if (code == "%40")
      rep = '@';
    else if (code == "%26")
      rep = '&';
    else if (code == "%0D")
      rep = '\r';
    else if (code == "%0A")
      rep = '\n';
    else if (code == "%3F")
      rep = '?';
    if (rep == 0) continue;
    out.append(value, run, i - run);
    out += rep;
    i += 2;  // matches do not overlap
    run = i + 1;
  }
  out.append(value, run, value.size() - run);
  return out;
}

std::string normalizeCall(std::string_view full) {
  std::string_view name = splitNameAndRecursionLevel(full).first;
  std::string calledClass;
  ArgPositions positions = extractArgsPositions(name);
  if (!positions.empty()) {
    calledClass = extractCalledClass(name, positions);
    name = name.substr(0, positions[0].first);
  }
  std::string plain = unespaceArgValue(name);
  size_t colons = plain.find("::");
  if (colons == std::string::npos) return plain;
  std::string_view prefix = std::string_view(plain).substr(0, colons);
  std::string_view rest = std::string_view(plain).substr(colons);
  if (prefix == "load" || prefix == "run_init") {
    std::string path(rest);
    for (char& ch : path) {
      if (ch == '\\') ch = '/';
    }
    if (path.find('/') == std::string::npos) return plain;
    return std::string(prefix) + "()" + path;
  }
  if (!calledClass.empty()) return calledClass + std::string(rest);
  return plain;
}

namespace {

// Whether name is the operand or reaches it through the parents of its class.
// Walked with an explicit stack: the hierarchy comes from profile headers, so
// its depth is outside input. Every name is tried once, which ends cycles.
bool instanceOf(std::string_view name, const std::string& operand, const Hierarchy* hierarchy) {
  std::unordered_set<std::string> visited;
  std::vector<std::string> stack{std::string(name)};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(current).second) continue;
    if (current == operand) return true;
    if (hierarchy == nullptr) continue;
    size_t sep = current.find("::");
    if (sep == std::string::npos) continue;
    std::string_view cls = std::string_view(current).substr(0, sep);
    std::string_view method = std::string_view(current).substr(sep + 2);
    size_t next = method.find("::");
    if (next != std::string_view::npos) method = method.substr(0, next);
    auto it = hierarchy->find(cls);
    if (it == hierarchy->end()) continue;
    // Reverse push: parents are tried in list order.
    for (auto p = it->second.rbegin(); p != it->second.rend(); ++p) {
      std::string candidate = *p + "::" + std::string(method);
      if (!visited.contains(candidate)) stack.push_back(std::move(candidate));
    }
  }
  return false;
}

// When no parent name in the hierarchy holds "::" or ends in ":", a walk
// never changes the method: a name matches when it is the operand, or when its
// method is the operand's and its class reaches the operand's class in one
// step or more.
// The classes that do are found once, walking the hierarchy backwards from the
// operand's class, so tagging every node of a profile costs no walk per node.
// Null for other hierarchies (the walk per name is used then).
struct InstanceOfIndex {
  std::string operand;
  bool hasMethod = false;  // the operand is "class::method" with a method free of "::"
  std::string method;
  std::unordered_set<std::string, StringHash, std::equal_to<>> reaching;

  bool Match(std::string_view name) const {
    if (name == operand) return true;
    size_t sep = name.find("::");
    if (!hasMethod || sep == std::string_view::npos) return false;
    std::string_view m = name.substr(sep + 2);
    m = m.substr(0, m.find("::"));
    return m == method && reaching.contains(name.substr(0, sep));
  }
};

std::shared_ptr<const InstanceOfIndex> indexInstanceOf(const std::string& operand,
                                                       const Hierarchy* hierarchy) {
  if (hierarchy != nullptr) {
    for (const auto& [cls, parents] : *hierarchy) {
      for (const std::string& parent : parents) {
        if (parent.find("::") != std::string::npos || parent.ends_with(':')) return nullptr;
      }
    }
  }
  auto index = std::make_shared<InstanceOfIndex>();
  index->operand = operand;
  size_t sep = operand.find("::");
  if (sep == std::string::npos || operand.find("::", sep + 2) != std::string::npos) return index;
  index->hasMethod = true;
  index->method = operand.substr(sep + 2);
  if (hierarchy == nullptr) return index;
  // Parent -> the classes that name it. A class holding "::" is never looked
  // up (a class is what comes before the first "::"), so it names no parent.
  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  for (const auto& [cls, parents] : *hierarchy) {
    if (cls.find("::") != std::string::npos) continue;
    for (const std::string& parent : parents) children[parent].push_back(cls);
  }
  std::vector<std::string_view> pending{std::string_view(operand).substr(0, sep)};
  while (!pending.empty()) {
    auto it = children.find(pending.back());
    pending.pop_back();
    if (it == children.end()) continue;
    for (std::string_view child : it->second) {
      if (index->reaching.emplace(child).second) pending.push_back(child);
    }
  }
  return index;
}

}  // namespace

Result<TaggerFunc> NewTaggerFunc(std::string tag, std::string_view pattern,
                                 std::shared_ptr<const Hierarchy> hierarchy) {
  if (pattern.empty()) return Error("Pattern length must be at least one character");
  std::string operand(pattern.substr(1));
  switch (pattern[0]) {
    case '^':
      return TaggerFunc([tag, operand](std::string_view name) {
        return name.starts_with(operand) ? tag : std::string();
      });
    case '=':
      return TaggerFunc(
          [tag, operand](std::string_view name) { return name == operand ? tag : std::string(); });
    case '/':
    case '!': {
      RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_shared<const RE2>(operand, opts);
      if (!re->ok()) return Error(re->error());
      bool negate = pattern[0] == '!';
      return TaggerFunc([tag, re, negate](std::string_view name) {
        bool found = RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re);
        return found != negate ? tag : std::string();
      });
    }
    case '|': {
      auto index = indexInstanceOf(operand, hierarchy.get());
      if (index != nullptr) {
        return TaggerFunc([tag, index](std::string_view name) {
          return index->Match(name) ? tag : std::string();
        });
      }
      return TaggerFunc([tag, operand, hierarchy](std::string_view name) {
        return instanceOf(name, operand, hierarchy.get()) ? tag : std::string();
      });
    }
    default: {
      size_t len = 1;
      text::DecodeRune(pattern, 0, &len);
      return Error(
          fmt::format("Unrecognized pattern matching function: {}", pattern.substr(0, len)));
    }
  }
}

Tags tagger::Tag(std::string_view name) const {
  if (tf_.empty()) return Tags();  // no rule: no need for the normal form
  std::string normal = normalizeCall(name);
  Tags out;
  for (const TaggerFunc& f : tf_) {
    std::string t = f(normal);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::shared_ptr<const Tagger> NewTagger(std::vector<TaggerFunc> tf) {
  return std::make_shared<const tagger>(std::move(tf));
}

}  // namespace korvane::graph
