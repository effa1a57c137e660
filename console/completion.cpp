// Copyright korvane authors.
#include "console/completion.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "console/binary.h"
#include "console/blocks.h"
#include "console/startup.h"

namespace korvane::console::complete {
namespace {

// A null predictor contributes nothing. Candidates are moved out of the returned vector.
void addPredicted(std::vector<std::string>& out, const Predictor& p, const Args& a) {
  if (!p) return;
  for (std::string& s : p(a)) out.push_back(std::move(s));
}

void addFlagNames(std::vector<std::string>& out, const Flags& flags, const Args& a) {
  // Flags are offered only once the word being completed starts with a dash.
  bool lastHyphen = !a.Last.empty() && a.Last[0] == '-';
  for (const auto& [name, p] : flags) {
    // Names without a leading dash are always listed; dashed names need the current word to start
    // with '-'.
    if (!name.empty() && name[0] == '-' && !lastHyphen) continue;
    out.push_back(name);
  }
}

// Produces the request as a subcommand at index i sees it: words up to and including i are dropped
// from All and Completed, while Last and LastCompleted stay. For example, All [run, --timeout, ""]
// with i=0 becomes [--timeout, ""]. An index past the end is clamped to the last element, which
// empties the vector.
Args from(Args a, size_t i) {
  if (i >= a.All.size()) i = a.All.empty() ? 0 : a.All.size() - 1;
  a.All.erase(a.All.begin(), a.All.begin() + static_cast<long>(std::min(i + 1, a.All.size())));
  size_t j = i;
  if (j >= a.Completed.size()) j = a.Completed.empty() ? 0 : a.Completed.size() - 1;
  a.Completed.erase(a.Completed.begin(),
                    a.Completed.begin() + static_cast<long>(std::min(j + 1, a.Completed.size())));
  return a;
}

// The options of one node; only is true when they are a flag's values.
std::vector<std::string> predict(const Command& c, const Args& a, bool* only) {
  std::vector<std::string> options;
  *only = false;
  bool subFound = false;
  // The first completed word naming a subcommand decides the path. Deeper levels are resolved by
  // the recursive call on the shortened request.
  for (size_t i = 0; i < a.Completed.size(); ++i) {
    auto it = c.Sub.find(a.Completed[i]);
    if (it == c.Sub.end()) continue;
    subFound = true;
    options = predict(it->second, from(a, i), only);
    // Flag values from a deeper node are returned alone. Otherwise the subcommand's options are
    // kept and this node's global flags are added.
    if (*only) return options;
    break;
  }
  // A global flag with a predictor as the previous word wins at any depth. "run -v " offers 1 to 4
  // instead of run's candidates.
  if (auto it = c.GlobalFlags.find(a.LastCompleted); it != c.GlobalFlags.end() && it->second) {
    *only = true;
    std::vector<std::string> values;
    addPredicted(values, it->second, a);
    return values;
  }
  addFlagNames(options, c.GlobalFlags, a);
  // Inside a subcommand, this node's own flags, subcommand names and arguments are not offered.
  if (subFound) return options;
  if (auto it = c.flags.find(a.LastCompleted); it != c.flags.end() && it->second) {
    *only = true;
    std::vector<std::string> values;
    addPredicted(values, it->second, a);
    return values;
  }
  // Without a subcommand, candidates are child names, dash-gated flags, then positional
  // predictions.
  for (const auto& [name, sub] : c.Sub) options.push_back(name);
  addFlagNames(options, c.flags, a);
  addPredicted(options, c.ArgsPredictor, a);
  return options;
}

// Tries the explicit option, a non-empty $HOME, then the password entry. If all fail the result is
// "", which check rejects.
std::string homeDir(const InstallOptions& o) {
  if (!o.home.empty()) return o.home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr) return res->pw_dir;
  return "";
}

// The name is written unquoted into the complete line and the markers, so only letters, digits and
// . _ + - are allowed, with no leading dash.
bool validName(std::string_view name) {
  if (name.empty() || name[0] == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Blocks are found by whole-line equality with these markers, one pair per program name.
std::string beginMarker(std::string_view name) {
  return "# >>> " + std::string(name) + " shell completion >>>";
}
std::string endMarker(std::string_view name) {
  return "# <<< " + std::string(name) + " shell completion <<<";
}

// A file that cannot be opened reads as empty, so Install creates a fresh start-up file.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error("could not read " + path);
  return ss.str();
}

// Replaces path's content through a temporary file in the same folder and a
// rename; a symbolic link is followed to its file, which keeps its mode.
Status writeFile(const std::string& path, const std::string& content) {
  std::string target = path;
  struct stat st;
  mode_t mode = 0644;
  // lstat detects a link itself rather than following it; the link's target is then the file
  // replaced.
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      if (realpath(path.c_str(), buf) == nullptr) return Error(path + " is a link to nothing");
      target = buf;
      if (stat(target.c_str(), &st) != 0) return Error("could not read " + target);
    }
    // Directories, devices and the like are refused. An existing file keeps all its mode bits, and
    // a new one gets 0644.
    if (!S_ISREG(st.st_mode)) return Error(target + " is not a regular file");
    mode = st.st_mode & 07777;
  }
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // The temporary file sits in the target's own folder so the later rename stays within one
  // filesystem. mkstemp fills in the XXXXXX.
  std::string tmp = dir + "/." + base + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Error("could not write in " + dir);
  Status s;
  // The mode is set explicitly so the replacement keeps the original file's permissions rather
  // than mkstemp's.
  if (fchmod(fd, mode) != 0) s = Error("could not set the mode of " + tmp);
  if (s.ok()) s = io::WriteAll(fd, content);
  // fsync before rename keeps a crash from leaving a renamed but empty file.
  if (s.ok() && fsync(fd) != 0) s = Error("could not write " + tmp);
  if (close(fd) != 0 && s.ok()) s = Error("could not write " + tmp);
  if (s.ok() && rename(tmp.c_str(), target.c_str()) != 0) s = Error("could not replace " + target);
  // On any failure only the temporary file is removed; the target is left as it was.
  if (!s.ok()) unlink(tmp.c_str());
  return s;
}

