// Copyright korvane authors.

#include "console/context.h"

#include <cstdlib>

#include "base/text.h"
#include "console/application.h"
#include "console/parse.h"

namespace korvane::console {

// Innermost first; every lookup below walks this order, so the nearest level that knows a name
// wins.
std::vector<Context*> Context::Lineage() {
  std::vector<Context*> out;
  for (Context* c = this; c; c = c->parentContext) out.push_back(c);
  return out;
}

// Built on the first call and cached in args, so later changes to the flag set are not seen. Every
// "--" is dropped, not only the first: {"a", "--", "b"} gives {"a", "b"}. Without a flag set the
// arguments are empty.
console::Args& Context::Args() {
  if (!args) {
    std::vector<std::string> values;
    if (flagSet) {
      for (const auto& a : flagSet->Args()) {
        if (a != "--") values.push_back(a);
      }
    }
    args.emplace(std::move(values), Command.get());
  }
  return *args;
}

// Only this level's own flag set is changed; parent levels are not searched.
Status Context::Set(const std::string& name, const std::string& value) {
  if (!flagSet) return Error("no such flag -" + name);
  return flagSet->Set(name, value);
}

// True when the first flag set that knows the name has it set, or when any of the flag's
// environment variables, its name trimmed of blanks, holds a non-empty value; a variable set to an
// empty string counts as unset.
bool Context::IsSet(const std::string& name) {
  if (FlagSet* fs = lookupFlagSet(name, *this); fs && fs->IsSet(name)) return true;
  if (FlagPtr f = lookupFlag(name, *this)) {
    for (const auto& var : f->GetEnvVars()) {
      const char* v = std::getenv(std::string(text::TrimSpace(var)).c_str());
      if (v && *v) return true;
    }
  }
  return false;
}

bool Context::HasFlag(const std::string& name) { return lookupFlag(name, *this) != nullptr; }

namespace {

// For "verbose, v" this gives "verbose"; on equal lengths the first part is kept, and a name with
// no comma comes back untouched.
std::string longestPart(const std::string& name) {
  if (name.find(',') == std::string::npos) return name;
  std::string best;
  for (const auto& p : text::Split(name, ",")) {
    std::string t(text::TrimSpace(p));
    if (t.size() > best.size()) best = t;
  }
  return best;
}

}  // namespace

std::vector<std::string> Context::LocalFlagNames() const {
  std::vector<std::string> out;
  if (flagSet) flagSet->Visit([&](const ParsedFlag& f) { out.push_back(longestPart(f.Name)); });
  return out;
}

// The innermost level's names come first; a name found at several levels appears once per level.
std::vector<std::string> Context::FlagNames() {
  std::vector<std::string> out;
  for (Context* c : Lineage()) {
    for (auto& n : c->LocalFlagNames()) out.push_back(std::move(n));
  }
  return out;
}

namespace {

// Every typed accessor reads the flag value's String form and parses that text back.
std::optional<std::string> rawText(const std::string& name, Context& ctx) {
  const ParsedFlag* f = lookupRawFlag(name, ctx);
  if (!f) return std::nullopt;
  return f->Value->String();
}

// The slice and map accessors need the exact holder type; a flag of another type yields nullptr
// and so an empty result.
template <typename H>
const H* holder(const std::string& name, Context& ctx) {
  const ParsedFlag* f = lookupRawFlag(name, ctx);
  return f ? dynamic_cast<const H*>(f->Value.get()) : nullptr;
}

}  // namespace

bool Context::Bool(const std::string& name) {
  auto t = rawText(name, *this);
  if (!t) return false;
  auto v = text::ParseBool(*t);
  // Text that does not parse gives false, the same as an unknown flag.
  return v.ok() && *v;
}

int64_t Context::Duration(const std::string& name) {
  auto t = rawText(name, *this);
  if (!t) return 0;
  return text::ParseDuration(*t, text::DurationDialect::kConsole).value_or(0);
}

double Context::Float64(const std::string& name) {
  auto t = rawText(name, *this);
  if (!t) return 0;
  return text::ParseFloat(*t).value_or(0);
}

// Int and Uint are the 64-bit accessors under another name.
int64_t Context::Int(const std::string& name) { return Int64(name); }

int64_t Context::Int64(const std::string& name) {
  auto t = rawText(name, *this);
  if (!t) return 0;
  return text::ParseInt(*t, 0, 64).value_or(0);
}

uint64_t Context::Uint(const std::string& name) { return Uint64(name); }

uint64_t Context::Uint64(const std::string& name) {
  auto t = rawText(name, *this);
  if (!t) return 0;
  return text::ParseUint(*t, 0, 64).value_or(0);
}

std::string Context::String(const std::string& name) { return rawText(name, *this).value_or(""); }

std::shared_ptr<FlagValue> Context::Generic(const std::string& name) {
  const ParsedFlag* f = lookupRawFlag(name, *this);
  return f ? f->Value : nullptr;
}

std::vector<int64_t> Context::IntSlice(const std::string& name) {
  auto* h = holder<console::IntSlice>(name, *this);
  return h ? h->Value() : std::vector<int64_t>{};
}

std::vector<int64_t> Context::Int64Slice(const std::string& name) {
  auto* h = holder<console::Int64Slice>(name, *this);
  return h ? h->Value() : std::vector<int64_t>{};
}

std::vector<double> Context::Float64Slice(const std::string& name) {
  auto* h = holder<console::Float64Slice>(name, *this);
  return h ? h->Value() : std::vector<double>{};
}

std::vector<std::string> Context::StringSlice(const std::string& name) {
  auto* h = holder<console::StringSlice>(name, *this);
  return h ? h->Value() : std::vector<std::string>{};
}

std::optional<std::map<std::string, std::string>> Context::StringMap(const std::string& name) {
  auto* h = holder<console::StringMap>(name, *this);
  if (!h) return std::nullopt;
  return h->Value();
}

// Each level's command declarations are searched innermost first, then only the starting context's
// App; unlike the two lookups below, the name goes to findFlag as given, without shortcut
// expansion.
FlagPtr lookupFlag(const std::string& name, Context& ctx) {
  for (Context* c : ctx.Lineage()) {
    if (!c->Command) continue;
    if (FlagPtr f = findFlag(c->Command->Flags, name)) return f;
  }
  if (ctx.App) return findFlag(ctx.App->Flags, name);
  return nullptr;
}

FlagSet* lookupFlagSet(const std::string& nameIn, Context& ctx) {
  std::string name = nameIn;
  for (Context* c : ctx.Lineage()) {
    // The expanded name carries over to the outer levels, so an alias resolved at one level is
    // looked up by its primary name above it.
    if (c->Command) name = expandShortcut(c->Command->Flags, name);
    if (c->App) name = expandShortcut(c->App->Flags, name);
    if (c->flagSet && c->flagSet->Lookup(name)) return c->flagSet.get();
  }
  return nullptr;
}

// The same walk as lookupFlagSet, but it returns the parsed flag itself.
const ParsedFlag* lookupRawFlag(const std::string& nameIn, Context& ctx) {
  std::string name = nameIn;
  for (Context* c : ctx.Lineage()) {
    if (c->Command) name = expandShortcut(c->Command->Flags, name);
    if (c->App) name = expandShortcut(c->App->Flags, name);
    if (c->flagSet) {
      if (const ParsedFlag* f = c->flagSet->Lookup(name)) return f;
    }
  }
  return nullptr;
}

}  // namespace korvane::console
