// Copyright korvane authors.
//
// The command-line flag parser both programs share, with the forms and error
// texts their users know: "-name", "--name", "-name=value", "-name value" for
// flags that take a value (a boolean takes one only through "="); parsing
// stops at the first argument that is not a flag, and "--" ends the flags;
// "-h" and "-help" are a help request. A value that a flag refuses leaves the
// flag as it was and does not count as set. Each flag has a name, a usage
// text, a default text (the value's text when it was defined) and a value.
// A parser is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "terminal/io.h"

namespace korvane::agentapp {

// A flag's value: set from text, printed as text. Set changes nothing when it fails.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean takes no separate argument on the command line.
  virtual bool IsBoolFlag() const { return false; }
  // Values that are given many times are not re-read after parsing.
  virtual bool IsMulti() const { return false; }
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

// Integers take base prefixes ("0x1f", "0o17", "0b1", a leading 0) and "_".
class IntValue final : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }

 private:
  int64_t* p_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  double* p_;
};

// A time span in nanoseconds, written "15s", "1m30s", "250ms".
class DurationValue final : public Value {
 public:
  explicit DurationValue(int64_t* nanos) : p_(nanos) {}
  Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  int64_t* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return Status::OK();
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

struct Flag {
  std::string Name;
  std::string Usage;
  std::string DefValue;
  std::shared_ptr<Value> Val;
};

class FlagParser {
 public:
  explicit FlagParser(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Defines a flag; the default text is the value's text now. A second
  // definition of a name replaces nothing and is refused.
  Status Var(std::shared_ptr<Value> value, std::string name, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  double* Float(std::string name, double def, std::string usage);
  int64_t* Duration(std::string name, int64_t defNanos, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);

  // Parses the arguments (without the program path). On failure the error is
  // printed on the output, then the usage, and returned.
  Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }

  const Flag* Lookup(std::string_view name) const;
  // Sets a flag from text and marks it set.
  Status Set(std::string_view name, std::string_view value);
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) != 0; }

  // Every flag, or every set flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  void SetOutput(std::shared_ptr<terminal::Writer> out) { output_ = std::move(out); }
  std::shared_ptr<terminal::Writer> Output() const;
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void PrintUsage() const;

  // The text of a help request.
  static const std::string& ErrHelpText();
  // Help was asked for: the parse stopped (told by code, as no other parse failure has it).
  static bool IsErrHelp(const Status& s) { return s.code() == StatusCode::kCanceled; }

 private:
  Status parseOne(bool* done);
  Status failf(std::string message);

  std::string name_;
  std::map<std::string, Flag> formal_;
  std::map<std::string, const Flag*> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::shared_ptr<terminal::Writer> output_;
  std::function<void()> usage_;
  // Storage of the typed helpers' values, alive as long as the parser.
  std::vector<std::shared_ptr<void>> storage_;

  template <typename T>
  T* keep_(T v) {
    auto p = std::make_shared<T>(std::move(v));
    storage_.push_back(p);
    return p.get();
  }
};

}  // namespace korvane::agentapp
