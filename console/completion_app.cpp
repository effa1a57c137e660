// Copyright korvane authors.
//
// The actions of the completion commands: the tree of an application for the
// completion engine, and the shell set-up.

#include "console/application.h"
#include "console/completion.h"
#include "console/errors.h"
#include "console/flags_builtin.h"

namespace korvane::console {
namespace {

CompletionRequest toRequest(const complete::Args& a) {
  return {a.All, a.Completed, a.Last, a.LastCompleted};
}

// One-letter names get a single dash, all others two.
std::string dashed(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

void addFlag(complete::Flags& out, const FlagPtr& f, Context& ctx) {
  // A verbosity flag offers levels 1 to 4 under every short form, alias and name instead of its
  // own predictor. Short forms take "--" when ShortAlias is longer than one character.
  if (auto* v = dynamic_cast<const verbosityFlagImpl*>(f.get())) {
    complete::Predictor levels = [](const complete::Args&) {
      return std::vector<std::string>{"1", "2", "3", "4"};
    };
    const std::string shortDash = v->data()->ShortAlias.size() > 1 ? "--" : "-";
    for (const std::string& s : v->ShortForms()) out[shortDash + s] = levels;
    for (const std::string& a : v->data()->Aliases) {
      if (!a.empty()) out[dashed(a)] = levels;
    }
    if (!v->data()->Name.empty()) out[dashed(v->data()->Name)] = levels;
    return;
  }
  // Predictors keep a pointer to ctx, so ctx must outlive the tree; DefaultAppComplete uses the
  // tree before returning.
  Context* c = &ctx;
  complete::Predictor predict = [f, c](const complete::Args& a) {
    return f->PredictArgs(*c, toRequest(a));
  };
  for (const std::string& n : f->Names()) {
    if (!n.empty()) out[dashed(n)] = predict;
  }
}

complete::Command commandNode(const CommandPtr& cmd, Context& ctx) {
  complete::Command node;
  for (const FlagPtr& f : cmd->Flags) addFlag(node.flags, f, ctx);
  // A command without declared arguments keeps a null ArgsPredictor and offers no positional
  // words.
  if (!cmd->Args.empty()) {
    Context* c = &ctx;
    node.ArgsPredictor = [cmd, c](const complete::Args& a) {
      return cmd->PredictArgs(*c, toRequest(a));
    };
  }
  for (const CommandPtr& sub : cmd->Subcommands) {
    if (sub->IsHidden()) continue;
    complete::Command subNode = commandNode(sub, ctx);
    // The same subtree is copied under each name, so aliases complete identically.
    for (const std::string& n : sub->Names()) node.Sub[n] = subNode;
  }
  return node;
}

}  // namespace

// Hidden commands are omitted, application flags become the root's global flags, and the "zsh"
// flag chooses the output form.
Err DefaultAppComplete(Context& ctx) {
  Application& app = *ctx.App;
  complete::Command root;
  for (const CommandPtr& cmd : app.Commands) {
    if (cmd->IsHidden()) continue;
    complete::Command node = commandNode(cmd, ctx);
    for (const std::string& n : cmd->Names()) root.Sub[n] = node;
  }
  for (const FlagPtr& f : app.Flags) addFlag(root.GlobalFlags, f, ctx);
  return complete::AppComplete(root, ctx.Bool("zsh"), *app.Writer);
}

Err shellSetupAction(Context& ctx) {
  // Completion is registered under the application's HelpName.
  return complete::ShellSetup(ctx.App->HelpName, ctx.Bool("uninstall"), ctx.Bool("silent"));
}

}  // namespace korvane::console
