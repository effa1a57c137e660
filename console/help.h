// Copyright korvane authors.
//
// Help texts of the framework (application, command, category, sub-application
// and about), the version line, and the error for an unknown command name with
// suggestions of similar names (edit distance). The help texts are templates
// (console/template.h) in the console markup, which an application may
// replace before a run; they are aligned in columns by a tab-aligning writer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "console/application.h"
#include "console/errors.h"
#include "console/template.h"

namespace korvane::console {

// The help texts, each rendered with the data named here.
std::string& AboutText();            // the application
std::string& ApplicationHelpText();  // the application
std::string& CategoryHelpText();     // the application, with .Categories the ones asked for
std::string& CommandHelpText();      // a command
std::string& SubcommandHelpText();   // a sub-application

// The data of a help text: a command, or an application (with the list of
// categories for the category text).
struct HelpData {
  const Application* app = nullptr;
  const Command* command = nullptr;
  std::optional<std::vector<CommandCategoryPtr>> categories;
};
// The data as the templates see it: the fields and methods of an
// application, a command, a category, a flag, an argument or an author by
// their names; flags, arguments and authors print as their String().
tmpl::Value helpValue(const HelpData& data);

// Writer, template text, data.
using helpPrinter = std::function<void(io::Writer&, const std::string&, const HelpData&)>;
// Replaceable; printHelp by default.
helpPrinter& HelpRenderer();
// Renders the text as the template "help", with the function join (a list of
// texts and a separator), aligns it and writes it. A text that does not parse
// is a programming error and panics. One that fails to render writes nothing;
// with CLI_TEMPLATE_ERROR_DEBUG set, "CLI TEMPLATE ERROR: " and the quoted
// error go to StdErrOutput.
void printHelp(io::Writer& w, const std::string& text, const HelpData& data);

// Replaceable; printVersion by default.
std::function<void(Context&)>& VersionRenderer();
void printVersion(Context& ctx);
void ShowVersion(Context& ctx);

void ShowAppHelp(Context& ctx);
Err ShowAppHelpAction(Context& ctx);
Err ShowCommandHelp(Context& ctx, const std::string& name);
Err ShowSubcommandHelp(Context* ctx);
bool checkHelp(Context& ctx);
bool checkVersion(Context& ctx);
bool checkCommandHelp(Context& ctx, const std::string& name);
bool checkSubcommandHelp(Context& ctx);

// The text, suggestions included, is made at once: the error outlives a
// sub-application, which ends with the command that built it.
class CommandNotFoundError final : public ErrorBase {
 public:
  CommandNotFoundError(std::string command, const Application* app);
  // "Command \"x\" does not exist." and the suggestions.
  std::string Error() const override { return text_; }
  std::optional<int> ExitCode() const override { return 3; }
  std::optional<int> GetSeverity() const override { return 6; }
  bool IsSkippedForReporting() const override { return true; }
  std::string TypeName() const override { return "console.CommandNotFoundError"; }

 private:
  std::string text_;
};

// The commands whose names begin or end with the name or lie within a third of
// its length (edit distance), sorted.
std::vector<std::string> findAlternatives(const std::string& name,
                                          const std::vector<CommandPtr>& commands);
// Levenshtein distance in characters.
int levenshtein(std::string_view a, std::string_view b);

}  // namespace korvane::console