bool hasBlock(const std::string& content, std::string_view name) {
  for (const std::string& line : text::Split(content, "\n")) {
    if (line == beginMarker(name)) return true;
  }
  return false;
}

// Drops lines from a begin marker through its end marker. A block with no end marker drops
// everything after the begin marker.
std::string withoutBlock(const std::string& content, std::string_view name) {
  std::vector<std::string> lines = text::Split(content, "\n");
  std::vector<std::string> kept;
  bool inBlock = false;
  for (const std::string& line : lines) {
    if (!inBlock && line == beginMarker(name)) {
      inBlock = true;
      continue;
    }
    if (inBlock) {
      if (line == endMarker(name)) inBlock = false;
      continue;
    }
    kept.push_back(line);
  }
  return text::Join(kept, "\n");
}

struct Target {
  std::string shell;
  std::string path;
};

// Lists .bashrc and .zshrc when present (lstat, so dangling links count). If none exists and this
// is an install, one file is chosen from the shell option or $SHELL's last path part: "zsh" gives
// .zshrc, anything else .bashrc.
std::vector<Target> targets(const std::string& home, const InstallOptions& o, bool forInstall) {
  std::vector<Target> out;
  struct stat st;
  for (const char* sh : {"bash", "zsh"}) {
    std::string p = home + "/." + sh + "rc";
    if (lstat(p.c_str(), &st) == 0) out.push_back({sh, p});
  }
  if (out.empty() && forInstall) {
    std::string shell = o.shell;
    if (shell.empty()) {
      const char* s = std::getenv("SHELL");
      shell = s ? s : "";
    }
    std::string base =
        shell.substr(shell.rfind('/') == std::string::npos ? 0 : shell.rfind('/') + 1);
    std::string sh = base == "zsh" ? "zsh" : "bash";
    out.push_back({sh, home + "/." + sh + "rc"});
  }
  return out;
}

Result<std::string> programPath(const InstallOptions& o) {
  std::string p = o.program;
  if (p.empty()) {
    auto bin = CurrentBinaryPath();
    if (!bin.ok()) return bin.status();
    p = *bin;
  }
  if (p.empty() || p[0] != '/') return Error("the program path is not absolute");
  // The three-character string includes NUL, which a plain literal would end at. Any of these
  // characters would split the one-line registration.
  if (p.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
    return Error("the program path holds a line break");
  return p;
}

Status check(std::string_view name, const std::string& home) {
  if (!validName(name))
    return Error("cannot set up completion for the program name " + text::Quote(name));
  if (home.empty()) return Error("no home directory");
  return Status::OK();
}

}  // namespace

