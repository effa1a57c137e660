// Copyright korvane authors.

#include "console/help.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "console/application.h"
#include "console/errors.h"
#include "console/flags_builtin.h"
#include "console/startup.h"
#include "console/tabwriter.h"

namespace korvane::console {
namespace {

// The Action is non-null, so the command runs as a leaf and not as a sub-application.
// SubcommandHelp clears it to get the sub-application text.
CommandPtr command(std::string name, std::string category, std::string usage) {
  auto c = std::make_shared<Command>();
  c->Name = std::move(name);
  c->Category = std::move(category);
  c->Usage = std::move(usage);
  c->Action = [](Context&) -> Err { return nullptr; };
  return c;
}

class Help : public ::testing::Test {
 protected:
  // Stdout and stderr are remapped to string writers and decoration is turned off, so markup tags
  // vanish from the text. ExitFunc records exit codes instead of ending the test process.
  void SetUp() override {
    Startup();
    err_ = std::make_shared<io::StringWriter>();
    RemapOutput(std::make_shared<io::StringWriter>(), err_);
    StdConsole()->SetDecorated(false);
    saved_ = ExitFunc();
    ExitFunc() = [this](int code) { codes_.push_back(code); };
    out_ = std::make_shared<io::StringWriter>();
    // Both streams of the application's writer go to out_, so the help and its errors land in one
    // buffer.
    auto pair = NewBufferedConsoleOutput(out_, out_);
    pair->SetDecorated(false);

    app_.Name = "shop";
    app_.Usage = "Sells things";
    app_.Version = "2.0";
    app_.BuildDate = "2026-01-02T03:04:05Z";
    app_.Writer = pair;
    auto buy = command("buy", "", "Buy a thing");
    // The second alias is marked true, and it is missing from the listing "buy, purchase" below.
    buy->Aliases = {std::make_shared<Alias>(Alias{"purchase", false}),
                    std::make_shared<Alias>(Alias{"b", true})};
    auto now = std::make_shared<BoolFlag>();
    now->Name = "now";
    now->Aliases = {"n"};
    now->Usage = "Do not wait";
    buy->Flags = {now};
    auto item = std::make_shared<Arg>();
    item->Name = "item";
    item->Description = "What to buy";
    auto more = std::make_shared<Arg>();
    more->Name = "more";
    more->Description = "Further things";
    more->Optional = true;
    more->Slice = true;
    buy->Args = {item, more};
    buy->Description = "Buys one or more things.";
    auto secret = command("secret", "", "Hidden");
    // Hidden commands stay out of listings and suggestions. Since "open" is the only command in
    // "vault", that category never appears.
    secret->Hidden = Hide;
    auto vault = command("open", "vault", "Open the vault");
    vault->Hidden = Hide;
    app_.Commands = {command("sell", "", "Sell a thing"),
                     buy,
                     command("list", "stock", "List the stock"),
                     command("count", "stock", "Count the stock"),
                     secret,
                     vault};
    // Setup runs after all commands are in place, before any Run.
    app_.Setup();
  }
  // ExitFunc is process-wide, so it is restored for the tests that follow.
  void TearDown() override { ExitFunc() = saved_; }

