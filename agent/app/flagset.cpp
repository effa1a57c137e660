// Copyright korvane authors.

#include "agent/app/flagset.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <utility>

#include "agent/app/app.h"
#include "base/file.h"
#include "base/text.h"
#include "console/startup.h"

namespace korvane::agentapp {

namespace {

constexpr std::string_view kSection = "korvane";
// When the content starts with these bytes, they are skipped before the first line is read.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct IniFile {
  bool hasSection = false;
  std::map<std::string, std::string> entries;  // of the korvane section
  // The same settings as written (quotes and "${NAME}" kept), in file order,
  // each where its last line stands; values are filled by the caller.
  std::vector<WrittenSetting> written;
  // Stays npos when there is no korvane section. Otherwise it moves forward with each korvane
  // header and each key line inside one, so a later section of the same name moves it again.
  size_t sectionEnd = std::string::npos;  // past the last line of the last korvane section
};

// '\n' is left out because the parser counts lines itself. '\r' counts as blank, so in a CRLF file
// the line end does not become part of a key.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// What the reader does to the text after "=", which the writer must know to
// refuse a value that would read back as another: the blanks before it go,
// double quotes around it go, and "${NAME}" becomes an environment variable.
bool isValueBlank(char c) { return c == ' ' || c == '\t'; }
// Both ends must be quotes, so "\"x" and a lone "\"" count as unquoted.
bool isQuoted(std::string_view v) { return v.size() >= 2 && v.front() == '"' && v.back() == '"'; }
// The place and length of the first "${NAME}" of v at or after from; npos
// without one.
std::pair<size_t, size_t> nextVariable(std::string_view v, size_t from) {
  // A "${" that is not followed by a valid name and a '}' is skipped, and the search resumes one
  // byte later. For "a${B_1}c", the first match is at 1 with length 6.
  for (size_t i = v.find("${", from); i != std::string_view::npos; i = v.find("${", i + 1)) {
    if (i + 2 >= v.size() || !isNameStart(v[i + 2])) continue;
    size_t j = i + 3;
    while (j < v.size() && isNameChar(v[j])) ++j;
    if (j < v.size() && v[j] == '}') return {i, j + 1 - i};
  }
  return {std::string_view::npos, 0};
}

// "${NAME}" becomes the environment variable's value (empty when unset).
std::string expandEnv(std::string_view v) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const auto [at, size] = nextVariable(v, pos);
    if (at == std::string_view::npos) break;
    out.append(v.substr(pos, at - pos));
    // The name sits between "${" and "}", so size - 3 is its length: 6 - 3 gives "B_1".
    if (const char* e = std::getenv(std::string(v.substr(at + 2, size - 3)).c_str())) out += e;
    pos = at + size;
  }
  // The text after the last match, including any malformed "${", is copied unchanged.
  out.append(v.substr(pos));
  return out;
}

// Why a value written after "name=" would not read back as it is; empty when
// it would. A "${NAME}" form is refused whatever the environment holds now:
// the file is read later, by programs with environments of their own.
std::string_view unwritable(std::string_view value) {
  // The three-byte view makes the NUL one of the searched bytes; a bare literal would end before
  // it.
  const size_t bad = value.find_first_of(std::string_view("\r\n\0", 3));
  if (bad != std::string_view::npos) {
    return value[bad] == '\0' ? "holds a NUL byte, which a settings file cannot hold"
                              : "holds a line break, which a settings file cannot hold";
  }
  // Only leading blanks matter, because the reader skips blanks after '=' but keeps trailing ones.
  if (!value.empty() && isValueBlank(value.front()))
    return "begins with a blank, which a settings file drops";
  if (isQuoted(value)) return "is enclosed in double quotes, which a settings file drops";
  if (nextVariable(value, 0).first != std::string_view::npos)
    return "holds a \"${NAME}\" form, which a settings file replaces with an environment variable";
  return {};
}

class IniParser {
 public:
  IniParser(std::string_view s, std::string_view source) : s_(s), source_(source) {}

