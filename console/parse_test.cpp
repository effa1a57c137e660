// Copyright korvane authors.

#include "console/parse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "console/application.h"
#include "console/errors.h"
#include "console/startup.h"

namespace korvane::console {
namespace {

// A single text flag, as an application would add one.
class TextFlag final : public Flag {
 public:
  TextFlag(std::string name, std::vector<std::string> aliases, std::vector<std::string> env)
      : name_(std::move(name)), aliases_(std::move(aliases)), env_(std::move(env)) {}
  Status Apply(FlagSet& set) override {
    return set.Var(std::make_shared<StringValue>(std::make_shared<std::string>()), name_, "");
  }
  std::string GetName() const override { return name_; }
  std::vector<std::string> GetAliases() const override { return aliases_; }
  std::vector<std::string> GetEnvVars() const override { return env_; }

 private:
  std::string name_;
  std::vector<std::string> aliases_, env_;
};

std::shared_ptr<BoolFlag> boolFlag(std::string name, std::vector<std::string> aliases) {
  auto f = std::make_shared<BoolFlag>();
  f->Name = std::move(name);
  f->Aliases = std::move(aliases);
  return f;
}

class EnvGuard {
 public:
  explicit EnvGuard(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class Parse : public ::testing::Test {
 protected:
  void SetUp() override {
    Startup();
    global_ = {boolFlag("debug", {"d"}),
               std::make_shared<TextFlag>("config", std::vector<std::string>{"c"},
                                          std::vector<std::string>{})};
    auto tag = std::make_shared<StringSliceFlag>();
    tag->Name = "tag";
    tag->EnvVars = {"KVNT_TAG_A", "KVNT_TAG_B"};
    run_ = std::make_shared<Command>();
    run_->Name = "run";
    run_->Flags = {boolFlag("fast", {"f"}), tag,
                   std::make_shared<TextFlag>("level", std::vector<std::string>{"l"},
                                              std::vector<std::string>{"KVNT_LVL1", "KVNT_LVL2"})};
    exec_ = std::make_shared<Command>();
    exec_->Name = "exec";
    exec_->FlagParsing = FlagParsingMode::kPrefix;
    exec_->Flags = {boolFlag("x", {})};
  }
  std::vector<FlagPtr> global_;
  CommandPtr run_, exec_;
};

using Strings = std::vector<std::string>;

// Reordering at both levels, then the values the parse and the environment give.
TEST_F(Parse, ReorderingAndEnvironment) {
  struct Case {
    const char* name;
    const char* level;  // "app", "run" or "exec"
    Strings args;
    std::map<std::string, std::string> env;
    Strings fixed;
    std::map<std::string, std::string> values;  // flag name -> value text after parsing
    Strings rest;                               // positional arguments after parsing
  } cases[] = {
      {"global flag after the command moves before it",
       "app",
       {"run", "--debug"},
       {},
       {"--debug", "run"},
       {{"debug", "true"}},
       {"run"}},
      {"command flag before the command moves after it",
       "app",
       {"--fast", "run", "a"},
       {},
       {"run", "--fast", "a"},
       {},
       {"run", "--fast", "a"}},
      {"alias keeps its dashes",
       "app",
       {"-d", "--c", "x.ini", "run"},
       {},
       {"-debug", "--config", "x.ini", "run"},
       {{"debug", "true"}, {"config", "x.ini"}},
       {"run"}},
      {"empty value after = takes the next argument",
       "app",
       {"--config=", "x.ini", "run"},
       {},
       {"--config", "x.ini", "run"},
       {{"config", "x.ini"}},
       {"run"}},
      {"a boolean never takes the next argument",
       "app",
       {"--debug", "file", "run"},
       {},
       {"--debug", "run", "file"},
       {{"debug", "true"}},
       {"run", "file"}},
      {"after -- everything is positional",
       "app",
       {"run", "--", "--debug"},
       {},
       {"run", "--", "--debug"},
       {{"debug", "false"}},
       {"run", "--", "--debug"}},
      {"command flags first, then --",
       "run",
       {"a", "--fast", "b"},
       {},
       {"--fast", "--", "a", "b"},
       {{"fast", "true"}},
       {"a", "b"}},
      {"command alias with a value",
       "run",
       {"-f=false", "-l", "v", "a"},
       {},
       {"-fast=false", "-level", "v", "--", "a"},
       {{"fast", "false"}, {"level", "v"}},
       {"a"}},
      {"the first -- is dropped, one stands between",
       "run",
       {"--", "--fast"},
       {},
       {"--", "--fast"},
       {{"fast", "false"}},
       {"--fast"}},
      {"a flag left without value does not take the terminator",
       "run",
       {"a", "--level"},
       {},
       {"--level", "--", "a"},
       {},
       {}},
      {"prefix mode: flags only before the first positional",
       "exec",
       {"-x", "a", "-x"},
       {},
       {"-x", "--", "a", "-x"},
       {{"x", "true"}},
       {"a", "-x"}},
      {"environment fills an unset flag",
       "run",
       {},
       {{"KVNT_LVL2", "two"}},
       {"--"},
       {{"level", "two"}},
       {}},
      {"the first declared variable wins",
       "run",
       {},
       {{"KVNT_LVL1", "one"}, {"KVNT_LVL2", "two"}},
       {"--"},
       {{"level", "one"}},
       {}},
      {"declared variables before prefixed names",
       "run",
       {},
       {{"KVNT_LVL2", "two"}, {"KVNT_LEVEL", "p"}},
       {"--"},
       {{"level", "two"}},
       {}},
      {"a prefixed name alone", "run", {}, {{"KVNT_LEVEL", "p"}}, {"--"}, {{"level", "p"}}, {}},
      {"the command line beats the environment",
       "run",
       {"--level=cli"},
       {{"KVNT_LVL1", "one"}},
       {"--level=cli", "--"},
       {{"level", "cli"}},
       {}},
      {"a list takes every variable, last first",
       "run",
       {},
       {{"KVNT_TAG_A", "a"}, {"KVNT_TAG_B", "b"}, {"KVNT_TAG", "p"}},
       {"--"},
       {{"tag", "[p b a]"}},
       {}},
      {"a tilde becomes the home directory",
       "run",
       {"--level=~/x"},
       {{"HOME", "/home/t"}},
       {"--level=~/x", "--"},
       {{"level", "/home/t/x"}},
       {}},
      {"a tilde before a user name stays",
       "run",
       {"--level=~bob/x"},
       {{"HOME", "/home/t"}},
       {"--level=~bob/x", "--"},
       {{"level", "~bob/x"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env(c.env);
    std::string level = c.level;
    std::shared_ptr<FlagSet> set;
    Err err;
    if (level == "app") {
      EXPECT_EQ(fixArgs(c.args, global_, {run_, exec_}, FlagParsingMode::kPostfix, ""), c.fixed);
      Application app;
      app.Name = "t";
      app.Flags = global_;
      app.Commands = {run_, exec_};
      std::tie(set, err) = parseAppArgs(app, c.args);
    } else {
      Command& cmd = level == "run" ? *run_ : *exec_;
      EXPECT_EQ(fixArgs(c.args, cmd.Flags, {}, cmd.FlagParsing, "--"), c.fixed);
      std::tie(set, err) = parseCommandArgs(cmd, c.args, {"kvnt"});
    }
    if (c.values.empty() && c.rest.empty() &&
        std::string(c.name).find("without value") != std::string::npos) {
      ASSERT_TRUE(err);
      EXPECT_NE(err->Error().find("flag needs an argument: -level"), std::string::npos)
          << err->Error();
      continue;
    }
    ASSERT_FALSE(err) << err->Error();
    for (const auto& [name, want] : c.values) {
      const ParsedFlag* f = set->Lookup(name);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(f->Value->String(), want) << name;
    }
    EXPECT_EQ(set->Args(), c.rest);
  }
}

TEST_F(Parse, RefusedEnvironmentValueStopsTheRun) {
  EnvGuard env(std::map<std::string, std::string>{{"KVNT_FAST", "maybe"}});
  try {
    (void)parseCommandArgs(*run_, {}, {"kvnt"});
    FAIL() << "no throw";
  } catch (...) {
    Err e = WrapPanic(std::current_exception());
    EXPECT_EQ(e->Error(), "panic: Failed to set flag fast with value maybe");
  }
}

TEST(Args, RequiredArgumentsAndUsage) {
  auto arg = [](std::string name, bool optional, bool slice) {
    auto a = std::make_shared<Arg>();
    a->Name = std::move(name);
    a->Optional = optional;
    a->Slice = slice;
    return a;
  };
  Command two;
  two.Args = {arg("a", false, false), arg("b", true, false)};
  Command list;
  list.Args = {arg("a", false, false), arg("rest", false, true)};
  EXPECT_EQ(two.Args.Usage(), " [--] <a> [<b>]");
  EXPECT_EQ(list.Args.Usage(), " [--] <a> (<rest>)...");
  struct Case {
    const Command* cmd;
    Strings values;
    std::string err;  // "" for none
  } cases[] = {
      {&two, {"1", "2", "3"}, "Too many arguments"},           {&two, {"1"}, ""},
      {&two, {}, "Required argument \"a\" is not set"},        {&list, {"1", "2", "3"}, ""},
      {&list, {"1"}, "Required argument \"rest\" is not set"},
  };
  for (const auto& c : cases) {
    auto set = std::make_shared<FlagSet>("t");
    ASSERT_TRUE(set->Parse(c.values).ok());
    Context ctx(nullptr, set, nullptr);
    ctx.Command = std::shared_ptr<Command>(const_cast<Command*>(c.cmd), [](Command*) {});
    Err e = checkRequiredArgs(*c.cmd, ctx);
    EXPECT_EQ(e ? e->Error() : "", c.err);
  }
}

TEST(Args, DefinitionErrorsStopSetup) {
  auto arg = [](std::string name, bool optional, bool slice) {
    auto a = std::make_shared<Arg>();
    a->Name = std::move(name);
    a->Optional = optional;
    a->Slice = slice;
    return a;
  };
  Startup();
  EXPECT_THROW(checkArgsModes({arg("a", false, false), arg("a", false, false)}), DefinitionError);
  EXPECT_THROW(checkArgsModes({arg("a", false, true), arg("b", true, false)}), DefinitionError);
  EXPECT_THROW(checkArgsModes({arg("a", true, false), arg("b", false, false)}), DefinitionError);
  EXPECT_NO_THROW(checkArgsModes({arg("a", false, false), arg("b", true, true)}));
}

}  // namespace
}  // namespace korvane::console