  Application app_;
  std::shared_ptr<io::StringWriter> out_, err_;
  std::function<void(int)> saved_;
  std::vector<int> codes_;
};

// The built-in global flags as aligned in the application help. In the sub-application help they
// appear indented one more space.
constexpr const char* kGlobalOptions =
    "Global options:\n"
    "  --help, -h                         Show help\n"
    "  --no-ansi                          Disable ANSI output\n"
    "  --ansi                             Force ANSI output\n"
    "  --no-interaction                   Disable all interactions\n"
    "  --quiet, -q                        Do not output any message\n"
    "  -v|vv|vvv, --verbose, --log-level  Increase the verbosity of messages: 1 for normal output, "
    "2 and 3 for "
    "more verbose outputs and 4 for debug\n"
    "  -V                                 Print the version\n";

// A run with no command shows the application help and returns a null Err. The "self" and "stock"
// headings end in padding because the category line has an empty usage cell.
TEST_F(Help, ApplicationHelp) {
  EXPECT_FALSE(app_.Run({"shop"}));
  EXPECT_EQ(out_->str(),
            std::string("shop version 2.0\n"
                        "Sells things\n"
                        "\n"
                        "Usage:\n"
                        "  shop [global options] <command> [command options] [arguments...]\n"
                        "\n") +
                kGlobalOptions +
                "\n"
                "Available commands:\n"
                "  buy, purchase          Buy a thing\n"
                "  sell                   Sell a thing\n"
                " self                 \n"
                "  self:about             Display legal information\n"
                "  self:help, help, list  Display help for a command or a category of commands\n"
                "  self:version, version  Display the application version\n"
                " stock                \n"
                "  stock:count            Count the stock\n"
                "  stock:list             List the stock\n");
}

// "purchase" is an alias of buy, so the command help shows buy. The arguments read as <item>
// followed by the optional, repeatable [<more>]....
TEST_F(Help, CommandAndCategoryHelp) {
  EXPECT_FALSE(app_.Run({"shop", "help", "purchase"}));
  EXPECT_EQ(out_->str(),
            "Usage:\n"
            "  shop buy [options] [--] <item> [<more>]...\n"
            "\n"
            "Arguments:\n"
            "  item  What to buy (required)\n"
            "  more  Further things\n"
            "\n"
            "Options:\n"
            "  --now, -n  Do not wait\n"
            "\n"
            "Buys one or more things.\n");
  out_->clear();
  // "list" is an alias of self:help, and "sto" is not a command but a prefix of the "stock"
  // category.
  EXPECT_FALSE(app_.Run({"shop", "list", "sto"}));
  EXPECT_EQ(out_->str(),
            std::string("shop version 2.0\n"
                        "Sells things\n"
                        "\n"
                        "Usage:\n"
                        "  shop [global options] <command> [command options] [arguments...]\n"
                        "\n") +
                kGlobalOptions +
                "\n"
                "Available commands for the \"stock\" namespace:\n"
                " stock:count  Count the stock\n"
                " stock:list   List the stock\n");
  // Without flags and arguments only the usage line and the description remain.
  out_->clear();
  auto bare = command("bare", "", "Bare");
  bare->Description = "Nothing else.";
  bare->HelpName = "shop bare";
  app_.Commands.push_back(bare);
  // ShowCommandHelp is called directly, without Run. The command is added after Setup, and its
  // HelpName is set by hand.
  Context ctx(&app_, nullptr, nullptr);
  EXPECT_FALSE(ShowCommandHelp(ctx, "bare"));
  EXPECT_EQ(out_->str(), "Usage:\n  shop bare\n\nNothing else.\n");
}

// Each case follows the limit in findAlternatives: "by" allows no edit and is neither a prefix nor
// a suffix of "buy", while "bu" is a prefix of it. "sel\"l" is 6 bytes, allowing 2 edits, and is 1
// edit from "sell".
TEST_F(Help, Suggestions) {
  struct Case {
    const char* typed;
    std::string text;
  } cases[] = {
      {"by", "Command \"by\" does not exist."},  // two bytes: no typo allowed
      {"bu", "Command \"bu\" does not exist.\n\nDid you mean this?\n    buy"},
      {"ell", "Command \"ell\" does not exist.\n\nDid you mean this?\n    sell"},
      {"purchas", "Command \"purchas\" does not exist.\n\nDid you mean this?\n    purchase"},
      {"stok",
       "Command \"stok\" does not exist.\n\nDid you mean one of these?\n    stock:count\n    "
       "stock:list"},
      {"sel\"l", "Command \"sel\\\"l\" does not exist.\n\nDid you mean this?\n    sell"},
      {"secret", "Command \"secret\" does not exist."},  // hidden commands are never suggested
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandNotFoundError(c.typed, &app_).Error(), c.text);
  }
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3);
  // é takes two bytes but is one character, so the distance is 1.
  EXPECT_EQ(levenshtein("héllo", "hello"), 1);  // characters, not bytes

  // Through a run: the help action names the unknown command, exit code 3.
  Err e = app_.Run({"shop", "ell"});
  ASSERT_TRUE(e);
  EXPECT_EQ(codes_, std::vector<int>{3});
  EXPECT_NE(err_->str().find("Command \"ell\" does not exist."), std::string::npos) << err_->str();
  EXPECT_NE(err_->str().find("    sell"), std::string::npos);
}

