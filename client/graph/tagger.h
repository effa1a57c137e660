// Copyright korvane authors.
//
// Call names and taggers. A call name is a function ("f", "Cls::m", "main()",
// "load::path"), an optional argument list "?k=v&k=v" with escaped values, and
// an optional recursion suffix "@N". normalizeCall gives the form in which
// names are compared; a TaggerFunc maps a normal form to a tag (or "") through
// a prefix, equality, RE2 regular expression, negated expression or
// instance-of rule; a tagger applies a list of them. Taggers keep no state
// between calls and may be shared by any number of threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "client/graph/node.h"

namespace korvane::graph {

// (separator position, value start position) per argument.
using ArgPositions = std::vector<std::pair<size_t, size_t>>;

ArgPositions extractArgsPositions(std::string_view name);
// The value of the first "called_class" argument, or "".
std::string extractCalledClass(std::string_view name, const ArgPositions& positions);
std::string normalizeCall(std::string_view name);

// "+", "=", "@", "&", CR and LF as "%2B", "%3D", "%40", "%26", "%0D", "%0A".
std::string espaceArgValue(std::string_view value);
// The reverse, plus "%3F" -> "?"; upper-case codes only, one left-to-right pass.
std::string unespaceArgValue(std::string_view value);

// Class name -> its parents (classes and interfaces), in order.
using Hierarchy = std::map<std::string, std::vector<std::string>, std::less<>>;

class Tagger {
 public:
  virtual ~Tagger() = default;
  virtual Tags Tag(std::string_view name) const = 0;
};

// Maps one call name to one tag, "" when it does not match.
class TaggerFunc : public Tagger {
 public:
  TaggerFunc() = default;
  explicit TaggerFunc(std::function<std::string(std::string_view)> fn) : fn_(std::move(fn)) {}

  std::string operator()(std::string_view name) const { return fn_ ? fn_(name) : std::string(); }
  // One member: the function's result, empty when it did not match.
  Tags Tag(std::string_view name) const override { return Tags{(*this)(name)}; }

 private:
  std::function<std::string(std::string_view)> fn_;
};

// The pattern's first character picks the rule: "^" prefix, "=" equality, "/"
// RE2 expression (unanchored), "!" no match of the expression, "|" instance of
// the operand through hierarchy (may be null: no parents known).
Result<TaggerFunc> NewTaggerFunc(std::string tag, std::string_view pattern,
                                 std::shared_ptr<const Hierarchy> hierarchy);

class tagger final : public Tagger {
 public:
  explicit tagger(std::vector<TaggerFunc> tf) : tf_(std::move(tf)) {}
  // The non-empty results of every function on the normal form, in list order.
  Tags Tag(std::string_view name) const override;

 private:
  std::vector<TaggerFunc> tf_;
};

std::shared_ptr<const Tagger> NewTagger(std::vector<TaggerFunc> tf);

}  // namespace korvane::graph
