// Copyright korvane authors.

#include "console/help.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "console/flags_builtin.h"
#include "console/startup.h"
#include "console/tabwriter.h"

namespace korvane::console {

namespace {

// The pieces shared by several texts.
constexpr const char* kTitle =
    "<info>{{.Name}}</>{{if and .Version (not .HideVersion)}} version "
    "<comment>{{.Version}}</>{{end}}"
    "{{if .Copyright}} {{.Copyright}}{{end}}\n";
// "Author" gets an "s" only when there is more than one author. Each {{.}} prints one author on
// its own line, and the block is empty when there are no authors.
constexpr const char* kAuthors = R"({{if .Authors}}
<comment>Author{{if gt (len .Authors) 1}}s{{end}}:</>
{{range .Authors}}  {{.}}
{{end}}{{end}})";
// The application text up to and including the global options.
constexpr const char* kAppHead =
    R"({{.Usage}}

<comment>Usage</>:
  {{if .UsageText}}{{.UsageText}}{{else}}{{.HelpName}}{{if .VisibleFlags}} [global options]{{end}})"
    R"({{if .Commands}} <command> [command options]{{end}} [arguments...]{{end}}
{{if .Description}}
{{.Description}}
{{end}})";
// The leading newline leaves a blank line between the usage head and the options, and each visible
// flag prints as its String().
constexpr const char* kGlobalOptions = R"(
<comment>Global options:</>
{{range .VisibleFlags}}  {{.}}
{{end}})";

using tmpl::Record;
using tmpl::Value;

// Maps each item through f into a list Value, keeping the order. An empty vector gives an empty
// list, not a null Value.
template <typename T, typename F>
Value listOf(const std::vector<T>& items, F f) {
  Value::List l;
  for (const auto& i : items) l.push_back(f(i));
  return Value(std::move(l));
}

// Each field is a lambda that runs only when a template reads it. The capture holds the shared
// pointer, so the flag stays alive as long as the record does. The String field is what {{.}}
// prints.
Value flagValue(const FlagPtr& f) {
  return Value(std::make_shared<Record>(
      "console.Flag", Record::Fields{{"String", [f] { return Value(f->String()); }},
                                     {"Name", [f] { return Value(f->GetName()); }},
                                     {"Names", [f] { return Value(f->Names()); }},
                                     {"Aliases", [f] { return Value(f->GetAliases()); }},
                                     {"Usage", [f] { return Value(f->GetUsage()); }},
                                     {"EnvVars", [f] { return Value(f->GetEnvVars()); }},
                                     {"DefaultText", [f] { return Value(f->GetDefaultText()); }},
                                     {"Hidden", [f] { return Value(f->IsHidden()); }},
                                     {"Required", [f] { return Value(f->IsRequired()); }}}));
}

Value flagsValue(const std::vector<FlagPtr>& flags) { return listOf(flags, flagValue); }

// The result is a record with a single Usage field and an item source (the third argument), so
// {{range .Args}} walks the arguments and {{.Args.Usage}} reads the usage line. args is a raw
// pointer into the command, so the command must outlive the Value.
Value argsValue(const ArgDefinition* args) {
  auto items = [args] {
    // listOf builds a list Value, and its Items() is unwrapped because the item source returns the
    // bare list.
    return *listOf(*args, [](const std::shared_ptr<Arg>& a) {
              return Value(std::make_shared<Record>(
                  "console.Arg",
                  Record::Fields{{"String", [a] { return Value(a->String()); }},
                                 {"Name", [a] { return Value(a->Name); }},
                                 {"Default", [a] { return Value(a->Default); }},
                                 {"Description", [a] { return Value(a->Description); }},
                                 {"Optional", [a] { return Value(a->Optional); }},
                                 {"Slice", [a] { return Value(a->Slice); }}}));
            }).Items();
  };
  return Value(std::make_shared<Record>(
      "console.ArgDefinition", Record::Fields{{"Usage", [args] { return Value(args->Usage()); }}},
      items));
}

// Declared ahead because commandsValue and commandValue call each other through Subcommands.
Value commandValue(const Command* c);

