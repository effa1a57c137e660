// Copyright korvane authors.
//
// The command-line flag parser under each level of a framework run: flags are
// registered values set from text and printed as text; "-name" and "--name"
// are the same flag; a value follows "=" or comes as the next argument, except
// for boolean-style values, which take one only through "="; parsing stops at
// the first argument that is not a flag and after "--". Failures are returned,
// never printed. A flag set is used by one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvane::console {

// A value of the flag parser.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean-style value takes no separate argument.
  virtual bool IsBoolFlag() const { return false; }
};

// A plain boolean value.
class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(std::shared_ptr<bool> p) : p_(std::move(p)) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  bool Get() const { return *p_; }

 private:
  std::shared_ptr<bool> p_;
};

// A plain text value.
class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::shared_ptr<std::string> p) : p_(std::move(p)) {}
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return Status::OK();
  }
  std::string String() const override { return *p_; }

 private:
  std::shared_ptr<std::string> p_;
};

struct ParsedFlag {
  std::string Name;
  std::string Usage;
  std::string DefValue;
  std::shared_ptr<FlagValue> Value;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Registers a value; a name registered twice is refused.
  Status Var(std::shared_ptr<FlagValue> value, std::string name, std::string usage);
  // Parses the arguments (without the program name).
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }

  const ParsedFlag* Lookup(std::string_view name) const;
  // Sets a registered flag from text and marks it set.
  Status Set(std::string_view name, std::string_view value);
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) != 0; }
  // Number of flags set.
  int NFlag() const { return static_cast<int>(actual_.size()); }
  // Every set flag, or every flag, in name order.
  void Visit(const std::function<void(const ParsedFlag&)>& fn) const;
  void VisitAll(const std::function<void(const ParsedFlag&)>& fn) const;

  // The text of a help request for an unregistered "-h" or "-help".
  static const std::string& ErrHelpText();

 private:
  Status parseOne(size_t* i, const std::vector<std::string>& args, bool* done);

  std::string name_;
  std::map<std::string, ParsedFlag, std::less<>> formal_;
  std::map<std::string, const ParsedFlag*, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace korvane::console