  // One pass over the text. Lines outside the korvane section are still checked for syntax, but
  // they are neither kept nor recorded.
  Result<IniFile> Parse() {
    IniFile file;
    std::string section;
    // The byte-order mark some editors write is no part of the first line.
    if (s_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
    while (true) {
      while (pos_ < s_.size() && (isBlank(s_[pos_]) || s_[pos_] == '\n')) advance();
      if (pos_ >= s_.size()) break;
      const char c = s_[pos_];
      // Comments are whole lines only; a ';' or '#' after '=' stays in the value.
      if (c == ';' || c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') advance();
        continue;
      }
      if (c == '[') {
        const std::string where = position();
        advance();
        size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ']' && s_[pos_] != '\n') advance();
        // An unclosed '[' fails, and the error gives the position of the '['.
        if (pos_ >= s_.size() || s_[pos_] == '\n') {
          return Error("While reading a section, got newline. " + where);
        }
        // The name is trimmed, and anything after ']' on the same line is ignored.
        section = std::string(text::TrimSpace(s_.substr(start, pos_ - start)));
        if (section == kSection) file.hasSection = true;
        while (pos_ < s_.size() && s_[pos_] != '\n') advance();  // the rest of the line
        // A header sets the end too, so settings added to an empty section land right after its
        // header.
        if (section == kSection) file.sectionEnd = pastLine();
        continue;
      }
      if (c == '"') return Error("While reading a key, got string. " + position());
      const std::string where = position();
      const size_t begin = pos_;
      std::string key;
      while (pos_ < s_.size() && s_[pos_] != '=' && s_[pos_] != '\n') {
        // Blanks are dropped anywhere in a key, so "my key=1" sets "mykey".
        if (!isBlank(s_[pos_])) key += s_[pos_];
        advance();
      }
      // Every line that is not a comment or a section header needs an '='.
      if (pos_ >= s_.size()) return Error("While reading a key, got EOF. " + where);
      if (s_[pos_] == '\n') return Error("While reading a key, got newline. " + where);
      advance();  // '='
      while (pos_ < s_.size() && isValueBlank(s_[pos_])) advance();
      std::string value;
      while (pos_ < s_.size() && s_[pos_] != '\n') {
        // A '\r' is dropped anywhere in a value, not only at the line end.
        if (s_[pos_] != '\r') value += s_[pos_];
        advance();
      }
      if (section == kSection) {
        // A line's own "\r" stays when the line is replaced.
        const size_t end = pos_ > begin && s_[pos_ - 1] == '\r' ? pos_ - 1 : pos_;
        // A repeated key overwrites its earlier entry in place. The vector keeps the order in
        // which keys were first seen, but the offsets become those of the last line, the line
        // whose value the reader keeps.
        auto same = std::find_if(file.written.begin(), file.written.end(),
                                 [&](const auto& e) { return e.key == key; });
        if (same == file.written.end()) {
          // The third field stays empty here; ReadSettingsAsWritten fills each setting's value
          // from entries.
          file.written.push_back({key, value, "", begin, end});
        } else {
          *same = {key, value, "", begin, end};
        }
        file.sectionEnd = pastLine();
      }
      // The quotes are removed before expansion, so "\"${HOME}\"" still expands.
      if (isQuoted(value)) value = value.substr(1, value.size() - 2);
      // Only the korvane section's keys are kept, and a later duplicate replaces the earlier
      // value.
      if (section == kSection) file.entries[key] = expandEnv(value);
    }
    return file;
  }

 private:
  // Line and column, counted in bytes, are used only for error positions.
  void advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++pos_;
  }
  // Just past the current line's end.
  size_t pastLine() const { return pos_ < s_.size() ? pos_ + 1 : pos_; }
  std::string position() const {
    std::string at = fmt::format("line {}, column {}", line_, col_);
    if (!source_.empty()) at += fmt::format(" in {}", source_);
    return at;
  }

  std::string_view s_;
  std::string_view source_;
  size_t pos_ = 0;
  int line_ = 1, col_ = 1;
};

// The parser's messages follow StderrWriter wherever it points at the time.
class StderrForward final : public io::Writer {
 public:
  // StderrWriter is looked up on every write, so a later SetStderrWriter also redirects the
  // parser's messages.
  Status Write(std::string_view data) override { return StderrWriter()->Write(data); }
};

