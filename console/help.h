// Copyright korvane authors.
//
// Help texts of the framework (application, command, category, sub-application
// and about), the version line, and the error for an unknown command name with
// suggestions of similar names (edit distance). The texts are written in the
// console markup and aligned in columns by a tab-aligning writer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "console/application.h"
#include "console/errors.h"

namespace korvane::console {

// Which help text to render.
enum class HelpText { kAbout, kApplication, kCategory, kCommand, kSubcommand };

// The data of a help text: the application, the command, or the application
// and a list of categories.
struct HelpData {
  const Application* app = nullptr;
  const Command* command = nullptr;
  std::vector<CommandCategoryPtr> categories;
};

using helpPrinter = std::function<void(io::Writer&, HelpText, const HelpData&)>;
// Replaceable; printHelp by default.
helpPrinter& HelpRenderer();
void printHelp(io::Writer& w, HelpText text, const HelpData& data);
// The text before alignment.
std::string renderHelpText(HelpText text, const HelpData& data);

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
std::vector<std::string> findAlternatives(const std::string& name, const std::vector<CommandPtr>& commands);
// Levenshtein distance in characters.
int levenshtein(std::string_view a, std::string_view b);

}  // namespace korvane::console
