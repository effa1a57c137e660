// Copyright korvane authors.

#include "console/args.h"

#include <fmt/format.h>

#include "base/text.h"
#include "console/application.h"

namespace korvane::console {

// For example, Name "path", Description " where ", Optional false and no Default give
// "<info>path</>\twhere <comment>(required)</>"; the tags are left for the console formatter.
std::string Arg::String() const {
  std::string s = fmt::format("<info>{}</>\t{}", Name, text::TrimSpace(Description));
  if (!Default.empty()) s += fmt::format(" <comment>[default: \"{}\"]</>", Default);
  if (!Optional) s += " <comment>(required)</>";
  return s;
}

std::string ArgDefinition::Usage() const {
  if (empty()) return "";
  std::string s = " [--]";
  for (const auto& a : *this) {
    std::string el = "<" + a->Name + ">";
    // Optional takes precedence over Slice when choosing the brackets, so an optional list
    // argument reads "[<x>]..." and only a required one gets parentheses.
    if (a->Optional) {
      el = "[" + el + "]";
    } else if (a->Slice) {
      el = "(" + el + ")";
    }
    if (a->Slice) el += "...";
    s += " " + el;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string Args::Get(const std::string& name) const {
  if (!command_) return "";
  const ArgDefinition& def = command_->Args;
  for (size_t i = 0; i < def.size(); ++i) {
    // Values are matched by their position in the definition. A list argument is skipped, so its
    // name yields "", and a position with no value falls back to Default.
    if (def[i]->Name != name || def[i]->Slice) continue;
    if (values_.size() > i) return values_[i];
    return def[i]->Default;
  }
  return "";
}

std::vector<std::string> Args::Tail() const {
  if (command_) {
    const ArgDefinition& def = command_->Args;
    // The first list argument sets the start index; fewer values than that, or no list argument at
    // all, gives an empty tail.
    for (size_t i = 0; i < def.size(); ++i) {
      if (!def[i]->Slice) continue;
      if (values_.size() < i + 1) return {};
      return {values_.begin() + static_cast<long>(i), values_.end()};
    }
    return {};
  }
  if (values_.size() <= 1) return {};
  return {values_.begin() + 1, values_.end()};
}

}  // namespace korvane::console