// Single-letter names print with one dash and others with two: "h" gives "-h", and "config" gives
// "--config".
std::string flagNames(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// One flag's commented block of a written configuration file.
std::string settingBlock(const Flag& f, const std::string& value) {
  // The default shown is the flag's text when it was defined, not its current value.
  return fmt::format(";\n; setting: {}\n; desc   : {}\n; default: {}\n{}={}\n\n", f.Name, f.Usage,
                     f.DefValue, f.Name, value);
}

}  // namespace

FlagSet::FlagSet(std::string programPath) : Fs(std::move(programPath)) {
  Fs.SetOutput(std::make_shared<StderrForward>());
  // The lambda holds this, so the FlagSet must stay at its address for as long as Fs can print
  // usage. NewFlagSet's unique_ptr keeps it there.
  Fs.SetUsage([this] { (void)StderrWriter()->Write(UsageText()); });
}

std::unique_ptr<FlagSet> NewFlagSet(std::string programPath) {
  return std::make_unique<FlagSet>(std::move(programPath));
}

log::Logger* FlagSet::logger() const {
  // Without a logger of its own, the console's default logger is used.
  if (logger_) return logger_.get();
  return console::DefaultLogger().get();
}

void FlagSet::AddShortcut(const std::string& name, const std::string& alias) {
  // An alias points at one name, and a later AddShortcut with the same alias replaces that name.
  // Each name collects its aliases in order for the usage text.
  shortcuts_[alias] = name;
  reversedShortcuts_[name].push_back(alias);
}

std::vector<std::string> FlagSet::GetShortcuts(const std::string& name) const {
  auto it = reversedShortcuts_.find(name);
  return it == reversedShortcuts_.end() ? std::vector<std::string>{} : it->second;
}

std::string FlagSet::ExpandShortcut(const std::string& text) const {
  auto it = shortcuts_.find(text);
  return it == shortcuts_.end() ? text : it->second;
}

// These names are left out of the usage text only; they still parse.
const std::set<std::string>& FlagSet::HiddenFlags() {
  static const std::set<std::string> kHidden = {
      "ca-cert",   "pruner-ratio",      "ratio", "spec", "timeout", "interactive", "new-reference",
      "reference", "apm-upload-timeout"};
  return kHidden;
}

std::string FlagSet::UsageText() const {
  std::string out;
  Fs.VisitAll([&](const Flag& f) {
    if (HiddenFlags().count(f.Name)) return;
    std::string names = flagNames(f.Name);
    for (const auto& alias : GetShortcuts(f.Name)) names += "|" + flagNames(alias);
    // A default text of "false" marks a switch, which is printed without a value. A flag whose
    // default is "true" prints with its quoted default.
    if (f.DefValue == "false") {
      out += fmt::format("  {}: {}\n", names, f.Usage);
    } else {
      out += fmt::format("  {}={}: {}\n", names, text::Quote(f.DefValue), f.Usage);
    }
  });
  return out;
}

Status FlagSet::ReadFromReader(std::istream& in, std::string_view label) {
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a hard read error fails; reaching the end of the stream is expected.
  if (in.bad()) return Status(StatusCode::kIO, "read error");
  return ReadFromString(content, label);
}

Status FlagSet::ReadFromFile(const std::string& path, std::string_view label) {
  KVN_ASSIGN_OR_RETURN(std::string content, io::ReadRegularFile(path));
  return ReadFromString(content, label, path);
}

Status FlagSet::ReadFromString(std::string_view content, std::string_view label,
                               std::string_view source) {
  KVN_ASSIGN_OR_RETURN(IniFile file, IniParser(content, source).Parse());
  // A file that parses but has no [korvane] section is an error, not an empty configuration.
  if (!file.hasSection) {
    std::string message = "No [korvane] section found";
    if (!source.empty()) message += fmt::format(" in {}", source);
    return Error(message);
  }
  // Flags that are already set, such as those from the command line, take precedence over the
  // file.
  std::set<std::string> alreadySet;
  Fs.Visit([&](const Flag& f) { alreadySet.insert(f.Name); });
  log::Logger* lg = logger();
  Fs.VisitAll([&](const Flag& f) {
    if (alreadySet.count(f.Name)) return;
    auto it = file.entries.find(f.Name);
    if (it == file.entries.end()) return;
    if (lg) lg->Debugf("Using {} for '{}' configuration entry.\n", label, f.Name);
    // A refused value is logged and skipped. The read still succeeds, and the flag keeps its
    // previous value.
    if (Status st = Fs.Set(f.Name, it->second); !st.ok() && lg) {
      lg->Errorf("Ignoring the value {} of '{}' from the {}: {}\n", text::Quote(it->second), f.Name,
                 label, st.message());
    }
  });
  return Status::OK();
}

