// Copyright korvane authors.
//
// Timespan selection: decides which calls of a profile are recorded on the
// request's timeline, by exact name or by name prefix, with a cache of prefix
// matches and, in an extended tracing sample, caps per rule and per request. One
// selection belongs to one profile (created at profile start, freed at its close);
// not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane::ext {

class TimespanSelection {
 public:
  static constexpr int64_t kRuleLimit = 100;      // selections per counter
  static constexpr uint32_t kRequestLimit = 200;  // selections per request

  enum class Outcome { kNotSelected, kSelected, kDropped };

  // Rules in the order they arrive; the first matching prefix wins.
  void AddExact(std::string_view name);
  void AddPrefix(std::string_view prefix);

  // Selection of one call name. In an extended tracing sample the request's
  // controller is always selected, and every other selection is counted and capped.
  Outcome Select(std::string_view name, bool extended_sample, std::string_view controller);

  uint32_t selected_count() const { return selected_; }
  uint32_t dropped_count() const { return dropped_; }
  bool empty() const { return exact_.empty() && prefixes_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, int64_t, Hash, std::equal_to<>>;

  Table exact_;
  std::vector<std::pair<std::string, int64_t>> prefixes_;
  Table cache_;  // name -> copy of its prefix counter at the first match
  uint32_t selected_ = 0;
  uint32_t dropped_ = 0;
};

}  // namespace korvane::ext
