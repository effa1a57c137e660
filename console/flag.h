// Copyright korvane authors.
//
// Flags of the command-line framework: objects that declare a command-line
// option (names, usage, environment variables, default, validation,
// completion) and register a value with a level's FlagSet when that level is
// parsed. The framework reads the common fields through the virtual getters,
// which give empty or false for a type that lacks the field. The list and map
// holders accept a whole list or map in one value through Serialized(); a
// holder given in advance is the default only until its first Set.
// Flag objects are shared between runs and levels; they are not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "console/flagset.h"

namespace korvane::console {

class ErrorBase;
using Err = std::shared_ptr<const ErrorBase>;
class Context;

// A shell's completion request.
struct CompletionRequest {
  std::vector<std::string> All;
  std::vector<std::string> Completed;
  std::string Last;
  std::string LastCompleted;
};

using ArgsPredictorFunc =
    std::function<std::vector<std::string>(Context&, const CompletionRequest&)>;

// What the general help line shows as a flag's default.
struct HelpValue {
  enum Kind { kNone, kBool, kText, kOther } kind = kNone;
  bool b = false;
  std::string text;  // kText: the raw text; kOther: the printed form
};

class Flag {
 public:
  virtual ~Flag() = default;
  // Registers the flag's value with the parser under Name.
  virtual Status Apply(FlagSet& set) = 0;
  // The name first, then the aliases, each cut at its first comma or blank.
  virtual std::vector<std::string> Names() const;
  virtual std::vector<std::string> PredictArgs(Context& ctx, const CompletionRequest& req) const;
  // The help line (through FlagLineRenderer).
  virtual std::string String() const;
  virtual Err Validate(Context& ctx) const;

  // The fields the framework reads from any flag.
  virtual std::string GetName() const { return ""; }
  virtual std::vector<std::string> GetAliases() const { return {}; }
  virtual std::string GetUsage() const { return ""; }
  virtual std::vector<std::string> GetEnvVars() const { return {}; }
  virtual bool IsHidden() const { return false; }
  virtual bool IsRequired() const { return false; }
  virtual std::string GetDefaultText() const { return ""; }
  // DefaultValue when the type has one, else Destination.
  virtual HelpValue GetValueField() const { return {}; }
  // Whether the flag takes a value as the next argument (false for
  // boolean-style flags).
  virtual bool TakesValue() const { return true; }
  // The same for one of the flag's names (they differ for the verbosity flag).
  virtual bool TakesValueFor(const std::string& /*name*/) const { return TakesValue(); }
};

using FlagPtr = std::shared_ptr<Flag>;

class BoolFlag final : public Flag {
 public:
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Usage;
  std::vector<std::string> EnvVars;
  bool Hidden = false;
  bool DefaultValue = false;
  std::string DefaultText;
  bool Required = false;
  ArgsPredictorFunc ArgsPredictor;
  std::function<Err(Context&, bool)> Validator;
  std::shared_ptr<bool> Destination;

  Status Apply(FlagSet& set) override;
  std::vector<std::string> PredictArgs(Context& ctx, const CompletionRequest& req) const override;
  Err Validate(Context& ctx) const override;
  std::string GetName() const override { return Name; }
  std::vector<std::string> GetAliases() const override { return Aliases; }
  std::string GetUsage() const override { return Usage; }
  std::vector<std::string> GetEnvVars() const override { return EnvVars; }
  bool IsHidden() const override { return Hidden; }
  bool IsRequired() const override { return Required; }
  std::string GetDefaultText() const override { return DefaultText; }
  HelpValue GetValueField() const override;
  bool TakesValue() const override { return false; }
};

// Value holders of the list and map flags.
template <typename T>
class sliceValue : public FlagValue {
 public:
  sliceValue() = default;
  explicit sliceValue(std::vector<T> v) : slice_(std::move(v)) {}
  Status Set(std::string_view text) override;
  std::string Serialized() const;
  const std::vector<T>& Value() const { return slice_; }

 protected:
  virtual Result<T> parse(std::string_view text) const = 0;
  std::vector<T> slice_;
  bool hasBeenSet_ = false;
};

class IntSlice final : public sliceValue<int64_t> {
 public:
  using sliceValue::sliceValue;
  Status SetInt(int64_t v);
  std::string String() const override;  // IntSlice{1, 2}

 protected:
  Result<int64_t> parse(std::string_view text) const override;
};

class Int64Slice final : public sliceValue<int64_t> {
 public:
  using sliceValue::sliceValue;
  std::string String() const override;  // Int64Slice{1, 2}

 protected:
  Result<int64_t> parse(std::string_view text) const override;
};

class Float64Slice final : public sliceValue<double> {
 public:
  using sliceValue::sliceValue;
  std::string String() const override;  // Float64Slice{2, 1.5}