Result<WrittenFile> ReadSettingsAsWritten(std::string_view content, std::string_view source) {
  KVN_ASSIGN_OR_RETURN(IniFile file, IniParser(content, source).Parse());
  WrittenFile out{std::string(content), std::move(file.written), file.sectionEnd};
  // Every written key is also in entries, since both are filled only inside the korvane section,
  // so this lookup adds no new key.
  for (auto& w : out.settings) w.value = file.entries[w.key];
  return out;
}

Result<WrittenFile> ReadConfigFileAsWritten(const std::string& path) {
  auto content = io::ReadRegularFile(path);
  if (!content.ok()) {
    // A missing file, or a status coded invalid argument, gives an empty WrittenFile, which
    // rewrittenConfig treats as a file to write from scratch.
    if (content.status().IsNotFound() || content.status().code() == StatusCode::kInvalidArgument) {
      return WrittenFile{};
    }
    return content.status();
  }
  return ReadSettingsAsWritten(*content, path);
}

Status FlagSet::WriteTo(io::Writer& out, const ShowFunc& show, const NameFunc& include) const {
  Status written = out.Write(ConfigHeader());
  Fs.VisitAll([&](const Flag& f) {
    // When an include function is given, it alone decides; otherwise writeIncludes_ does. After
    // the first failed write, every later flag is skipped and that failure is returned.
    if (!written.ok() || (include ? !include(f.Name) : !writeIncludes_.count(f.Name))) return;
    std::string value = f.Val->String();
    // show changes only the printed text; the flag keeps its value.
    if (show) value = show(f.Name, value);
    written = out.Write(settingBlock(f, value));
  });
  return written;
}

Result<std::string> FlagSet::rewrittenConfig(const WrittenFile& kept,
                                             const NameFunc& replace) const {
  Status refused;
  // A value ends at its line's end (one that holds a line break or a NUL
  // would write lines, or a key, of its own), and must read back as it is.
  auto writable = [&](const Flag& f, const std::string& value) {
    // Only the first refusal is kept, and from then on writable answers false for every flag.
    if (const std::string_view why = unwritable(value); !why.empty() && refused.ok())
      refused = Error(fmt::format("the value of {} {}", f.Name, why));
    return refused.ok();
  };
  // With nothing kept, the whole file is written anew, but only after every included value passes
  // the check.
  if (kept.content.empty()) {
    Fs.VisitAll([&](const Flag& f) {
      if (writeIncludes_.count(f.Name)) writable(f, f.Val->String());
    });
    KVN_RETURN_IF_ERROR(refused);
    io::StringWriter text;
    (void)WriteTo(text);  // in memory: never fails
    return text.str();
  }
  struct Edit {
    size_t begin, end;
    std::string text;
  };
  std::vector<Edit> edits;
  std::string added;
  Fs.VisitAll([&](const Flag& f) {
    if (!writeIncludes_.count(f.Name)) return;
    const std::string value = f.Val->String();
    auto old = std::find_if(kept.settings.begin(), kept.settings.end(),
                            [&](const WrittenSetting& w) { return w.key == f.Name; });
    // A setting missing from the file is appended. A setting already present is changed only when
    // replace says so; otherwise its line is left as written.
    if (old == kept.settings.end()) {
      if (writable(f, value)) added += settingBlock(f, value);
    } else if (replace && replace(f.Name)) {
      // A line that holds the text already may read back as another value.
      if (writable(f, value) && old->text != value)
        edits.push_back({old->begin, old->end, f.Name + "=" + value});
    }
  });
  KVN_RETURN_IF_ERROR(refused);
  const std::string& in = kept.content;
  if (!added.empty()) {
    // At the end of the settings' section, or in a section of their own.
    const size_t at = kept.sectionEnd == std::string::npos ? in.size() : kept.sectionEnd;
    if (kept.sectionEnd == std::string::npos) added = ConfigHeader() + added;
    // Makes the block start on its own line when the file has no final line break.
    if (at > 0 && in[at - 1] != '\n') added = "\n" + added;
    // With the file's own line ends, as its first line has them.
    const size_t firstEnd = in.find('\n');
    // Line ends follow the first line: if it ends in "\r\n", every added "\n" becomes "\r\n".
    if (firstEnd != std::string::npos && firstEnd > 0 && in[firstEnd - 1] == '\r')
      added = text::ReplaceAll(added, "\n", "\r\n");
    edits.push_back({at, at, std::move(added)});
  }
  // Replaced ranges never overlap, and the insertion point lies at or past the end of every
  // in-section line, so sorting by start is enough for one forward splice.
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  size_t pos = 0;
  // For "a=1\nb=2\n" with the edit {0, 3, "a=5"}, the loop copies nothing, writes "a=5" and moves
  // to 3; the tail then gives "a=5\nb=2\n".
  for (const Edit& e : edits) {
    out.append(in, pos, e.begin - pos);
    out += e.text;
    pos = e.end;
  }
  out.append(in, pos);
  return out;
}