Value commandsValue(const std::vector<CommandPtr>& commands) {
  return listOf(commands, [](const CommandPtr& c) { return commandValue(c.get()); });
}

// Fields are lazy, so the subcommand tree is built only as deep as a template actually reads.
// "Args" and "Arguments" are two names for the same argument record.
Value commandValue(const Command* c) {
  return Value(std::make_shared<Record>(
      "console.Command",
      Record::Fields{{"Name", [c] { return Value(c->Name); }},
                     {"Aliases",
                      [c] {
                        // Only alias names are exposed, and no alias is filtered out here.
                        return listOf(c->Aliases, [](const std::shared_ptr<Alias>& a) {
                          return Value(a->Name);
                        });
                      }},
                     {"Usage", [c] { return Value(c->Usage); }},
                     {"UsageText", [c] { return Value(c->UsageText); }},
                     {"Description", [c] { return Value(c->Description); }},
                     {"Category", [c] { return Value(c->Category); }},
                     {"HelpName", [c] { return Value(c->HelpName); }},
                     {"HideHelp", [c] { return Value(c->HideHelp); }},
                     {"Hidden", [c] { return Value(c->IsHidden()); }},
                     {"Subcommands", [c] { return commandsValue(c->Subcommands); }},
                     {"Flags", [c] { return flagsValue(c->Flags); }},
                     {"VisibleFlags", [c] { return flagsValue(c->VisibleFlags()); }},
                     {"Args", [c] { return argsValue(&c->Args); }},
                     {"Arguments", [c] { return argsValue(&c->Args); }},
                     {"FullName", [c] { return Value(c->FullName()); }},
                     {"Names", [c] { return Value(c->Names()); }},
                     {"PreferredName", [c] { return Value(c->PreferredName()); }}}));
}

Value categoryValue(const CommandCategoryPtr& cat) {
  return Value(std::make_shared<Record>(
      "console.CommandCategory", Record::Fields{{"Name", [cat] { return Value(cat->Name()); }},
                                                {"VisibleCommands", [cat] {
                                                   return commandsValue(cat->VisibleCommands());
                                                 }}}));
}

Value categoriesValue(const std::vector<CommandCategoryPtr>& cats) {
  return listOf(cats, categoryValue);
}

// Returned as a map rather than a finished record so that helpValue can replace the "Categories"
// entry before building the record.
Record::Fields appFields(const Application* app) {
  return {
      {"Name", [app] { return Value(app->Name); }},
      {"HelpName", [app] { return Value(app->HelpName); }},
      {"Usage", [app] { return Value(app->Usage); }},
      {"UsageText", [app] { return Value(app->UsageText); }},
      {"Version", [app] { return Value(app->Version); }},
      {"Channel", [app] { return Value(app->Channel); }},
      {"Description", [app] { return Value(app->Description); }},
      {"BuildDate", [app] { return Value(app->BuildDate); }},
      {"Copyright", [app] { return Value(app->Copyright); }},
      {"HideHelp", [app] { return Value(app->HideHelp); }},
      {"HideVersion", [app] { return Value(app->HideVersion); }},
      {"HideAbout", [app] { return Value(app->HideAbout); }},
      {"Commands", [app] { return commandsValue(app->Commands); }},
      {"Flags", [app] { return flagsValue(app->Flags); }},
      {"Categories",
       [app] {
         // An application without a category registry gives an empty list, so {{range
         // .Categories}} simply prints nothing.
         return app->Categories ? categoriesValue(app->Categories->Categories())
                                : Value(Value::List{});
       }},
      {"Authors",
       [app] {
         return listOf(app->Authors, [](const std::shared_ptr<Author>& a) {
           return Value(std::make_shared<Record>(
               "console.Author", Record::Fields{{"String", [a] { return Value(a->String()); }},
                                                {"Name", [a] { return Value(a->Name); }},
                                                {"Email", [a] { return Value(a->Email); }}}));
         });
       }},
      {"VisibleCommands", [app] { return commandsValue(app->VisibleCommands()); }},
      {"VisibleCategories", [app] { return categoriesValue(app->VisibleCategories()); }},
      {"VisibleFlags", [app] { return flagsValue(app->VisibleFlags()); }},
  };
}

