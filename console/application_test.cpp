// Copyright korvane authors.

#include "console/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "console/errors.h"
#include "console/flags_builtin.h"
#include "console/help.h"
#include "console/startup.h"
#include "log/record.h"
#include "testing/report_receiver.h"

#if defined(__SANITIZE_ADDRESS__)
// Frames live on after their function returns, so a pointer into one that
// has ended is caught when it is read.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace korvane::console {
namespace {

using korvane::testing::ReportReceiver;

using Strings = std::vector<std::string>;

class App : public ::testing::Test {
 protected:
  void SetUp() override {
    Startup();
    err_ = std::make_shared<io::StringWriter>();
    RemapOutput(std::make_shared<io::StringWriter>(), err_);
    StdConsole()->SetDecorated(false);
    ASSERT_TRUE(SetLogLevel(1).ok());
    saved_ = ExitFunc();
    ExitFunc() = [this](int code) { codes_.push_back(code); };
    out_ = std::make_shared<io::StringWriter>();
  }
  void TearDown() override {
    ExitFunc() = saved_;
    (void)SetLogLevel(1);
  }
  // An application writing undecorated into out_.
  std::unique_ptr<Application> newApp(std::vector<CommandPtr> commands) {
    auto app = std::make_unique<Application>();
    app->Name = "t";
    app->Version = "1.0";
    auto pair = NewBufferedConsoleOutput(out_, out_);
    pair->SetDecorated(false);
    app->Writer = pair;
    app->Commands = std::move(commands);
    return app;
  }
  static CommandPtr command(std::string name, ActionFunc action) {
    auto c = std::make_shared<Command>();
    c->Name = std::move(name);
    c->Action = std::move(action);
    return c;
  }

