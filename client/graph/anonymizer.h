#pragma once
// Copyright korvane authors.
//
// Profile anonymiser: removes the values from the arguments that call names
// carry (SQL statements, URLs, other text) while keeping their shape, so that
// calls that differ only in their values merge into one node. Three levels:
// one argument value (AnonymizeArgument), one call name or call line
// (AnonymizeCall, AnonymizeEdge), and the transformer that rewrites a whole
// profile. Every function here is pure and thread-safe; the transformer holds
// no state, and each profile it changes belongs to the calling task.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/graph/transformer.h"
#include "client/graph/url.h"

namespace korvane::graph {

// Arguments of these calls are never touched: they are the application's own labels.
inline constexpr std::string_view kMarkerCall = "KorvaneProbe::addMarker";
inline constexpr std::string_view kSpanEntryCall = "KorvaneSpan::addEntry";
// Results of the anonymiser longer than this are cut (before the final escaping).
inline constexpr size_t kMaxAnonymizedArgument = 4096;

// One escaped argument value: a request target loses its query values and user
// information, SQL is printed with "?" and "..." in place of its literals, and
// any other text loses its quoted strings and numbers. The result is escaped.
std::string AnonymizeArgument(std::string_view value);
// The text of u with every query value "?" and its user information masked.
std::string AnonymizeHTTP(const URL& u);
// Every argument whose key starts with a digit or ":" anonymised; arguments with
// an empty key dropped; the recursion suffix kept.
std::string AnonymizeCall(std::string_view name);
// Both names of one call line anonymised, the values kept as they are. Fails
// only on a line without "//".
Result<std::string> AnonymizeEdge(std::string_view line);

class anonymizerTransformer final : public Transformer {
 public:
  // Renames every node and edge by AnonymizeCall, merging edges that become equal.
  Status TransformGraph(Graph* graph) const override;
  // Rewrites the call lines in the "event-" and "threshold-" headers; the first
  // bad header ends the pass with an error.
  Status TransformProfile(Profile* profile) const override;
};

std::shared_ptr<const Transformer> NewAnonymizerTransformer();

// A chain of the given steps, run in order, that fails closed when one of them
// is the anonymiser: when any step fails, the anonymiser's header rewrite and
// graph step still run over what the failing step left (a header that is not
// a call line is dropped), and the first error is returned. Without the
// anonymiser among the steps it is a plain chain.
std::shared_ptr<const Transformer> NewFailClosedChain(
    std::vector<std::shared_ptr<const Transformer>> transformers);

}  // namespace korvane::graph
