// Copyright korvane authors.
//
// PHPStore: the PHP installations of this machine. Discovery looks in the
// usual places (the system prefixes, phpbrew and phpenv trees in the home
// directory, XAMPP, versioned binaries below /usr, packaged-PHP trees) and
// then along PATH; each installation is read from its php-config script when
// there is one, else from its binary's --version. Installations reached
// through several paths are kept once (the one with the richer server: FPM,
// then CGI, then CLI only), sorted by version, and kept in a JSON cache file
// ("php_versions_2.json") in the store's directory. Discovery never fails as a
// whole: a source that is missing or a binary that does not answer is passed
// over, with a log line when a log function is given.
//
// When the process runs as root, binaries not owned by root or writable by
// group or others are never run: they could be anyone's code. They are
// skipped with a line through the warning function.
//
// Not thread-safe; one task owns a store.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace korvane::phpstore {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const SemVer&) const = default;
  std::string String() const;
};

// Three dot-separated decimal numbers (leading zeros allowed).
Result<SemVer> ParseSemVer(const std::string& text);

struct Version {
  SemVer FullVersion;
  std::string Version;  // "8.0.3"
  std::string Path;     // the installation root, which holds bin/
  std::string PHPPath, FPMPath, CGIPath, PHPConfigPath, PHPizePath, PHPdbgPath;
  bool IsSystem = false;

  std::string ServerPath() const;      // FPM, else CGI, else the command-line binary
  std::string ServerTypeName() const;  // "PHP FPM", "PHP CGI" or "PHP CLI"
  bool IsFPMServer() const { return !FPMPath.empty(); }
  bool IsCGIServer() const { return FPMPath.empty() && !CGIPath.empty(); }
  bool IsCLIServer() const { return FPMPath.empty() && CGIPath.empty(); }
  int serverRank() const { return !FPMPath.empty() ? 2 : !CGIPath.empty() ? 1 : 0; }
};

using LogFunc = std::function<void(const std::string&)>;

// The installation a project directory asks for, and why it was chosen.
struct BestVersion {
  Version version;
  // The ".php-version" file that asked for it, else "default version in
  // $PATH" or "most recent PHP version".
  std::string source;
  // Set when the asked version is not installed: "the current dir requires
  // PHP <asked> (<file>), but this version is not available".
  std::string warning;
};

// Where discovery looks; the defaults are this machine's. Tests point them at
// fixture trees.
struct Sources {
  std::string usr = "/usr";
  std::string usrLocal = "/usr/local";
  std::optional<std::string> home;  // unset: phpbrew and phpenv are not searched
  std::string lampp = "/opt/lampp";
  std::string packaged = "/opt/remi";  // packaged PHP: <dir>/phpNN/root/usr
  std::string path;                    // the PATH list
  // The process's own: $HOME (or the password database), $PATH.
  static Sources System();
};

class PHPStore {
 public:
  // Removes the stale "php_versions.json" from configDir; with reload also the
  // cache, so that discovery runs afresh. Then loads the cache or discovers.
  static PHPStore New(const std::string& configDir, bool reload, LogFunc log,
                      Sources sources = Sources::System(), LogFunc warn = nullptr);

  const std::vector<Version>& Versions() const { return versions_; }
  // The installation found first in PATH, or null.
  const Version* SystemVersion() const;
  // The text of the ".php-version" file in dir or its nearest parent, else in
  // the working directory or its nearest parent, names the version asked for:
  // the most recent installation whose version is that text or begins with it
  // and a dot ("8.1" takes 8.1.x, never 8.10.0). Without an answer, the system
  // version, else the most recent one (with the warning when a version was
  // asked); "no PHP binaries detected" when the store is empty.
  Result<BestVersion> BestVersionForDir(const std::string& dir) const;

 private:
  PHPStore() = default;
  void load();
  void discover();
  void write() const;
  void addFromDir(const std::string& dir, const std::string* pattern, const std::string& label);
  void walk(const std::string& start, const std::string* dirPattern, const std::string* binPattern,
            const std::string& label);
  std::vector<Version> findFromDir(const std::string& dir, const std::string* pattern,
                                   const std::string& label);
  std::optional<Version> fromBinary(const std::string& root, const std::string& name);
  std::optional<Version> fromPhpConfig(const std::string& root, const std::string& file);
  std::optional<std::string> validateVersion(const std::string& normalised,
                                             const std::string& where);
  size_t addVersion(Version v);
  void pathSearch();
  void log(const std::string& text) const;

  std::string configDir_;
  Sources sources_;
  std::vector<Version> versions_;
  std::optional<size_t> pathVersion_;
  std::map<std::string, size_t> seen_;
  LogFunc log_, warn_;
};

// Runs binary with args (no shell), standard input from /dev/null, and returns
// its standard output, with standard error too when mergeStderr, else
// discarded. Fails when it cannot start, is refused (see above), or ends with
// another status than 0. The output is capped at 16 MiB.
Result<std::string> Run(const std::string& binary, const std::vector<std::string>& args,
                        bool mergeStderr);
// Refuses, under root, a binary not owned by root or writable by group or others.
Status CheckTrusted(const std::string& binary);

// "8.0.3" -> "80003": the second and third numbers padded to two digits.
std::string NormaliseVersion(const std::string& dotted);

}  // namespace korvane::phpstore
