// Copyright korvane authors.

#include "console/flagset.h"

#include <fmt/format.h>

#include "base/text.h"

namespace korvane::console {

// Keeps a registry of named flag values and fills them from an argument list. Var records each
// value with its usage and, as DefValue, the text the value prints when registered. Parse walks
// the arguments through parseOne, which reads one flag (and its value when one is needed) per call
// and passes the text to the value's Set. Every flag set this way or through Set is recorded in
// actual_ as a pointer into formal_, and IsSet, NFlag and Visit read that map. After Parse, Args
// holds the arguments that were not consumed, also when parsing fails.
Status BoolValue::Set(std::string_view text) {
  auto v = text::ParseBool(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return Status::OK();
}

const std::string& FlagSet::ErrHelpText() {
  static const std::string k = "flag: help requested";
  return k;
}

Status FlagSet::Var(std::shared_ptr<FlagValue> value, std::string name, std::string usage) {
  if (formal_.count(name) != 0) {
    return Error(name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name);
  }
  // DefValue is the value's text at registration, before any parse has touched it.
  ParsedFlag f{name, std::move(usage), value->String(), std::move(value)};
  formal_.emplace(name, std::move(f));
  return Status::OK();
}

const ParsedFlag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error(fmt::format("no such flag -{}", name));
  KVN_RETURN_IF_ERROR(it->second.Value->Set(value));
  // The key is copied from formal_'s own key, not from the caller's view; setting a flag again
  // leaves one entry.
  actual_[it->first] = &it->second;
  return Status::OK();
}

void FlagSet::Visit(const std::function<void(const ParsedFlag&)>& fn) const {
  for (const auto& [name, f] : actual_) fn(*f);
}

void FlagSet::VisitAll(const std::function<void(const ParsedFlag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  size_t i = 0;
  for (;;) {
    bool done = false;
    Status st = parseOne(&i, args, &done);
    if (!st.ok()) {
      // Args then starts at the argument where parsing stopped, so the caller can report or retry
      // from there.
      args_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
      return st;
    }
    if (done) break;
  }
  args_.assign(args.begin() + static_cast<long>(i), args.end());
  return Status::OK();
}

Status FlagSet::parseOne(size_t* i, const std::vector<std::string>& args, bool* done) {
  if (*i >= args.size()) {
    *done = true;
    return Status::OK();
  }
  const std::string& s = args[*i];
  // A lone "-" or any argument not starting with "-" stops parsing and stays in Args.
  if (s.size() < 2 || s[0] != '-') {
    *done = true;
    return Status::OK();
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++*i;
      *done = true;
      return Status::OK();
    }
  }
  std::string name = s.substr(dashes);
  // "---x" or "-=1" is refused here before the index moves, so Args begins with the bad argument.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s);
  ++*i;
  bool hasValue = false;
  std::string value;
  // "-n=3" gives name "n" and value "3"; only the first "=" splits, so "-n=a=b" gives the value
  // "a=b".
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // help and h are special only while unregistered; callers recognise the request by comparing
    // the message with ErrHelpText.
    if (name == "help" || name == "h") return Error(ErrHelpText());
    return Error("flag provided but not defined: -" + name);
  }
  FlagValue& v = *it->second.Value;
  // A boolean flag never takes the next argument: "-v false" sets -v to true, then parsing stops
  // at "false", which stays in Args.
  if (v.IsBoolFlag()) {
    Status st = v.Set(hasValue ? std::string_view(value) : std::string_view("true"));
    if (!st.ok()) {
      if (hasValue)
        return Error(fmt::format("invalid boolean value {} for -{}: {}", text::Quote(value), name,
                                 st.message()));
      return Error(fmt::format("invalid boolean flag {}: {}", name, st.message()));
    }
  } else {
    // "--" ends the flags; it is never the value of the flag before it (the
    // reordering puts one right after a flag that was given no value).
    if (!hasValue && *i < args.size() && args[*i] != "--") {
      value = args[*i];
      ++*i;
      hasValue = true;
    }
    if (!hasValue) return Error("flag needs an argument: -" + name);
    Status st = v.Set(value);
    if (!st.ok())
      return Error(
          fmt::format("invalid value {} for flag -{}: {}", text::Quote(value), name, st.message()));
  }
  actual_[it->first] = &it->second;
  return Status::OK();
}

}  // namespace korvane::console