// A sub-application's help: its commands by category, and its options.
TEST_F(Help, SubcommandHelp) {
  auto db = command("db", "", "Database tools");
  // With no Action and with subcommands, "db" is run as a sub-application, and running it alone
  // prints its help.
  db->Action = nullptr;
  auto dry = std::make_shared<BoolFlag>();
  dry->Name = "dry-run";
  dry->Usage = "Change nothing";
  db->Flags = {dry};
  db->Subcommands = {command("migrate", "", "Run the migrations"),
                     command("dump", "data", "Dump a table")};
  app_.Commands.push_back(db);
  app_.Commands.back()->HelpName = "shop db";
  EXPECT_FALSE(app_.Run({"shop", "db"}));
  // "migrate" has no category and so gets no heading. The options list the global flags followed
  // by the command's own --dry-run.
  EXPECT_EQ(out_->str(),
            "shop db - Database tools\n"
            "\n"
            "Usage:\n"
            "  shop db <command> [command options] [arguments...]\n"
            "\n"
            "Commands:\n"
            "     migrate  Run the migrations\n"
            "\n"
            "   data:\n"
            "     data:dump  Dump a table\n"
            "\n"
            "   self:\n"
            "     self:about             Display legal information\n"
            "     self:help, help, list  Display help for a command or a category of commands\n"
            "     self:version, version  Display the application version\n"
            "\n"
            "Options:\n"
            "   --help, -h                         Show help\n"
            "   --no-ansi                          Disable ANSI output\n"
            "   --ansi                             Force ANSI output\n"
            "   --no-interaction                   Disable all interactions\n"
            "   --quiet, -q                        Do not output any message\n"
            "   -v|vv|vvv, --verbose, --log-level  Increase the verbosity of messages: 1 for "
            "normal output, 2 and 3 "
            "for more verbose outputs and 4 for debug\n"
            "   -V                                 Print the version\n"
            "   --dry-run                          Change nothing\n");
}

// The help texts are the application's to replace; a text that fails to
// render prints nothing, and says why only when asked to.
class ReplacedHelp : public Help {
 protected:
  // The help texts are process-wide statics, so the copies saved when the fixture was built are
  // put back after each test.
  void TearDown() override {
    CommandHelpText() = command_;
    ApplicationHelpText() = application_;
    unsetenv("CLI_TEMPLATE_ERROR_DEBUG");
    Help::TearDown();
  }
  // These members are initialised when the fixture is constructed, before the test body replaces
  // the texts.
  std::string command_ = CommandHelpText(), application_ = ApplicationHelpText();
};

TEST_F(ReplacedHelp, ReplacementAndRenderFailure) {
  // join with "|" joins each flag's names. The tab-aligned columns give "buy:   Buy a thing".
  CommandHelpText() =
      "{{.FullName}}:\t{{.Usage}}\n{{range .VisibleFlags}}{{join .Names "
      "\"|\"}}\t{{.Usage}}\n{{end}}"
      "{{range .Args}}<{{.Name}}>{{if not .Optional}}!{{end}} {{end}}\n";
  EXPECT_FALSE(app_.Run({"shop", "help", "buy"}));
  EXPECT_EQ(out_->str(), "buy:   Buy a thing\nnow|n  Do not wait\n<item>! <more> \n");

  // A null pointer leaves the variable unset. An empty value is also silent, and only "1" shows
  // the error.
  struct Case {
    const char* debug;  // CLI_TEMPLATE_ERROR_DEBUG, or null
    std::string err;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"1",
       "CLI TEMPLATE ERROR: \"template: help:2:5: executing \\\"help\\\" at <.Nmae>: can't "
       "evaluate field Nmae "
       "in type console.Command\"\n"},
  };
  // The misspelled field parses but fails during execution, so nothing is written to out_.
  CommandHelpText() = "Usage of {{.Name}}:\n  {{.Nmae}}\n";
  for (const auto& c : cases) {
    if (c.debug) setenv("CLI_TEMPLATE_ERROR_DEBUG", c.debug, 1);
    out_->clear();
    err_->clear();
    EXPECT_FALSE(app_.Run({"shop", "help", "buy"}));
    EXPECT_EQ(out_->str(), "") << "a failed text is written in full or not at all";
    EXPECT_EQ(err_->str(), c.err);
  }
}

// A text that does not parse is a programming error: the run fails as a panic.
TEST_F(ReplacedHelp, UnparsableTextPanics) {
  // The unclosed if fails at parse time. printHelp panics, and the run returns a "panic:" error
  // with exit code 1.
  ApplicationHelpText() = "{{.Name}}\n{{if .Usage}}open";
  Err e = app_.Run({"shop"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error(), "panic: template: help:2: unexpected EOF");
  EXPECT_EQ(codes_, std::vector<int>{1});
  EXPECT_EQ(out_->str(), "");
}

TEST(TabAlign, ColumnsBreakAtLinesWithoutTheCell) {
  // A line with no tab ends a column block, so "ee" is aligned on its own and not with "ccc".
  EXPECT_EQ(TabAlign("a\tb\nccc\td\nplain\nee\tf\n", TabOptions{}),
            "a    b\nccc  d\nplain\nee  f\n");
  EXPECT_EQ(TabAlign("x\ty\tz\nxx\t\tzz\n", TabOptions{1, 4, 2, ' '}), "x   y  z\nxx     zz\n");
  // Width is counted in characters, so "é" pads like a one-byte character.
  EXPECT_EQ(TabAlign("é\tb\nab\tc", TabOptions{}), "é   b\nab  c");  // characters, not bytes
}

}  // namespace
}  // namespace korvane::console