// join takes exactly a list of texts and a text separator. For example, join .Names ", " over
// ["buy", "purchase"] gives "buy, purchase". A wrong count or a wrong type gives an
// InvalidArgument status that names the type it received.
tmpl::FuncMap helpFuncs() {
  return {{"join", [](const std::vector<Value>& a) -> Result<Value> {
             if (a.size() != 2) {
               return Status(StatusCode::kInvalidArgument,
                             fmt::format("wrong number of args for join: want 2 got {}", a.size()));
             }
             auto items = a[0].Items();
             if (!items || !a[1].Text()) {
               return Status(
                   StatusCode::kInvalidArgument,
                   fmt::format("wrong type for value; expected a list and a text, got {} and {}",
                               a[0].TypeName(), a[1].TypeName()));
             }
             std::vector<std::string> texts;
             for (const Value& v : *items) {
               // Every element must be a text. The first one that is not ends the call with an
               // error, and no partial result is returned.
               if (!v.Text()) {
                 return Status(
                     StatusCode::kInvalidArgument,
                     "wrong type for value; expected a list of texts, got an element of type " +
                         v.TypeName());
               }
               texts.push_back(*v.Text());
             }
             return Value(text::Join(texts, *a[1].Text()));
           }}};
}

}  // namespace

// A static built once on first use and returned by reference. Assigning to it replaces the text
// for the rest of the process.
std::string& AboutText() {
  static std::string t = std::string(kTitle) + kAuthors;
  return t;
}

// The tabs split each line into a name column and a usage column for TabAlign. A category heading
// ends in a tab with no usage after it, so it is padded to the name column's width.
std::string& ApplicationHelpText() {
  static std::string t = std::string(kTitle) + kAppHead + kAuthors + kGlobalOptions +
                         R"({{if .VisibleCommands}}
<comment>Available commands:</>{{range .VisibleCategories}}{{if .Name}}
 <comment>{{.Name}}</>)"
                         "\t"
                         R"({{end}}{{range .VisibleCommands}}
  <info>{{join .Names ", "}}</>)"
                         "\t"
                         R"({{.Usage}}{{end}}{{end}}
{{end}})";
  return t;
}

// Lists only the categories placed in HelpData::categories by ShowCommandHelp, each with its
// visible commands.
std::string& CategoryHelpText() {
  static std::string t = std::string(kTitle) + kAppHead + kAuthors + kGlobalOptions +
                         R"({{range .Categories}}
<comment>Available commands for the "{{.Name}}" namespace:</>
{{range .VisibleCommands}} <info>{{join .Names ", "}}</>)"
                         "\t"
                         R"({{.Usage}}
{{end}}{{end}})";
  return t;
}

std::string& CommandHelpText() {
  static std::string t = R"(<comment>Usage</>:
  {{.HelpName}}{{if .VisibleFlags}} [options]{{end}}{{.Args.Usage}}
{{if .Args}}
<comment>Arguments:</>
{{range .Args}}  {{.}}
{{end}}{{end}}{{if .VisibleFlags}}
<comment>Options:</>
{{range .VisibleFlags}}  {{.}}
{{end}}{{end}}{{if .Description}}
{{.Description}}
{{end}})";
  return t;
}

// Commands with no category get no heading line. Every category block ends with a blank line.
std::string& SubcommandHelpText() {
  static std::string t =
      R"(<info>{{.HelpName}}</> - {{if .Description}}{{.Description}}{{else}}{{.Usage}}{{end}}

<comment>Usage:</>
  {{.HelpName}} <command>{{if .VisibleFlags}} [command options]{{end}} [arguments...]

<comment>Commands:</>
{{range .VisibleCategories}}{{if .Name}}   {{.Name}}:
{{end}}{{range .VisibleCommands}}     {{join .Names ", "}})"
      "\t"
      R"({{.Usage}}
{{end}}
{{end}}{{if .VisibleFlags}}<comment>Options</>:
{{range .VisibleFlags}}   {{.}}
{{end}}{{end}})";
  return t;
}

