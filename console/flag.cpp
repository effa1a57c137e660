// Copyright korvane authors.

#include "console/flag.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "console/context.h"
#include "console/startup.h"

namespace korvane::console {

namespace {

// The primary name always comes first, then the aliases in order, each passed through CutFlagName.
// Help lines list the names in this order.
std::vector<std::string> cutNames(const std::string& name,
                                  const std::vector<std::string>& aliases) {
  std::vector<std::string> out;
  out.emplace_back(CutFlagName(name));
  for (const auto& a : aliases) out.emplace_back(CutFlagName(a));
  return out;
}

// Values that start with this marker are treated as a whole serialized list, not as one more
// element.
const std::string& marker() { return SerializedListMarker(); }

// Doubles in help lines: six decimals, then trailing zeros and point removed.
std::string helpFloat(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  std::string s(buf, r.ptr);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// {1, 2, 3} gives "1, 2, 3"; an empty vector gives "".
std::string joinInts(const std::vector<int64_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s;
}

}  // namespace

std::vector<std::string> Flag::Names() const { return cutNames(GetName(), GetAliases()); }

std::vector<std::string> Flag::PredictArgs(Context&, const CompletionRequest&) const { return {}; }

// The line is built by the replaceable FlagLineRenderer, so replacing it changes the help line of
// every flag.
std::string Flag::String() const { return FlagLineRenderer()(*this); }

Err Flag::Validate(Context&) const { return nullptr; }

// ---- BoolFlag

Status BoolFlag::Apply(FlagSet& set) {
  // A caller's Destination is reset to the default before it is registered, so it reads the
  // default until the flag is parsed. Without a Destination the value lives in a bool of its own.
  std::shared_ptr<bool> dest = Destination;
  if (dest) {
    *dest = DefaultValue;
  } else {
    dest = std::make_shared<bool>(DefaultValue);
  }
  return set.Var(std::make_shared<BoolValue>(dest), Name, Usage);
}

std::vector<std::string> BoolFlag::PredictArgs(Context& ctx, const CompletionRequest& req) const {
  return ArgsPredictor ? ArgsPredictor(ctx, req) : std::vector<std::string>{};
}

Err BoolFlag::Validate(Context& ctx) const {
  return Validator ? Validator(ctx, ctx.Bool(Name)) : nullptr;
}

HelpValue BoolFlag::GetValueField() const {
  HelpValue v;
  v.kind = HelpValue::kBool;
  v.b = DefaultValue;
  return v;
}

// ---- value holders

template <typename T>
Status sliceValue<T>::Set(std::string_view textIn) {
  // The first Set drops the initial contents, so values given by the user replace the defaults
  // instead of adding to them. Later Sets append: default {1, 2} followed by "3" and "4" gives {3,
  // 4}.
  if (!hasBeenSet_) {
    slice_.clear();
    hasBeenSet_ = true;
  }
  // The marker form replaces the whole slice with the decoded JSON array, which is the form
  // Serialized writes.
  if (text::HasPrefix(textIn, marker())) {
    try {
      auto j = nlohmann::json::parse(textIn.substr(marker().size()));
      slice_ = j.get<std::vector<T>>();
    } catch (const nlohmann::json::exception& e) {
      return Error(e.what());
    }
    return Status::OK();
  }
  // parse is the subclass's element parser. A failure returns its status and leaves the slice as
  // it was after the first-Set clear.
  auto v = parse(textIn);
  if (!v.ok()) return v.status();
  slice_.push_back(std::move(v).value());
  return Status::OK();
}

template <typename T>
std::string sliceValue<T>::Serialized() const {
  return marker() + nlohmann::json(slice_).dump();
}

// The member templates are defined only in this file, so each element type used elsewhere is
// instantiated here.
template class sliceValue<int64_t>;
template class sliceValue<double>;
template class sliceValue<std::string>;

// The same first-set rule as Set: the first value replaces the initial contents and later ones
// append.
Status IntSlice::SetInt(int64_t v) {
  if (!hasBeenSet_) {
    slice_.clear();
    hasBeenSet_ = true;
  }
  slice_.push_back(v);
  return Status::OK();
}

// Base 0 takes the base from the prefix; the example program's sum of "1", "0x10" and "-3" gives
// 14.
Result<int64_t> IntSlice::parse(std::string_view t) const { return text::ParseInt(t, 0, 64); }
Result<int64_t> Int64Slice::parse(std::string_view t) const { return text::ParseInt(t, 0, 64); }
Result<double> Float64Slice::parse(std::string_view t) const { return text::ParseFloat(t); }

std::string IntSlice::String() const { return "IntSlice{" + joinInts(slice_) + "}"; }
std::string Int64Slice::String() const { return "Int64Slice{" + joinInts(slice_) + "}"; }

std::string Float64Slice::String() const {
  std::string s = "Float64Slice{";
  for (size_t i = 0; i < slice_.size(); ++i) {
    if (i) s += ", ";
    s += text::FormatFloat(slice_[i]);
  }
  return s + "}";
}

// Elements are joined with spaces inside brackets, so {"a", "b"} gives "[a b]".
std::string StringSlice::String() const { return "[" + text::Join(slice_, " ") + "]"; }

// Splitting happens at the first '=' and both sides are trimmed, so " k = v=w " sets key "k" to
// "v=w". A repeated key overwrites the earlier value, and the marker form merges its keys into the
// map.
Status StringMap::Set(std::string_view textIn) {
  if (!hasBeenSet_) {
    m_.clear();
    hasBeenSet_ = true;
  }
  if (text::HasPrefix(textIn, marker())) {
    try {
      auto j = nlohmann::json::parse(textIn.substr(marker().size()));
      for (auto& [k, v] : j.get<std::map<std::string, std::string>>()) m_[k] = v;
    } catch (const nlohmann::json::exception& e) {
      return Error(e.what());
    }
    return Status::OK();
  }
  auto eq = textIn.find('=');
  if (eq == std::string_view::npos) return Error("please use key=value format");
  m_[std::string(text::TrimSpace(textIn.substr(0, eq)))] =
      std::string(text::TrimSpace(textIn.substr(eq + 1)));
  return Status::OK();
}

// Entries come out in the map's key order, each value quoted.
std::string StringMap::String() const {
  std::string s;
  for (const auto& [k, v] : m_) {
    if (!s.empty()) s += ", ";
    s += k + "=" + text::Quote(v);
  }
  return s;
}

std::string StringMap::Serialized() const { return marker() + nlohmann::json(m_).dump(); }

std::shared_ptr<IntSlice> NewIntSlice(std::vector<int64_t> v) {
  return std::make_shared<IntSlice>(std::move(v));
}
std::shared_ptr<Int64Slice> NewInt64Slice(std::vector<int64_t> v) {
  return std::make_shared<Int64Slice>(std::move(v));
}
std::shared_ptr<Float64Slice> NewFloat64Slice(std::vector<double> v) {
  return std::make_shared<Float64Slice>(std::move(v));
}
std::shared_ptr<StringSlice> NewStringSlice(std::vector<std::string> v) {
  return std::make_shared<StringSlice>(std::move(v));
}
std::shared_ptr<StringMap> NewStringMap(std::map<std::string, std::string> m) {
  return std::make_shared<StringMap>(std::move(m));
}

// ---- list and map flags

std::vector<std::string> listFlagBase::PredictArgs(Context& ctx,
                                                   const CompletionRequest& req) const {
  return ArgsPredictor ? ArgsPredictor(ctx, req) : std::vector<std::string>{};
}

template <>
Err IntSliceFlag::Validate(Context& ctx) const {
  return Validator ? Validator(ctx, ctx.IntSlice(Name)) : nullptr;
}
template <>
std::string IntSliceFlag::helpDefault() const {
  // With no Destination the help line shows no default.
  return Destination ? joinInts(Destination->Value()) : "";
}

template <>
Err Int64SliceFlag::Validate(Context& ctx) const {
  return Validator ? Validator(ctx, ctx.Int64Slice(Name)) : nullptr;
}
template <>
std::string Int64SliceFlag::helpDefault() const {
  return Destination ? joinInts(Destination->Value()) : "";
}

template <>
Err Float64SliceFlag::Validate(Context& ctx) const {
  return Validator ? Validator(ctx, ctx.Float64Slice(Name)) : nullptr;
}
template <>
std::string Float64SliceFlag::helpDefault() const {
  // Floats use helpFloat, so a default of {1.5, 2} prints as "1.5, 2".
  if (!Destination) return "";
  std::string s;
  for (double v : Destination->Value()) {
    if (!s.empty()) s += ", ";
    s += helpFloat(v);
  }
  return s;
}

template <>
Err StringSliceFlag::Validate(Context& ctx) const {
  return Validator ? Validator(ctx, ctx.StringSlice(Name)) : nullptr;
}
template <>
std::string StringSliceFlag::helpDefault() const {
  if (!Destination) return "";
  std::string s;
  for (const auto& v : Destination->Value()) {
    // Empty strings are left out of the default and the others are quoted.
    if (v.empty()) continue;
    if (!s.empty()) s += ", ";
    s += text::Quote(v);
  }
  return s;
}

template <>
Err listFlag<StringMap, std::map<std::string, std::string>>::Validate(Context& ctx) const {
  if (!Validator) return nullptr;
  auto m = ctx.StringMap(Name);
  // When the context has no map for the name, the validator gets an empty map.
  return Validator(ctx, m ? *m : std::map<std::string, std::string>{});
}
template <>
std::string listFlag<StringMap, std::map<std::string, std::string>>::helpDefault() const {
  return Destination ? Destination->String() : "";
}

// ---- help lines

namespace {

// The back-quoted word of a usage text becomes the placeholder.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage) {
  auto a = usage.find('`');
  if (a != std::string::npos) {
    auto b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      return {name, usage.substr(0, a) + name + usage.substr(b + 1)};
    }
  }
  return {"", usage};
}

// Names of one character get "-" and longer ones "--", each followed by the placeholder: {"name",
// "n"} with NAME gives "--name=NAME, -n=NAME". Empty names are skipped.
std::string prefixedNames(const std::vector<std::string>& names, const std::string& placeholder) {
  std::string out;
  for (const auto& n : names) {
    if (n.empty()) continue;
    if (!out.empty()) out += ", ";
    out += (n.size() == 1 ? "-" : "--") + n;
    if (!placeholder.empty()) out += "=" + placeholder;
  }
  return out;
}

// {"A", "B"} gives " [$A, $B]"; no variables gives "".
std::string envHint(const std::vector<std::string>& vars) {
  if (vars.empty()) return "";
  return fmt::format(" [{}{}{}]", "$", text::Join(vars, ", $"), "");
}

}  // namespace