  std::shared_ptr<io::StringWriter> out_, err_;
  std::function<void(int)> saved_;
  std::vector<int> codes_;
};

// The built-in commands are shared: a run appends the help flag to them, and a
// later application in the same process must still set up.
TEST_F(App, SecondApplicationSetsUpCleanly) {
  auto first = newApp({});
  EXPECT_FALSE(first->Run({"t", "version"}));
  EXPECT_FALSE(first->Run({"t", "self:about"}));
  auto second = newApp({});
  EXPECT_NO_THROW(second->Setup());
  out_->clear();
  EXPECT_FALSE(second->Run({"t", "version"}));
  EXPECT_EQ(out_->str().substr(0, 16), "t version 1.0 (2");
  // A real clash still stops the setup.
  auto clash = std::make_shared<BoolFlag>();
  clash->Name = "quiet";
  auto c = command("c", nullptr);
  c->Flags = {clash};
  auto third = newApp({c});
  EXPECT_THROW(third->Setup(), DefinitionError);
}

TEST_F(App, AboutQuietRunAndRedefinedFlags) {
  auto app = newApp({});
  app->Copyright = "(c) Shop";
  app->Authors = {std::make_shared<Author>(Author{"Ann", "ann@example.org"}),
                  std::make_shared<Author>(Author{"Bo", ""})};
  app->Licenses = [] {
    return std::vector<License>{{"fmt", "MIT", "9.1"}, {"nlohmann-json", "MIT", "3.11"}};
  };
  EXPECT_FALSE(app->Run({"t", "self:about"}));
  EXPECT_EQ(out_->str(),
            "t version 1.0 (c) Shop\n"
            "\n"
            "Authors:\n"
            "  Ann <ann@example.org>\n"
            "  Bo\n"
            "\n"
            "t has been made possible thanks to following Open-Source software:\n"
            " fmt            MIT\n"
            " nlohmann-json  MIT\n");

  // RunQuiet collects both outputs of one command and puts the console back.
  auto console = StdConsole();
  auto noisy = command("noisy", [](Context&) -> Err {
    (void)StdConsole()->Write("to out\n");
    (void)StdErrOutput()->Write("to err\n");
    return nullptr;
  });
  auto quietApp = newApp({noisy});
  quietApp->Setup();
  auto set = std::make_shared<FlagSet>("t");
  ASSERT_TRUE(set->Parse({"noisy"}).ok());
  Context ctx(quietApp.get(), set, nullptr);
  auto [text, err] = noisy->RunQuiet(ctx);
  EXPECT_FALSE(err);
  EXPECT_EQ(text, "to out\nto err\n");
  EXPECT_EQ(StdConsole(), console);

  // Two flags of one level with a common name stop the run.
  auto a = std::make_shared<BoolFlag>();
  a->Name = "dry";
  auto b = std::make_shared<BoolFlag>();
  b->Name = "dry-run";
  b->Aliases = {"dry"};
  auto dup = newApp({});
  dup->Flags = {a, b};
  EXPECT_THROW(dup->Run({"t"}), DefinitionError);
  EXPECT_NE(err_->str().find("t flag redefined: dry"), std::string::npos) << err_->str();
}

TEST_F(App, RunSequence) {
  // An After failure is joined to the action's error; the code is the action's.
  auto app = newApp(
      {command("fail", [](Context&) -> Err { return std::make_shared<ExitError>("act", 4); })});
  app->Commands[0]->After = [](Context&) -> Err { return NewError("after"); };
  Err e = app->Run({"t", "fail"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error(), "act\nafter");
  ASSERT_FALSE(codes_.empty());
  EXPECT_EQ(codes_.back(), 4);
  EXPECT_EQ(handleExitCode(e), 4);

  // A failing Before prints its error and the help, and skips the command.
  codes_.clear();
  out_->clear();
  bool ran = false;
  auto before = newApp({command("go", [&](Context&) -> Err {
    ran = true;
    return nullptr;
  })});
  before->Before = [](Context&) -> Err { return std::make_shared<ExitError>("not ready", 7); };
  e = before->Run({"t", "go"});
  EXPECT_FALSE(ran);
  EXPECT_EQ(codes_, std::vector<int>{7});
  EXPECT_EQ(out_->str().substr(0, 11), "not ready\n\n");
  EXPECT_NE(out_->str().find("Available commands:"), std::string::npos);

  // An unknown subcommand runs the command's own action.
  std::string seen;
  auto parent = command("db", [&](Context& ctx) -> Err {
    seen = "parent " + ctx.Args().first();
    return nullptr;
  });
  parent->Subcommands = {command("migrate", [&](Context&) -> Err {
    seen = "migrate";
    return nullptr;
  })};
  auto sub = newApp({parent});
  EXPECT_FALSE(sub->Run({"t", "db", "migrate"}));
  EXPECT_EQ(seen, "migrate");
  EXPECT_FALSE(sub->Run({"t", "db", "other"}));
  EXPECT_EQ(seen, "parent other");
}

// The sub-application of a command lives only while the command runs; its
// "command not found" error is printed again, and read, after it is gone.
TEST_F(App, UnknownSubcommandErrorOutlivesTheSubApplication) {
  auto tree = command("tree", nullptr);
  tree->Subcommands = {command("grow", [](Context&) -> Err { return nullptr; }),
                       command("prune", [](Context&) -> Err { return nullptr; })};
  auto app = newApp({tree});
  Err e = app->Run({"t", "tree", "prun"});
  ASSERT_TRUE(e);
  const std::string want = "Command \"prun\" does not exist.\n\nDid you mean this?\n    prune";
  EXPECT_EQ(e->Error(), want);
  EXPECT_EQ(codes_, (std::vector<int>{3, 3}));
  EXPECT_EQ(handleExitCode(e), 3);
  const std::string printed = err_->str();
  const size_t first = printed.find("Command \"prun\" does not exist.");
  ASSERT_NE(first, std::string::npos) << printed;
  EXPECT_NE(printed.find("    prune", printed.find("Command \"prun\" does not exist.", first + 1)),
            std::string::npos)
      << printed;
}

TEST_F(App, Verbosity) {
  struct Case {
    Strings args;
    int verbosity;           // after the run; 0: not checked
    log::Severity severity;  // of the console handler
    std::string err;         // part of the error text; "" for none
  } cases[] = {
      {{"-v"}, 2, log::Severity::kWarning, ""},
      {{"-vv"}, 3, log::Severity::kInfo, ""},
      {{"--verbose"}, 3, log::Severity::kInfo, ""},
      {{"-vvv"}, 4, log::Severity::kDebug, ""},
      {{"--log-level=Debug"}, 4, log::Severity::kDebug, ""},
      {{"--log-level", "5"}, 5, log::Severity::kTrace, ""},
      {{"-v=4"}, 4, log::Severity::kDebug, ""},
      {{"--log-level=6"}, 1, log::Severity::kError, "is not in the range [1,5]"},
      {{"--log-level=loud"},
       1,
       log::Severity::kError,
       "invalid value \"loud\" for flag -log-level"},
      {{"-vvvv"}, 1, log::Severity::kError, "flag provided but not defined: -vvvv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ASSERT_TRUE(SetLogLevel(1).ok());
    auto app = newApp({command("noop", [](Context&) -> Err { return nullptr; })});
    Strings args = {"t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("noop");
    Err e = app->Run(args);
    EXPECT_EQ(GetLogLevel(), c.verbosity);
    EXPECT_EQ(LogHandler()->GetSeverity(), c.severity);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << e->Error();
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e->Error().find(c.err), std::string::npos) << e->Error();
    }
  }
}

TEST_F(App, QuietAndOutputControl) {
  auto app = newApp({command("say", [](Context& ctx) -> Err {
    (void)ctx.App->Writer->Write("said\n");
    (void)StdErrOutput()->Write("noise\n");
    return nullptr;
  })});
  StdInput()->SetInteractive(true);
  EXPECT_FALSE(app->Run({"t", "say", "-q"}));
  EXPECT_EQ(out_->str(), "");
  EXPECT_EQ(err_->str(), "");
  EXPECT_FALSE(StdInput()->IsInteractive());
  EXPECT_EQ(app->Writer, StdConsole());

  // NO_COLOR (even empty) switches decoration off; --ansi overrides it.
  setenv("NO_COLOR", "", 1);
  StartupConsole()->SetDecorated(true);
  EXPECT_FALSE(newApp({command("x", nullptr)})->Run({"t", "x"}));
  EXPECT_FALSE(StartupConsole()->GetFormatter()->Decorated);
  EXPECT_FALSE(newApp({command("x", nullptr)})->Run({"t", "--ansi", "x"}));
  EXPECT_TRUE(StartupConsole()->GetFormatter()->Decorated);
  EXPECT_FALSE(newApp({command("x", nullptr)})->Run({"t", "x", "--no-ansi"}));
  EXPECT_FALSE(StartupConsole()->GetFormatter()->Decorated);
  unsetenv("NO_COLOR");

  StdInput()->SetInteractive(true);
  EXPECT_FALSE(newApp({command("x", nullptr)})->Run({"t", "--no-interaction", "x"}));
  EXPECT_FALSE(StdInput()->IsInteractive());
}

// A reported error still ends the run with its own exit code.
TEST_F(App, ReportedErrorKeepsItsExitCode) {
  ReportReceiver receiver;
  auto app = newApp({command(
      "deploy", [](Context&) -> Err { return std::make_shared<ExitError>("config broken", 78); })});
  app->SentryOptions.DSN = receiver.DSN();
  Err e = app->Run({"t", "deploy"});
  ASSERT_TRUE(e);
  ASSERT_FALSE(codes_.empty());
  EXPECT_EQ(codes_.back(), 78);
  EXPECT_EQ(handleExitCode(e), 78);
  EXPECT_GE(receiver.Reports().size(), 1u);
  EXPECT_NE(err_->str().find("config broken"), std::string::npos) << err_->str();
  EXPECT_NE(err_->str().find("Error reported as #"), std::string::npos) << err_->str();

  // Usage errors are not sent.
  const size_t sent = receiver.Reports().size();
  codes_.clear();
  e = app->Run({"t", "deploy", "--bogus"});
  ASSERT_TRUE(e);
  EXPECT_EQ(codes_.back(), 1);
  EXPECT_EQ(receiver.Reports().size(), sent);
}

}  // namespace
}  // namespace korvane::console