Status FlagSet::WriteConfigFile(const std::string& path, const WrittenFile& kept,
                                const NameFunc& replace, unsigned dirMode, unsigned fileMode,
                                ConfigFileStep* failed) const {
  ConfigFileStep unused;
  // failed is optional. The step names the stage that returned, with kWrite used both for building
  // the text and for writing it.
  ConfigFileStep& step = failed ? *failed : unused;
  step = ConfigFileStep::kWrite;
  KVN_ASSIGN_OR_RETURN(const std::string text, rewrittenConfig(kept, replace));
  step = ConfigFileStep::kFolder;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no folder part, so no folder is made.
  if (!dir.empty()) KVN_RETURN_IF_ERROR(io::MakeDirs(dir, dirMode));
  step = ConfigFileStep::kOpen;
  KVN_ASSIGN_OR_RETURN(io::RewrittenFile file, io::RewrittenFile::Open(path, fileMode));
  step = ConfigFileStep::kWrite;
  return file.Write(text);
}

Status FlagSet::ParseEnv() {
  std::set<std::string> alreadySet;
  Fs.Visit([&](const Flag& f) { alreadySet.insert(f.Name); });
  log::Logger* lg = logger();
  Status first;
  Fs.VisitAll([&](const Flag& f) {
    if (alreadySet.count(f.Name)) return;
    // For example, "ca-cert" is read from KORVANE_CA_CERT.
    const std::string var = "KORVANE_" + text::ToUpper(text::ReplaceAll(f.Name, "-", "_"));
    const char* v = std::getenv(var.c_str());
    // An empty variable counts as unset.
    if (!v || !*v) return;
    if (lg) lg->Debugf("Using {} from ENV for '{}' configuration entry.\n", var, f.Name);
    if (Status st = Fs.Set(f.Name, v); !st.ok()) {
      // refusedEnv_ keeps each refused name and value, so a repeated call logs the same refusal
      // only once but still returns the error.
      if (lg && refusedEnv_.insert(var + "=" + v).second) {
        lg->Errorf("Ignoring the value {} of '{}' from the environment ({}): {}\n", text::Quote(v),
                   f.Name, var, st.message());
      }
      // Only the first failure is returned, and the later flags are still tried.
      if (first.ok()) first = Error(fmt::format("Failed to set flag {} with value {}", f.Name, v));
    }
  });
  return first;
}

Status StringMultiVar::Set(std::string_view text) {
  auto eq = text.find('=');
  // The text is split at the first '=', so "a=b=c" maps a to "b=c"; a repeated key replaces its
  // value.
  if (eq == std::string_view::npos) return Error("please use key=value format");
  m_[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  return Status::OK();
}

std::string StringMultiVar::String() const {
  std::string out;
  // Pairs come in key order, separated by one space, with the trailing space trimmed.
  for (const auto& [k, v] : m_) out += fmt::format("{}={} ", k, v);
  return std::string(text::TrimSpace(out));
}

std::string ExpandHome(const std::string& path) {
  // Only "~" and "~/..." are expanded; "~user/x" is returned unchanged.
  if (path != "~" && !text::HasPrefix(path, "~/")) return path;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    // With neither HOME nor a password entry, the path stays as it was.
    return path;
  }
  // For example, "~/x" with home "/h" becomes "/h/x".
  return home + path.substr(1);
}