// The value kind decides both the default shown and whether the flag takes a value. A bool default
// shows only when it is true, and a text default only when it is not empty. A non-empty
// GetDefaultText overrides both, and makes any kind except bool take a value. A flag that takes a
// value but whose usage has no quoted word gets the placeholder "value".
std::string stringifyGeneralFlag(const Flag& f) {
  auto [placeholder, usage] = unquoteUsage(f.GetUsage());
  std::string def;
  bool takesValue = false;
  HelpValue v = f.GetValueField();
  switch (v.kind) {
    case HelpValue::kNone:
      break;
    case HelpValue::kBool:
      if (v.b) def = "true";
      break;
    case HelpValue::kText:
      if (!v.text.empty()) def = text::Quote(v.text);
      takesValue = true;
      break;
    case HelpValue::kOther:
      def = v.text;
      takesValue = true;
      break;
  }
  if (std::string dt = f.GetDefaultText(); !dt.empty()) {
    def = dt;
    if (v.kind != HelpValue::kBool) takesValue = true;
  }
  std::string tail = usage;
  if (!def.empty()) tail += fmt::format(" <comment>[default: {}]</>", def);
  if (flagIsRequired(f)) tail += " <comment>(required)</>";
  if (takesValue && placeholder.empty()) placeholder = "value";
  std::string line =
      fmt::format("<info>{}</>\t{}", prefixedNames(f.Names(), placeholder), text::TrimSpace(tail));
  return line + envHint(f.GetEnvVars());
}

