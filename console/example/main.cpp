// Copyright korvane authors.
//
// A small application of the command-line framework: "greet" prints a
// greeting, "math:sum" adds integers and fails with exit code 65 on a word
// that is not one. Its flags may also come from DEMO_* environment variables.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "console/application.h"
#include "console/errors.h"
#include "console/startup.h"

namespace {

using namespace korvane;
using namespace korvane::console;

// A single text flag; the framework leaves such types to its applications.
class StringFlag final : public Flag {
 public:
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Usage;
  std::vector<std::string> EnvVars;
  std::string DefaultValue;

  Status Apply(FlagSet& set) override {
    return set.Var(std::make_shared<StringValue>(std::make_shared<std::string>(DefaultValue)), Name,
                   Usage);
  }
  std::string GetName() const override { return Name; }
  std::vector<std::string> GetAliases() const override { return Aliases; }
  std::string GetUsage() const override { return Usage; }
  std::vector<std::string> GetEnvVars() const override { return EnvVars; }
  HelpValue GetValueField() const override {
    HelpValue v;
    v.kind = HelpValue::kText;
    v.text = DefaultValue;
    return v;
  }
};

CommandPtr greetCommand() {
  auto name = std::make_shared<StringFlag>();
  name->Name = "name";
  name->Aliases = {"n"};
  name->Usage = "Who to greet as `NAME`";
  name->EnvVars = {"DEMO_WHO"};
  name->DefaultValue = "world";
  auto shout = std::make_shared<BoolFlag>();
  shout->Name = "shout";
  shout->Usage = "Greet in capitals";
  auto c = std::make_shared<Command>();
  c->Name = "greet";
  c->Aliases = {std::make_shared<Alias>(Alias{"hello", false})};
  c->Usage = "Print a greeting";
  c->Description = "Greets someone by name.";
  c->Flags = {name, shout};
  c->Action = [](Context& ctx) -> Err {
    std::string text = "Hello, " + ctx.String("name") + "!";
    if (ctx.Bool("shout")) text = text::ToUpper(text);
    (void)ctx.App->Writer->Write(text + "\n");
    return nullptr;
  };
  return c;
}

CommandPtr sumCommand() {
  auto numbers = std::make_shared<Arg>();
  numbers->Name = "numbers";
  numbers->Description = "Integers to add";
  numbers->Slice = true;
  auto c = std::make_shared<Command>();
  c->Name = "sum";
  c->Category = "math";
  c->Usage = "Add integers";
  c->Args = {numbers};
  c->Action = [](Context& ctx) -> Err {
    int64_t total = 0;
    for (const auto& w : ctx.Args().Tail()) {
      auto n = text::ParseInt(w, 0, 64);
      if (!n.ok()) return std::make_shared<ExitError>(fmt::format("not an integer: {}", w), 65);
      total += *n;
    }
    (void)ctx.App->Writer->Write(fmt::format("{}\n", total));
    return nullptr;
  };
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Startup();
  Application app;
  app.Name = "demo";
  app.Usage = "Shows the command-line framework";
  app.Version = "1.2.3";
  app.BuildDate = "2026-01-02T03:04:05Z";
  app.FlagEnvPrefix = {"DEMO"};
  app.Commands = {greetCommand(), sumCommand()};
  Err e = app.Run(std::vector<std::string>(argv, argv + argc));
  // A failed global flag check comes back unprinted.
  if (e) {
    HandleError(e);
    return handleExitCode(e);
  }
  return 0;
}
