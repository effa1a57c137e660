// Copyright korvane authors.
//
// The global flags every application gets: help and version, the verbosity
// flag (its name takes a number or a severity name; its alias and numbered
// short forms "-v", "-vv", "-vvv" stand for fixed verbosities), the quiet flag
// (all console output discarded, no interaction), the ANSI flags and the
// no-interaction flag. The verbosity and quiet objects are the plain records
// the console start-up builds; VerbosityAsFlag and QuietForApp give them their
// flag behaviour. Their effects are process-wide and last for the rest of the
// process.
#pragma once

#include <memory>
#include <string>

#include "console/flag.h"
#include "console/quiet_flag.h"
#include "console/verbosity_flag.h"

namespace korvane::console {

class Application;
class Context;

// Process-wide built-in flags; an application drops one by emptying it before Setup.
std::shared_ptr<BoolFlag>& BuiltinHelpFlag();
std::shared_ptr<BoolFlag>& BuiltinVersionFlag();
std::shared_ptr<BoolFlag>& BuiltinAnsiFlag();
std::shared_ptr<BoolFlag>& BuiltinNoAnsiFlag();
std::shared_ptr<BoolFlag>& BuiltinNoInteractionFlag();

// The verbosity flag's behaviour.
class verbosityFlagImpl final : public Flag {
 public:
  explicit verbosityFlagImpl(std::shared_ptr<verbosityFlag> data) : data_(std::move(data)) {}

  Status Apply(FlagSet& set) override;
  std::vector<std::string> Names() const override;
  std::vector<std::string> PredictArgs(Context& ctx, const CompletionRequest& req) const override;
  std::string String() const override;
  std::string GetName() const override { return data_->Name; }
  std::vector<std::string> GetAliases() const override { return data_->Aliases; }
  std::string GetUsage() const override { return data_->Usage; }
  std::vector<std::string> GetEnvVars() const override { return data_->EnvVars; }
  bool IsHidden() const override { return data_->Hidden; }
  std::string GetDefaultText() const override { return data_->DefaultText; }
  bool TakesValue() const override { return false; }
  // Its name takes a number or a severity; the alias and short forms stand alone.
  bool TakesValueFor(const std::string& name) const override {
    return !name.empty() && name == data_->Name;
  }
  // The numbered short forms, shortest first.
  std::vector<std::string> ShortForms() const;
  const std::shared_ptr<verbosityFlag>& data() const { return data_; }

 private:
  std::shared_ptr<verbosityFlag> data_;
};

// The same flag object for the same record.
FlagPtr VerbosityAsFlag(const std::shared_ptr<verbosityFlag>& data);

class quietFlagImpl final : public Flag {
 public:
  explicit quietFlagImpl(quietFlag data) : data_(std::move(data)) {}

  Status Apply(FlagSet& set) override;
  std::vector<std::string> PredictArgs(Context& ctx, const CompletionRequest& req) const override;
  // The general help line, not through FlagLineRenderer.
  std::string String() const override;
  std::string GetName() const override { return data_.Name; }
  std::vector<std::string> GetAliases() const override { return data_.Aliases; }
  std::string GetUsage() const override { return data_.Usage; }
  bool IsHidden() const override { return data_.Hidden; }
  bool TakesValue() const override { return false; }

 private:
  quietFlag data_;
};

// A copy of the quiet flag bound to the application (ForApp).
FlagPtr QuietForApp(const quietFlag& q, Application* app);

// The verbosity of the console log handler as a flag value: a number sets the
// verbosity, a severity name (any case) the severity.
class logLevelValue final : public FlagValue {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override;
  int Get() const;
};

class logLevelShortcutValue final : public FlagValue {
 public:
  logLevelShortcutValue(FlagSet* set, std::string target, std::string logLevel)
      : set_(set), target_(std::move(target)), logLevel_(std::move(logLevel)) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return ""; }
  bool IsBoolFlag() const override { return true; }

 private:
  FlagSet* set_;
  std::string target_;
  std::string logLevel_;
};

class quietValue final : public FlagValue {
 public:
  explicit quietValue(Application* app) : app_(app) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return Get() ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  bool Get() const;

 private:
  Application* app_;
};

// Applies the ANSI and no-interaction flags (and NO_COLOR) after parsing.
void configureIO(Application& app, Context& ctx);

}  // namespace korvane::console