 protected:
  Result<double> parse(std::string_view text) const override;
};

class StringSlice final : public sliceValue<std::string> {
 public:
  using sliceValue::sliceValue;
  std::string String() const override;  // [a b]

 protected:
  Result<std::string> parse(std::string_view text) const override { return std::string(text); }
};

class StringMap final : public FlagValue {
 public:
  StringMap() = default;
  explicit StringMap(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  Status Set(std::string_view text) override;
  // key="value" entries in key order joined by ", "; empty for an empty map.
  std::string String() const override;
  std::string Serialized() const;
  const std::map<std::string, std::string>& Value() const { return m_; }

 private:
  std::map<std::string, std::string> m_;
  bool hasBeenSet_ = false;
};

std::shared_ptr<IntSlice> NewIntSlice(std::vector<int64_t> v = {});
std::shared_ptr<Int64Slice> NewInt64Slice(std::vector<int64_t> v = {});
std::shared_ptr<Float64Slice> NewFloat64Slice(std::vector<double> v = {});
std::shared_ptr<StringSlice> NewStringSlice(std::vector<std::string> v = {});
std::shared_ptr<StringMap> NewStringMap(std::map<std::string, std::string> m = {});

// The list and map flags share one layout.
class listFlagBase : public Flag {
 public:
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Usage;
  std::vector<std::string> EnvVars;
  bool Hidden = false;
  std::string DefaultText;
  bool Required = false;
  ArgsPredictorFunc ArgsPredictor;

  std::vector<std::string> PredictArgs(Context& ctx, const CompletionRequest& req) const override;
  std::string GetName() const override { return Name; }
  std::vector<std::string> GetAliases() const override { return Aliases; }
  std::string GetUsage() const override { return Usage; }
  std::vector<std::string> GetEnvVars() const override { return EnvVars; }
  bool IsHidden() const override { return Hidden; }
  bool IsRequired() const override { return Required; }
  std::string GetDefaultText() const override { return DefaultText; }

  // The default part of the help line ("" for none) and the placeholder used
  // when the usage names none.
  virtual std::string helpDefault() const = 0;
  virtual std::string defaultPlaceholder() const { return "value"; }
};

template <typename H, typename V>
class listFlag : public listFlagBase {
 public:
  std::function<Err(Context&, const V&)> Validator;
  std::shared_ptr<H> Destination;

  Status Apply(FlagSet& set) override {
    if (!Destination) Destination = std::make_shared<H>();
    return set.Var(Destination, Name, Usage);
  }
  Err Validate(Context& ctx) const override;
  std::string helpDefault() const override;
};

using IntSliceFlag = listFlag<IntSlice, std::vector<int64_t>>;
using Int64SliceFlag = listFlag<Int64Slice, std::vector<int64_t>>;
using Float64SliceFlag = listFlag<Float64Slice, std::vector<double>>;
using StringSliceFlag = listFlag<StringSlice, std::vector<std::string>>;

// Per-type members, defined beside the value holders.
#define KVN_LIST_FLAG_MEMBERS(H, V)                 \
  template <>                                       \
  Err listFlag<H, V>::Validate(Context& ctx) const; \
  template <>                                       \
  std::string listFlag<H, V>::helpDefault() const;
KVN_LIST_FLAG_MEMBERS(IntSlice, std::vector<int64_t>)
KVN_LIST_FLAG_MEMBERS(Int64Slice, std::vector<int64_t>)
KVN_LIST_FLAG_MEMBERS(Float64Slice, std::vector<double>)
KVN_LIST_FLAG_MEMBERS(StringSlice, std::vector<std::string>)
#undef KVN_LIST_FLAG_MEMBERS
template <>
Err listFlag<StringMap, std::map<std::string, std::string>>::Validate(Context& ctx) const;
template <>
std::string listFlag<StringMap, std::map<std::string, std::string>>::helpDefault() const;

class StringMapFlag final : public listFlag<StringMap, std::map<std::string, std::string>> {
 public:
  std::string defaultPlaceholder() const override { return "key=value"; }
};

using FlagStringFunc = std::function<std::string(const Flag&)>;
// Replaceable; stringifyFlag by default.
FlagStringFunc& FlagLineRenderer();
std::string stringifyFlag(const Flag& f);
// The general form of the help line (boolean, quiet and application flags).
std::string stringifyGeneralFlag(const Flag& f);

bool hasFlag(const std::vector<FlagPtr>& list, const FlagPtr& f);
std::vector<FlagPtr> visibleFlags(const std::vector<FlagPtr>& list);
bool flagIsRequired(const Flag& f);

}  // namespace korvane::console