// The first word, the program name, is dropped. A trailing blank adds an empty Last so a new word
// is completed. "prog run --timeout " gives All [run, --timeout, ""], Completed [run, --timeout],
// Last "" and LastCompleted "--timeout".
Args ParseLine(std::string_view line) {
  std::vector<std::string> parts = text::Fields(line);
  if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) parts.push_back("");
  Args a;
  if (!parts.empty()) {
    a.All.assign(parts.begin() + 1, parts.end());
    a.Completed = a.All;
    if (!a.Completed.empty()) a.Completed.pop_back();
    a.Last = parts.back();
  }
  if (!a.Completed.empty()) a.LastCompleted = a.Completed.back();
  return a;
}

std::vector<std::string> Predict(const Command& root, const Args& a) {
  bool only = false;
  std::vector<std::string> matches;
  for (std::string& o : predict(root, a, &only)) {
    // Prefix filter on the current word; an empty Last keeps every candidate.
    if (text::HasPrefix(o, a.Last)) matches.push_back(std::move(o));
  }
  return matches;
}

bool Run(const Command& root, io::Writer& out,
         const std::function<void(const std::string&)>& debug) {
  const char* line = std::getenv("COMP_LINE");
  if (line == nullptr) return false;
  std::string_view l(line);
  if (const char* point = std::getenv("COMP_POINT")) {
    auto p = text::ParseInt(point);
    // The line is cut only when COMP_POINT parses and lies inside it; otherwise the whole line is
    // used.
    if (p.ok() && *p >= 0 && static_cast<size_t>(*p) < l.size())
      l = l.substr(0, static_cast<size_t>(*p));
  }
  if (debug) debug("Completing phrase: " + std::string(l));
  Args a = ParseLine(l);
  std::string buf;
  for (const std::string& m : Predict(root, a)) buf += m + "\n";
  (void)out.Write(buf);
  return true;
}

std::vector<std::string> FixColonCandidates(const std::vector<std::string>& candidates,
                                            std::string_view compLine,
                                            const std::function<void(const std::string&)>& debug) {
  // Only the text after the last '=' of the last word counts. "self:he" gives prefix "self:", so
  // "self:help" becomes "help", matching what bash replaces after splitting at the colon.
  std::vector<std::string> fields = text::Fields(compLine);
  std::string last = fields.empty() ? "" : fields.back();
  if (size_t eq = last.rfind('='); eq != std::string::npos) last = last.substr(eq + 1);
  if (debug) debug("Last arg: " + last);
  size_t colon = last.rfind(':');
  if (colon == std::string::npos) return candidates;
  std::string prefix = last.substr(0, colon + 1);
  std::vector<std::string> fixed;
  for (const std::string& c : candidates)
    fixed.push_back(text::HasPrefix(c, prefix) ? c.substr(prefix.size()) : c);
  if (debug) debug("Matches (fixed): [" + text::Join(fixed, " ") + "]");
  return fixed;
}

Err AppComplete(const Command& root, bool zsh, io::Writer& out) {
  auto debug = [](const std::string& m) { DefaultLogger()->AddDebug(m); };
  io::StringWriter captured;
  // Output is captured rather than written directly so bash's colon fix can be applied first.
  if (!Run(root, captured, debug)) return NewError("Could not run auto-completion");
  std::vector<std::string> candidates = text::Split(captured.str(), "\n");
  // The final newline leaves one empty element, which would otherwise print as a blank candidate.
  if (!candidates.empty() && candidates.back().empty()) candidates.pop_back();
  if (!zsh) {
    // The cut must match Run's so the last word seen here is the one completed.
    std::string line = std::getenv("COMP_LINE") ? std::getenv("COMP_LINE") : "";
    if (const char* point = std::getenv("COMP_POINT")) {
      auto p = text::ParseInt(point);
      if (p.ok() && *p >= 0 && static_cast<size_t>(*p) < line.size())
        line.resize(static_cast<size_t>(*p));
    }
    candidates = FixColonCandidates(candidates, line, debug);
  }
  std::string buf;
  for (const std::string& c : candidates) buf += c + "\n";
  (void)out.Write(buf);
  return nullptr;
}