// A command takes precedence over an application, and with neither the template gets an empty
// Value. The matched categories are copied into the lambda, so the record does not depend on d
// after this returns.
tmpl::Value helpValue(const HelpData& d) {
  if (d.command) return commandValue(d.command);
  if (!d.app) return Value();
  Record::Fields fields = appFields(d.app);
  if (d.categories) {
    auto cats = *d.categories;
    fields["Categories"] = [cats] { return categoriesValue(cats); };
  }
  return Value(std::make_shared<Record>("console.Application", std::move(fields)));
}

// The text is parsed on every call. It is rendered into a string first, so a failing template
// writes nothing at all rather than part of the help. Write errors are ignored.
void printHelp(io::Writer& w, const std::string& text, const HelpData& d) {
  auto t = tmpl::Template::Parse("help", text, helpFuncs());
  if (!t.ok()) Panic(t.status().message());
  std::string out;
  if (Status s = t->Execute(helpValue(d), &out); !s.ok()) {
    // Only a set, non-empty variable turns on the message; an empty value stays silent.
    const char* debug = std::getenv("CLI_TEMPLATE_ERROR_DEBUG");
    if (debug != nullptr && *debug != '\0') {
      (void)StdErrOutput()->Write(
          fmt::format("CLI TEMPLATE ERROR: {}\n", text::Quote(s.message())));
    }
    return;
  }
  (void)w.Write(TabAlign(out, TabOptions{1, 8, 2, ' '}));
}

// A static std::function that starts as printHelp. Assigning to it changes the output of every
// help function below.
helpPrinter& HelpRenderer() {
  static helpPrinter p = printHelp;
  return p;
}

// Writes, for example, "shop version <info>2.0</info> (date - channel)". Nothing is written when
// the application has no Writer.
void printVersion(Context& ctx) {
  const Application& app = *ctx.App;
  if (!app.Writer) return;
  (void)app.Writer->Write(fmt::format("{} version <info>{}</info> ({} - {})\n", app.Name,
                                      app.Version, app.BuildDate, app.Channel));
}

std::function<void(Context&)>& VersionRenderer() {
  static std::function<void(Context&)> f = printVersion;
  return f;
}

void ShowVersion(Context& ctx) { VersionRenderer()(ctx); }

// Only the application is set in the data, and nothing is rendered when it has no Writer.
void ShowAppHelp(Context& ctx) {
  HelpData d;
  d.app = ctx.App;
  if (ctx.App->Writer) HelpRenderer()(*ctx.App->Writer, ApplicationHelpText(), d);
}

Err ShowAppHelpAction(Context& ctx) {
  // When arguments are present, the first one is taken as a command or category name and the rest
  // are ignored.
  if (ctx.Args().Present()) return ShowCommandHelp(ctx, ctx.Args().first());
  ShowAppHelp(ctx);
  return nullptr;
}

Err ShowCommandHelp(Context& ctx, const std::string& name) {
  const Application& app = *ctx.App;
  HelpData d;
  d.app = &app;
  // Captures d by reference, so a command or categories set after this line still reach the
  // template.
  auto render = [&](const std::string& text) {
    if (app.Writer) HelpRenderer()(*app.Writer, text, d);
  };
  if (name.empty()) {
    render(SubcommandHelpText());
    return nullptr;
  }
  if (CommandPtr c = app.Command(name)) {
    d.command = c.get();
    render(CommandHelpText());
    return nullptr;
  }
  std::vector<CommandCategoryPtr> cats;
  for (const auto& cat : app.VisibleCategories()) {
    // A prefix match, so "sto" selects "stock". Every matching visible category is listed.
    if (text::HasPrefix(cat->Name(), name)) cats.push_back(cat);
  }
  if (!cats.empty()) {
    d.categories = std::move(cats);
    render(CategoryHelpText());
    return nullptr;
  }
  if (app.CommandNotFound) return app.CommandNotFound(ctx, name);
  return std::make_shared<CommandNotFoundError>(name, &app);
}

Err ShowSubcommandHelp(Context* ctx) {
  if (!ctx) return nullptr;
  // The command's full name is looked up again in the application. Without a command, the empty
  // name selects the sub-application text.
  if (ctx->Command) return ShowCommandHelp(*ctx, ctx->Command->FullName());
  return ShowCommandHelp(*ctx, "");
}

