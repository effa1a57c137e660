// Copyright korvane authors.

#include "console/help.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "console/flags_builtin.h"
#include "console/startup.h"
#include "console/tabwriter.h"

namespace korvane::console {

namespace {

std::string titleLine(const Application& app) {
  std::string s = "<info>" + app.Name + "</>";
  if (!app.Version.empty() && !app.HideVersion) s += " version <comment>" + app.Version + "</>";
  if (!app.Copyright.empty()) s += " " + app.Copyright;
  return s;
}

std::string authorsBlock(const Application& app) {
  std::string s = fmt::format("<comment>Author{}:</>\n", app.Authors.size() > 1 ? "s" : "");
  for (const auto& a : app.Authors) s += "  " + a->String() + "\n";
  return s;
}

std::string joinedNames(const Command& c) { return text::Join(c.Names(), ", "); }

// The application text up to and including the global options.
std::string appHead(const Application& app) {
  std::string s = titleLine(app) + "\n" + app.Usage + "\n\n<comment>Usage</>:\n  ";
  if (!app.UsageText.empty()) {
    s += app.UsageText;
  } else {
    s += app.HelpName;
    if (!app.VisibleFlags().empty()) s += " [global options]";
    if (!app.Commands.empty()) s += " <command> [command options]";
    s += " [arguments...]";
  }
  s += "\n";
  if (!app.Description.empty()) s += "\n" + app.Description + "\n";
  if (!app.Authors.empty()) s += "\n" + authorsBlock(app);
  s += "\n<comment>Global options:</>\n";
  for (const auto& f : app.VisibleFlags()) s += "  " + f->String() + "\n";
  return s;
}

std::string aboutText(const Application& app) {
  std::string s = titleLine(app) + "\n";
  if (!app.Authors.empty()) s += "\n" + authorsBlock(app);
  return s;
}

std::string applicationText(const Application& app) {
  std::string s = appHead(app);
  if (!app.VisibleCommands().empty()) {
    s += "\n<comment>Available commands:</>";
    for (const auto& cat : app.VisibleCategories()) {
      if (!cat->Name().empty()) s += "\n <comment>" + cat->Name() + "</>\t";
      for (const auto& c : cat->VisibleCommands()) s += "\n  <info>" + joinedNames(*c) + "</>\t" + c->Usage;
    }
    s += "\n";
  }
  return s;
}

std::string categoryText(const Application& app, const std::vector<CommandCategoryPtr>& cats) {
  std::string s = appHead(app);
  for (const auto& cat : cats) {
    s += "\n<comment>Available commands for the \"" + cat->Name() + "\" namespace:</>\n";
    for (const auto& c : cat->VisibleCommands()) s += " <info>" + joinedNames(*c) + "</>\t" + c->Usage + "\n";
  }
  return s;
}

std::string commandText(const Command& c) {
  auto flags = c.VisibleFlags();
  std::string s = "<comment>Usage</>:\n  " + c.HelpName + (flags.empty() ? "" : " [options]") + c.Args.Usage() + "\n";
  if (!c.Args.empty()) {
    s += "\n<comment>Arguments:</>\n";
    for (const auto& a : c.Args) s += "  " + a->String() + "\n";
  }
  if (!flags.empty()) {
    s += "\n<comment>Options:</>\n";
    for (const auto& f : flags) s += "  " + f->String() + "\n";
  }
  if (!c.Description.empty()) s += "\n" + c.Description + "\n";
  return s;
}

std::string subcommandText(const Application& app) {
  auto flags = app.VisibleFlags();
  std::string s = "<info>" + app.HelpName + "</> - " + (app.Description.empty() ? app.Usage : app.Description) +
                  "\n\n<comment>Usage:</>\n  " + app.HelpName + " <command>" +
                  (flags.empty() ? "" : " [command options]") + " [arguments...]\n\n<comment>Commands:</>\n";
  for (const auto& cat : app.VisibleCategories()) {
    if (!cat->Name().empty()) s += "   " + cat->Name() + ":\n";
    for (const auto& c : cat->VisibleCommands()) s += "     " + joinedNames(*c) + "\t" + c->Usage + "\n";
    s += "\n";
  }
  if (!flags.empty()) {
    s += "<comment>Options</>:\n";
    for (const auto& f : flags) s += "   " + f->String() + "\n";
  }
  return s;
}

}  // namespace

std::string renderHelpText(HelpText t, const HelpData& d) {
  switch (t) {
    case HelpText::kAbout:
      return d.app ? aboutText(*d.app) : "";
    case HelpText::kApplication:
      return d.app ? applicationText(*d.app) : "";
    case HelpText::kCategory:
      return d.app ? categoryText(*d.app, d.categories) : "";
    case HelpText::kCommand:
      return d.command ? commandText(*d.command) : "";
    case HelpText::kSubcommand:
      return d.app ? subcommandText(*d.app) : "";
  }
  return "";
}

void printHelp(io::Writer& w, HelpText t, const HelpData& d) {
  (void)w.Write(TabAlign(renderHelpText(t, d), TabOptions{1, 8, 2, ' '}));
}

helpPrinter& HelpRenderer() {
  static helpPrinter p = printHelp;
  return p;
}

void printVersion(Context& ctx) {
  const Application& app = *ctx.App;
  if (!app.Writer) return;
  (void)app.Writer->Write(
      fmt::format("{} version <info>{}</info> ({} - {})\n", app.Name, app.Version, app.BuildDate, app.Channel));
}

std::function<void(Context&)>& VersionRenderer() {
  static std::function<void(Context&)> f = printVersion;
  return f;
}

void ShowVersion(Context& ctx) { VersionRenderer()(ctx); }

void ShowAppHelp(Context& ctx) {
  HelpData d;
  d.app = ctx.App;
  if (ctx.App->Writer) HelpRenderer()(*ctx.App->Writer, HelpText::kApplication, d);
}

Err ShowAppHelpAction(Context& ctx) {
  if (ctx.Args().Present()) return ShowCommandHelp(ctx, ctx.Args().first());
  ShowAppHelp(ctx);
  return nullptr;
}

Err ShowCommandHelp(Context& ctx, const std::string& name) {
  const Application& app = *ctx.App;
  HelpData d;
  d.app = &app;
  auto render = [&](HelpText t) {
    if (app.Writer) HelpRenderer()(*app.Writer, t, d);
  };
  if (name.empty()) {
    render(HelpText::kSubcommand);
    return nullptr;
  }
  if (CommandPtr c = app.Command(name)) {
    d.command = c.get();
    render(HelpText::kCommand);
    return nullptr;
  }
  for (const auto& cat : app.VisibleCategories()) {
    if (text::HasPrefix(cat->Name(), name)) d.categories.push_back(cat);
  }
  if (!d.categories.empty()) {
    render(HelpText::kCategory);
    return nullptr;
  }
  if (app.CommandNotFound) return app.CommandNotFound(ctx, name);
  return std::make_shared<CommandNotFoundError>(name, &app);
}

Err ShowSubcommandHelp(Context* ctx) {
  if (!ctx) return nullptr;
  if (ctx->Command) return ShowCommandHelp(*ctx, ctx->Command->FullName());
  return ShowCommandHelp(*ctx, "");
}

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
  if (!f || f->Name.empty()) return false;
  for (const auto& n : f->Names()) {
    if (ctx.Bool(n)) return true;
  }
  return false;
}

bool checkCommandHelp(Context& ctx, const std::string& name) {
  if (!ctx.Bool("h") && !ctx.Bool("help")) return false;
  (void)ShowCommandHelp(ctx, name);
  return true;
}

bool checkSubcommandHelp(Context& ctx) {
  if (!ctx.Bool("h") && !ctx.Bool("help")) return false;
  (void)ShowSubcommandHelp(&ctx);
  return true;
}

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
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[rb.size()];
}

std::vector<std::string> findAlternatives(const std::string& name, const std::vector<CommandPtr>& commands) {
  const int limit = static_cast<int>(name.size() / 3);
  std::vector<std::string> out;
  for (const auto& c : commands) {
    if (!c->Category.empty() && (c->Category == name || levenshtein(name, c->Category) <= limit)) {
      out.push_back(c->FullName());
      continue;
    }
    for (const auto& n : c->Names()) {
      if (text::HasPrefix(n, name) || text::HasSuffix(n, name) || levenshtein(name, n) <= limit) out.push_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvane::console