Status ParseArgs(FlagSet& fs, const std::vector<std::string>& args) {
  // A parse failure returns at once, and the parser has already printed it.
  KVN_RETURN_IF_ERROR(fs.Fs.Parse(args));
  std::vector<const Flag*> given;
  fs.Fs.Visit([&](const Flag& f) { given.push_back(&f); });
  for (const Flag* f : given) {
    // Values that are given many times are skipped, as Value::IsMulti marks them.
    if (f->Val->IsMulti()) continue;
    // Each single-valued flag that was given is set again with its text home-expanded, so a value
    // of "~/x" ends up holding the full path.
    const std::string value = ExpandHome(f->Val->String());
    if (Status st = fs.Fs.Set(f->Name, value); !st.ok()) {
      return Error(fmt::format("Failed to set flag {} with value {}", f->Name, value));
    }
    // ProvidedFlags records the text after expansion.
    fs.ProvidedFlags[f->Name] = f->Val->String();
  }
  return Status::OK();
}

// Reorders the arguments as flags, then help requests, then the command, then the rest, so the
// parser, which stops at the first non-flag, also sees flags written after the command.
std::vector<std::string> FixArgs(const std::vector<std::string>& args,
                                 std::vector<std::string>& commandNames, const FlagSet& fs) {
  // Sorted in place for binary_search, so the caller's vector changes its order.
  std::sort(commandNames.begin(), commandNames.end());
  std::vector<std::string> flags, help, rest;
  std::string command;
  bool found = false, passThrough = false;
  const Flag* pending = nullptr;
  bool pendingHasValue = false;
  for (const std::string& arg : args) {
    if (passThrough) {
      rest.push_back(arg);
      continue;
    }
    // "--" itself is dropped, and everything after it goes to rest unchanged.
    if (arg == "--") {
      passThrough = true;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      const size_t eq = arg.find('=');
      const std::string head = arg.substr(0, eq);
      const size_t b = head.find_first_not_of('-');
      const size_t e = head.find_last_not_of('-');
      // All leading and trailing dashes are removed: "---name" and "--name-" both give "name".
      const std::string trimmed = b == std::string::npos ? "" : head.substr(b, e - b + 1);
      const std::string name = fs.ExpandShortcut(trimmed);
      if (const Flag* f = fs.Fs.Lookup(name)) {
        // The argument is rewritten with the flag's full name, keeping its one or two dashes and
        // any "=value".
        std::string rewritten = (arg.size() > 1 && arg[1] == '-' ? "--" : "-") + name;
        if (eq != std::string::npos) rewritten += arg.substr(eq);
        flags.push_back(std::move(rewritten));
        pending = f;
        pendingHasValue = eq != std::string::npos;
        continue;
      }
      if (head == "-h" || head == "--h" || head == "-help" || head == "--help") {
        // After a flag still waiting for its value, "-h" is that value, so "-o -h" keeps both
        // among the flags.
        if (pending && !pendingHasValue && !pending->Val->IsBoolFlag()) {
          flags.push_back(arg);  // the value of the flag before it, as the parser reads it
        } else {
          help.push_back(arg);
        }
        pending = nullptr;
        continue;
      }
    }
    // Only the first argument that names a command is taken; later ones are ordinary arguments.
    if (!found && std::binary_search(commandNames.begin(), commandNames.end(), arg)) {
      command = arg;
      found = true;
      pending = nullptr;
      continue;
    }
    if (arg.empty() || arg[0] != '-') {
      if (pending && !pendingHasValue) {
        (pending->Val->IsBoolFlag() ? rest : flags).push_back(arg);
        pending = nullptr;
        continue;
      }
      // After "run", the first plain argument starts pass-through, so everything after it keeps
      // its order, dashes included.
      if (found && command == "run") passThrough = true;
      rest.push_back(arg);
      continue;
    }
    // Dashed arguments that name no flag and no help request go to rest unchanged.
    rest.push_back(arg);
  }
  std::vector<std::string> out = std::move(flags);
  out.insert(out.end(), help.begin(), help.end());
  if (found) out.push_back(command);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace korvane::agentapp
