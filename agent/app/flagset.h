// Copyright korvane authors.
//
// FlagSet: a program's settings, filled from four sources, each setting only
// what the sources before it left unset: the command line (ParseArgs), the
// environment (ParseEnv: "KORVANE_" and the upper-cased flag name with "-" as
// "_"), the flag configuration file (ReadFromReader: the "[korvane]" section
// of an INI file) and the built-in defaults. WriteTo writes the file back.
// Which flags exist and which source goes first is the programs' business.
//
// A value that a flag refuses in the environment or the file is logged at
// ERROR (flag, source, value), so that a daemon at its default log level
// shows it too; it keeps the flag's earlier value and does not stop the other
// flags: a typo in one setting must not silently zero it or hide the settings
// after it.
//
// Used by the main task during start-up only; not thread-safe.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/flag.h"
#include "base/io.h"
#include "base/status.h"
#include "log/logger.h"

namespace korvane::agentapp {

// One setting of a flag configuration file: its key, its value as written
// (quotes and "${NAME}" kept) and the value a reader takes from it; begin and
// end locate its (last) line in the file's text, from the key to the line's
// end.
struct WrittenSetting {
  std::string key, text, value;
  size_t begin = 0, end = 0;
};

// A flag configuration file as a rewrite keeps it: its whole text (empty for a
// file that is not there), the settings of its "[korvane]" sections, and the
// place just past the last line of its last "[korvane]" section (npos without
// one).
struct WrittenFile {
  std::string content;
  std::vector<WrittenSetting> settings;
  size_t sectionEnd = std::string::npos;
};

// Which step of a rewrite of a flag configuration file failed: each program
// words its own message.
enum class ConfigFileStep { kFolder, kOpen, kWrite };

class FlagSet {
 public:
  explicit FlagSet(std::string programPath);

  FlagParser Fs;
  // Flags given on the command line, with the value text as finally stored.
  std::map<std::string, std::string> ProvidedFlags;

  void AddWriteInclude(const std::string& name) { writeIncludes_.insert(name); }
  void AddShortcut(const std::string& name, const std::string& alias);
  std::vector<std::string> GetShortcuts(const std::string& name) const;
  std::string ExpandShortcut(const std::string& text) const;

  // Reads a flag configuration file. Errors: the reader's, the syntax errors
  // ("While reading a section, got newline. <where>", "While reading a key,
  // got EOF. <where>", "While reading a key, got string. <where>") and
  // "No [korvane] section found", followed by " in <source>" when one is
  // given. label names the source in the log lines; <where> is "line L,
  // column C", followed by " in <source>" likewise. A UTF-8 byte-order mark
  // before the first line is passed over.
  Status ReadFromReader(std::istream& in, std::string_view label);
  Status ReadFromString(std::string_view content, std::string_view label,
                        std::string_view source = {});
  // ReadFromString of the regular file at path, which the syntax errors name.
  Status ReadFromFile(const std::string& path, std::string_view label);
  using ShowFunc = std::function<std::string(const std::string& name, const std::string& value)>;
  using NameFunc = std::function<bool(const std::string& name)>;
  // ConfigHeader, then one commented block per write-included flag in name
  // order. show, when given, replaces a value text before it is written
  // (dumps mask secrets with it); include, when given, chooses the flags
  // instead of the write-included set. The first write that fails ends it
  // and is returned.
  Status WriteTo(io::Writer& out, const ShowFunc& show = nullptr,
                 const NameFunc& include = nullptr) const;
  // Rewrites the flag configuration file at path in place (io::RewrittenFile),
  // creating its missing folders with dirMode and a missing file with
  // fileMode. A new or empty file gets what WriteTo writes. Otherwise every
  // line of kept (the file as read) stays as it was but the line of a
  // write-included flag for which replace(name) holds and whose value changed,
  // which becomes "name=value"; the write-included flags the file lacks are
  // added as WriteTo's blocks at the end of its last "[korvane]" section (or
  // after the header, at the end, without one), with the line ends of the
  // file's first line. A value it would write (or keep on the line of a flag
  // it replaces) that a reader would not read back as it is, is refused
  // before anything is made or written, step kWrite: a line break or a NUL
  // ("the value of <name> holds a line break, which a settings file cannot
  // hold"), blanks before it, double quotes around it or a "${NAME}" form. On
  // failure *failed tells the step.
  Status WriteConfigFile(const std::string& path, const WrittenFile& kept, const NameFunc& replace,
                         unsigned dirMode, unsigned fileMode, ConfigFileStep* failed) const;
  // Fills unset flags from the environment. Returns the first refused value as
  // "Failed to set flag <name> with value <value>"; the walk goes on past it.
  Status ParseEnv();

  // Where the log lines go; the console's default logger when unset.
  void SetLogger(std::shared_ptr<log::Logger> logger) { logger_ = std::move(logger); }
  log::Logger* logger() const;

  // The flags hidden from the usage listing.
  static const std::set<std::string>& HiddenFlags();
  // One line per flag in name order (hidden flags left out), as the usage
  // printer writes them.
  std::string UsageText() const;

 private:
  // The text WriteConfigFile writes, or the refusal of a value it cannot hold.
  Result<std::string> rewrittenConfig(const WrittenFile& kept, const NameFunc& replace) const;

  std::set<std::string> writeIncludes_;
  std::map<std::string, std::string> shortcuts_;                       // alias -> name
  std::map<std::string, std::vector<std::string>> reversedShortcuts_;  // name -> aliases
  std::shared_ptr<log::Logger> logger_;
  // Refused environment values already logged: the environment is read again
  // after the files, and a value it refused is told once.
  std::set<std::string> refusedEnv_;
};

std::unique_ptr<FlagSet> NewFlagSet(std::string programPath);

// A flag configuration file's text and the settings of its "[korvane]"
// section in file order, each key once with its last value; the syntax errors
// of ReadFromReader. Lets a rewrite keep what it does not change as it was.
Result<WrittenFile> ReadSettingsAsWritten(std::string_view content, std::string_view source = {});
// ReadSettingsAsWritten of the file at path. A missing file, or anything that
// is not a regular file (which a rewrite refuses), holds nothing.
Result<WrittenFile> ReadConfigFileAsWritten(const std::string& path);

// A map from text to text that a flag may fill many times ("-x k=v -x k2=v2").
class StringMultiVar final : public Value {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override;
  bool IsMulti() const override { return true; }
  const std::map<std::string, std::string>& Get() const { return m_; }

 private:
  std::map<std::string, std::string> m_;
};

// "~" alone or "~/path" under the user's home directory; any other text, or
// an unknown home directory, stays as it is.
std::string ExpandHome(const std::string& path);

// Parses the command line (without the program path) into the set: the
// parser's error unchanged (after it printed the error and the usage), or
// "Failed to set flag <name> with value <value>" when a "~"-expanded value is
// refused. Records the command-line flags in ProvidedFlags.
Status ParseArgs(FlagSet& fs, const std::vector<std::string>& args);

// Moves the set's own flags, wherever written, before the command name, while
// the command's arguments (and a program run by "run") keep their order
// behind it. A help request (-h, -help, --h, --help) is moved too, right
// before the command name, so that it is seen before the command runs; after
// "--" or inside the program of "run" it belongs to the program. Sorts
// commandNames in place.
std::vector<std::string> FixArgs(const std::vector<std::string>& args,
                                 std::vector<std::string>& commandNames, const FlagSet& fs);

}  // namespace korvane::agentapp
