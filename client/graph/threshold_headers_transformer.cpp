// Copyright korvane authors.

#include "client/graph/threshold_headers_transformer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "client/graph/decoder.h"
#include "client/graph/profile.h"

namespace korvane::graph {

namespace {

// Only headers with this key prefix are parsed; every other header is kept unchanged.
constexpr std::string_view kPrefix = "threshold-";

// The first value of a call line, read as a signed decimal integer.
Result<int64_t> firstValue(std::string_view line, CallLine* call) {
  // Overwrites the fields of call, so the caller must take what it needs from the previous decode
  // first.
  KVN_RETURN_IF_ERROR(decodeCallLine(line, call));
  return text::ParseInt(call->values[0]);
}

}  // namespace

Status thresholdHeadersTransformer::TransformGraph(Graph*) const { return Status::OK(); }

Status thresholdHeadersTransformer::TransformProfile(Profile* profile) const {
  // All results go into kept, which replaces Header only at the end, so every error return leaves
  // the headers as they were.
  HeaderMap kept;
  std::map<std::string, ThresholdSlice> byCall;
  CallLine call;
  for (const auto& [key, value] : profile->Header) {
    if (!key.starts_with(kPrefix)) {
      kept.emplace(key, value);
      continue;
    }
    std::string_view rest = std::string_view(key).substr(kPrefix.size());
    // The first '-' after the prefix splits index from suffix: "threshold-12" has none and fails.
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos)
      return Error("Error while decoding threshold: second '-' not found");
    std::string_view index = rest.substr(0, dash);
    std::string_view suffix = rest.substr(dash + 1);
    // Starts are not handled on their own but looked up from their end, so a start with no end
    // never reaches kept.
    if (suffix == "start") continue;
    if (suffix != "end") {
      return Error(fmt::format("Error while decoding threshold: invalid {} suffix",
                               text::Quote(text::CutValue(suffix))));
    }
    auto i = text::ParseInt(index);
    if (!i.ok()) return Error("Error while decoding threshold index: " + i.status().message());
    Status decoded = decodeCallLine(value, &call);
    if (!decoded.ok()) return Error("Error while decoding threshold value: " + decoded.message());
    auto end = text::ParseInt(call.values[0]);
    if (!end.ok())
      return Error("Error while decoding threshold end value: " + end.status().message());
    // Built before firstValue reuses call for the start line.
    std::string callKey = std::string(call.caller) + "==>" + std::string(call.callee);

    // Rebuilt from the parsed number, so "threshold-07-end" finds "threshold-7-start".
    std::string startKey = std::string(kPrefix) + std::to_string(*i) + "-start";
    auto start = profile->Header.find(startKey);
    if (start == profile->Header.end()) {
      return Error(
          fmt::format("Error while decoding threshold: {} not found", text::Quote(startKey)));
    }
    auto begin = firstValue(start->second, &call);
    if (!begin.ok())
      return Error("Error while decoding threshold start value: " + begin.status().message());

    // Value is wrapSub of the end and start values.
    byCall[std::move(callKey)].push_back(
        Threshold{start->second, value, startKey, key, wrapSub(*end, *begin)});
  }
  for (auto& [callKey, spans] : byCall) {
    // Longest first; the stable sort keeps equal spans in the order the header walk met them.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const Threshold& a, const Threshold& b) { return b.Value < a.Value; });
    // A negative maxEvent keeps none; with three spans and maxEvent 2, the two longest are kept.
    size_t keep = std::min(spans.size(), static_cast<size_t>(std::max(maxEvent_, 0)));
    for (size_t k = 0; k < keep; ++k) {
      kept.insert_or_assign(spans[k].StartName, spans[k].StartLine);
      kept.insert_or_assign(spans[k].EndName, spans[k].EndLine);
    }
  }
  profile->Header = std::move(kept);
  return Status::OK();
}

std::shared_ptr<const Transformer> NewThresholdHeadersTransformer(int maxEvent) {
  return std::make_shared<const thresholdHeadersTransformer>(maxEvent);
}

}  // namespace korvane::graph
