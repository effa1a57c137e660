// Copyright korvane authors.

#include "src/timespan.h"

namespace korvane::ext {

void TimespanSelection::AddExact(std::string_view name) {
  exact_.try_emplace(std::string(name), 0);
}

void TimespanSelection::AddPrefix(std::string_view prefix) {
  prefixes_.emplace_back(std::string(prefix), 0);
}

TimespanSelection::Outcome TimespanSelection::Select(std::string_view name, bool extended_sample,
                                                     std::string_view controller) {
  if (extended_sample && !controller.empty() && name == controller) return Outcome::kSelected;

  int64_t* counter = nullptr;
  if (auto it = exact_.find(name); it != exact_.end()) {
    counter = &it->second;
  } else if (auto hit = cache_.find(name); hit != cache_.end()) {
    counter = &hit->second;
  } else {
    for (auto& [prefix, value] : prefixes_) {
      if (name.starts_with(prefix)) {
        cache_.emplace(std::string(name), value);
        counter = &value;
        break;
      }
    }
  }
  if (counter == nullptr) return Outcome::kNotSelected;

  if (extended_sample) {
    if (++*counter > kRuleLimit || selected_ + 1 > kRequestLimit) {
      dropped_++;
      return Outcome::kDropped;
    }
    selected_++;
  }
  return Outcome::kSelected;
}

}  // namespace korvane::ext