// 'a'b' becomes 'a'\''b': close the quote, escape the quote, reopen.
std::string ShellQuote(std::string_view s) { return "'" + text::ReplaceAll(s, "'", "'\\''") + "'"; }

std::string BashLine(std::string_view program, std::string_view name) {
  // The inner quote makes the path one word; the outer makes the whole command one argument to
  // complete -C. /opt/p gives ''\''/opt/p'\'' self:autocomplete'.
  return "complete -C " + ShellQuote(ShellQuote(program) + " self:autocomplete") + " " +
         std::string(name);
}

// bash's "complete" in zsh registers through compdef, which only compinit
// defines; a start-up file that already ran compinit keeps its own.
std::string ZshLines(std::string_view program, std::string_view name) {
  // --zsh tells AppComplete to skip the bash colon fix.
  return "(( $+functions[compdef] )) || { autoload -U +X compinit && compinit -i; }\n"
         "autoload -U +X bashcompinit && bashcompinit\ncomplete -C " +
         ShellQuote(ShellQuote(program) + " self:autocomplete --zsh") + " " + std::string(name);
}

// Files already holding the block are skipped, and a missing final newline is added so the marker
// starts its own line. A write failure returns at once, leaving earlier files changed.
Status Install(std::string_view name, const InstallOptions& o) {
  std::string home = homeDir(o);
  KVN_RETURN_IF_ERROR(check(name, home));
  KVN_ASSIGN_OR_RETURN(std::string program, programPath(o));
  int written = 0;
  for (const Target& t : targets(home, o, true)) {
    KVN_ASSIGN_OR_RETURN(std::string content, readFile(t.path));
    if (hasBlock(content, name)) continue;
    if (!content.empty() && content.back() != '\n') content += "\n";
    content += beginMarker(name) + "\n" +
               (t.shell == "zsh" ? ZshLines(program, name) : BashLine(program, name)) + "\n" +
               endMarker(name) + "\n";
    KVN_RETURN_IF_ERROR(writeFile(t.path, content));
    ++written;
  }
  // ShellSetup recognises this wording to treat a repeat install as success.
  if (written == 0) return Error("completion for " + std::string(name) + " is already installed");
  return Status::OK();
}

Status Uninstall(std::string_view name, const InstallOptions& o) {
  std::string home = homeDir(o);
  KVN_RETURN_IF_ERROR(check(name, home));
  int removed = 0;
  for (const Target& t : targets(home, o, false)) {
    KVN_ASSIGN_OR_RETURN(std::string content, readFile(t.path));
    if (!hasBlock(content, name)) continue;
    // Only files holding the block are rewritten; with no files found, the result is "not
    // installed".
    KVN_RETURN_IF_ERROR(writeFile(t.path, withoutBlock(content, name)));
    ++removed;
  }
  if (removed == 0) return Error("completion for " + std::string(name) + " is not installed");
  return Status::OK();
}

Err ShellSetup(std::string_view helpName, bool uninstall, bool silent, const InstallOptions& o) {
  if (IsDevelopmentRun())
    return NewError("Shell auto-completion support is not available in dev mode");
  std::string message;
  if (uninstall) {
    Status s = Uninstall(helpName, o);
    // silent hides every outcome, errors included.
    if (silent) return nullptr;
    if (!s.ok() && s.message().find("not installed") == std::string::npos)
      return WithStack(FromStatus(s));
    message = "Shell auto-completion has been successfully removed";
  } else {
    Status s = Install(helpName, o);
    if (silent) return nullptr;
    // "already installed" and "not installed" fall through to the success message; other install
    // errors skip reporting.
    if (!s.ok() && s.message().find("already installed") == std::string::npos) {
      return SkipErrorReporting(WithStack(FromStatus(s)));
    }
    message =
        "Shell auto-completion has been successfully installed\n     Open a new shell to enjoy it "
        "right now";
  }
  style(StdConsole(), StdInput()).Success({message});
  return nullptr;
}

}  // namespace korvane::console::complete