// True when any name of the built-in help flag is set on the context. It is false when there is no
// built-in help flag.
bool checkHelp(Context& ctx) {
  auto f = BuiltinHelpFlag();
  if (!f) return false;
  for (const auto& n : f->Names()) {
    if (ctx.Bool(n)) return true;
  }
  return false;
}

bool checkVersion(Context& ctx) {
  auto f = BuiltinVersionFlag();
  // A version flag with an empty name counts as switched off.
  if (!f || f->Name.empty()) return false;
  for (const auto& n : f->Names()) {
    if (ctx.Bool(n)) return true;
  }
  return false;
}

bool checkCommandHelp(Context& ctx, const std::string& name) {
  // Tests the literal names "h" and "help", not the names of the built-in flag. The error from
  // showing help is dropped and true is still returned.
  if (!ctx.Bool("h") && !ctx.Bool("help")) return false;
  (void)ShowCommandHelp(ctx, name);
  return true;
}

bool checkSubcommandHelp(Context& ctx) {
  if (!ctx.Bool("h") && !ctx.Bool("help")) return false;
  (void)ShowSubcommandHelp(&ctx);
  return true;
}

// The name is quoted with text::Quote, so sel"l appears as "sel\"l". The heading is singular for
// one suggestion and plural for several.
CommandNotFoundError::CommandNotFoundError(std::string command, const Application* app)
    : text_(fmt::format("Command {} does not exist.", text::Quote(command))) {
  if (!app) return;
  auto alts = findAlternatives(command, app->VisibleCommands());
  if (alts.size() == 1) {
    text_ += "\n\nDid you mean this?\n    " + alts[0];
  } else if (alts.size() > 1) {
    text_ += "\n\nDid you mean one of these?\n    " + text::Join(alts, "\n    ");
  }
}

// Both strings are decoded into code points first, so a multi-byte character counts as one edit.
// Two rows of the dynamic-programming table are kept: prev is row i-1 and cur is row i. For
// example, "kitten" against "sitting" gives 3.
int levenshtein(std::string_view a, std::string_view b) {
  auto runes = [](std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
      size_t len = 1;
      out.push_back(text::DecodeRune(s, i, &len));
      i += len;
    }
    return out;
  };
  const auto ra = runes(a), rb = runes(b);
  std::vector<int> prev(rb.size() + 1), cur(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= rb.size(); ++j) {
      const int sub = prev[j - 1] + (ra[i - 1] == rb[j - 1] ? 0 : 1);
      // The three choices are deletion, insertion, and substitution (free when the characters
      // match).
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // After the swap, prev holds the row just finished. cur is fully overwritten on the next pass,
    // so the answer is read from prev. An empty a leaves the first row, which gives the length of
    // b.
    std::swap(prev, cur);
  }
  return prev[rb.size()];
}

std::vector<std::string> findAlternatives(const std::string& name,
                                          const std::vector<CommandPtr>& commands) {
  // A third of the byte length, rounded down: "bu" allows 0 edits, "stok" allows 1 and "purchas"
  // allows 2. Names of two bytes or fewer match only by prefix, suffix or exact equality.
  const int limit = static_cast<int>(name.size() / 3);
  std::vector<std::string> out;
  for (const auto& c : commands) {
    // A category match adds the command's full name and skips its other names. For example, "stok"
    // is 1 edit from "stock", which gives stock:count and stock:list.
    if (!c->Category.empty() && (c->Category == name || levenshtein(name, c->Category) <= limit)) {
      out.push_back(c->FullName());
      continue;
    }
    for (const auto& n : c->Names()) {
      // The command's name must begin or end with what was typed, so "ell" matches "sell". One
      // command can add several of its names.
      if (text::HasPrefix(n, name) || text::HasSuffix(n, name) || levenshtein(name, n) <= limit)
        out.push_back(n);
    }
  }
  // Sorted so the order of suggestions does not depend on the order of commands. Repeated names
  // are not removed.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvane::console