// List flags skip the general layout. Their placeholder falls back to defaultPlaceholder(), their
// default comes from helpDefault(), and they never get the "(required)" note.
std::string stringifyFlag(const Flag& f) {
  auto* l = dynamic_cast<const listFlagBase*>(&f);
  if (!l) return stringifyGeneralFlag(f);
  auto [placeholder, usage] = unquoteUsage(l->Usage);
  if (placeholder.empty()) placeholder = l->defaultPlaceholder();
  std::string def = l->helpDefault();
  std::string tail = usage;
  if (!def.empty()) tail += fmt::format(" <comment>[default: {}]</>", def);
  return fmt::format("<info>{}</>\t{}", prefixedNames(l->Names(), placeholder),
                     text::TrimSpace(tail)) +
         envHint(l->EnvVars);
}

// The function-local static is set up once, on first use. Because it is returned by reference,
// assigning to it replaces the renderer for every later call.
FlagStringFunc& FlagLineRenderer() {
  static FlagStringFunc f = stringifyFlag;
  return f;
}

// Flags are compared by pointer identity, not by name.
bool hasFlag(const std::vector<FlagPtr>& list, const FlagPtr& f) {
  for (const auto& x : list) {
    if (x == f) return true;
  }
  return false;
}

// Null entries are dropped along with hidden flags, so callers can dereference every result.
std::vector<FlagPtr> visibleFlags(const std::vector<FlagPtr>& list) {
  std::vector<FlagPtr> out;
  for (const auto& f : list) {
    if (f && !f->IsHidden()) out.push_back(f);
  }
  return out;
}

bool flagIsRequired(const Flag& f) { return f.IsRequired(); }

}  // namespace korvane::console
