// Copyright korvane authors.
#include "phpstore/phpstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/io.h"
#include "base/text.h"

// Passed to posix_spawn so that children inherit this process's environment.
extern char** environ;

namespace korvane::phpstore {
namespace {

// Rebuilt by discovery whenever it is missing or unparsable. New deletes the older file name every
// time.
constexpr char kCacheName[] = "php_versions_2.json";
constexpr char kStaleCacheName[] = "php_versions.json";
// 16 << 20 is 16777216 bytes, the most child output that Run keeps.
constexpr size_t kMaxOutput = 16 << 20;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// realpath follows every link and fails for a missing path. An empty path gives nullopt without
// calling it.
std::optional<std::string> resolve(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Lexically normalised without touching the disk, with trailing slashes dropped except for "/".
// For example, "a/./b/" becomes "a/b", and "" becomes ".".
std::string clean(const std::string& path) {
  if (path.empty()) return ".";
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  return clean(dir + "/" + name);
}

std::string baseName(const std::string& path) {
  return std::filesystem::path(clean(path)).filename().string();
}
std::string dirName(const std::string& path) {
  return std::filesystem::path(clean(path)).parent_path().string();
}

// name with its first "php" replaced by with.
std::string replaceFirstPhp(const std::string& name, const std::string& with) {
  std::string out = name;
  if (auto at = out.find("php"); at != std::string::npos) out.replace(at, 3, with);
  return out;
}

std::string replaceFirst(std::string text, const std::string& what, const std::string& with) {
  if (auto at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// Strips a pair of double quotes only when they are at both ends. Single quotes stay.
std::string unquote(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// Sorted so that discovery visits entries in a fixed order. An unreadable directory yields an
// empty list.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Used only for the log line, where a null pattern reads "<nil>".
std::string patternText(const std::string* p) { return p ? *p : "<nil>"; }

}  // namespace

std::string SemVer::String() const { return fmt::format("{}.{}.{}", major, minor, patch); }

// Needs exactly three dot-separated parts of 1 to 9 decimal digits each. Nine digits stay below
// the int limit for atoi. Signs, spaces and "8.1" are rejected with kInvalidArgument.
Result<SemVer> ParseSemVer(const std::string& text) {
  auto parts = text::Split(text, ".");
  if (parts.size() != 3)
    return Status(StatusCode::kInvalidArgument, fmt::format("invalid version {}", text));
  int n[3];
  for (size_t i = 0; i < 3; ++i) {
    const std::string& p = parts[i];
    if (p.empty() || p.size() > 9 ||
        !std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return Status(StatusCode::kInvalidArgument, fmt::format("invalid version {}", text));
    }
    n[i] = std::atoi(p.c_str());
  }
  return SemVer{n[0], n[1], n[2]};
}

// Pads minor and patch to two digits while leaving major as it is. "7.4.3" becomes "70403" and
// "8.10.12" becomes "81012", but "10.0.0" becomes "100000", which validateVersion rejects by
// length. Any text without three parts is returned unchanged.
std::string NormaliseVersion(const std::string& dotted) {
  auto parts = text::Split(dotted, ".");
  if (parts.size() != 3) return dotted;
  auto pad = [](const std::string& s) { return s.size() == 1 ? "0" + s : s; };
  return parts[0] + pad(parts[1]) + pad(parts[2]);
}

// Picks the FPM binary first, then CGI, then the CLI binary. ServerTypeName below uses the same
// order.
std::string Version::ServerPath() const {
  if (!FPMPath.empty()) return FPMPath;
  if (!CGIPath.empty()) return CGIPath;
  return PHPPath;
}

std::string Version::ServerTypeName() const {
  if (!FPMPath.empty()) return "PHP FPM";
  if (!CGIPath.empty()) return "PHP CGI";
  return "PHP CLI";
}

// HOME wins, and the passwd entry of the real uid is the fallback. home stays unset if both are
// empty, and path stays empty if PATH is unset.
Sources Sources::System() {
  Sources s;
  if (const char* h = std::getenv("HOME"); h && *h) {
    s.home = h;
  } else if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    s.home = pw->pw_dir;
  }
  if (const char* p = std::getenv("PATH")) s.path = p;
  return s;
}

// Checks run only when the effective uid is root. The file, after stat follows any link, must be
// owned by root and carry no group or other write bit. Otherwise every binary passes.
Status CheckTrusted(const std::string& binary) {
  if (::geteuid() != 0) return Status::OK();
  struct stat st;
  if (::stat(binary.c_str(), &st) != 0)
    return Status(StatusCode::kNotFound, fmt::format("{}: {}", binary, std::strerror(errno)));
  if (st.st_uid != 0)
    return Status(StatusCode::kPermissionDenied, fmt::format("{} is not owned by root", binary));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return Status(StatusCode::kPermissionDenied,
                  fmt::format("{} is writable by group or others", binary));
  }
  return Status::OK();
}

Result<std::string> Run(const std::string& binary, const std::vector<std::string>& args,
                        bool mergeStderr) {
  KVN_RETURN_IF_ERROR(CheckTrusted(binary));
  int out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 onto fd 1 and fd 2 gives the
  // child inheritable copies.
  if (::pipe2(out, O_CLOEXEC) != 0)
    return Status(StatusCode::kUnknown, fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin is /dev/null, so a binary that reads input sees EOF at once instead of blocking.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (mergeStderr) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with an empty signal mask and default dispositions for every signal, whatever
  // this process blocks or ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH lookup, so binary must be a usable path.
  const int rc = ::posix_spawn(&pid, binary.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Status(StatusCode::kUnavailable,
                  fmt::format("fork/exec {}: {}", binary, std::strerror(rc)));
  }
  std::string output;
  char buf[8192];
  bool tooLong = false;
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read that would take the total past kMaxOutput kills the child and stops reading. The
    // output collected so far is then dropped.
    if (output.size() + static_cast<size_t>(n) > kMaxOutput) {
      tooLong = true;
      ::kill(pid, SIGKILL);
      break;
    }
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Always reaps the child, including after the SIGKILL above, retrying when interrupted.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked before the signal status because the SIGKILL sent above would otherwise be reported as
  // a plain signal death.
  if (tooLong)
    return Status(StatusCode::kOutOfRange,
                  fmt::format("{}: output longer than {} bytes", binary, kMaxOutput));
  if (WIFSIGNALED(status))
    return Status(StatusCode::kUnavailable, fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  if (WEXITSTATUS(status) != 0)
    return Status(StatusCode::kUnavailable, fmt::format("exit status {}", WEXITSTATUS(status)));
  return output;
}

// reload deletes the current cache, so load has nothing to read and rediscovers. Unlink failures,
// such as a missing file, are ignored.
PHPStore PHPStore::New(const std::string& configDir, bool reload, LogFunc log, Sources sources,
                       LogFunc warn) {
  PHPStore s;
  s.configDir_ = configDir;
  s.sources_ = std::move(sources);
  s.log_ = std::move(log);
  s.warn_ = std::move(warn);
  (void)::unlink(join(configDir, kStaleCacheName).c_str());
  if (reload) (void)::unlink(join(configDir, kCacheName).c_str());
  s.load();
  return s;
}

// Returns the first entry flagged IsSystem, or null if none is.
const Version* PHPStore::SystemVersion() const {
  for (const auto& v : versions_) {
    if (v.IsSystem) return &v;
  }
  return nullptr;
}

namespace {

// The trimmed text of the nearest ".php-version" from dir upwards, with its path.
std::optional<std::pair<std::string, std::string>> askedVersion(std::string dir) {
  // Walks from dir up to "/". An empty or all-whitespace file does not count, and the search
  // continues in the parent. "/" is checked before the loop stops, so the walk always ends.
  for (;;) {
    const std::string file = join(dir, ".php-version");
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    if (in && text << in.rdbuf()) {
      std::string asked(text::TrimSpace(text.str()));
      if (!asked.empty()) return std::make_pair(asked, file);
    }
    if (dir == "/" || dir.empty() || dir == ".") return std::nullopt;
    dir = dirName(dir);
  }
}

// A relative dir is made absolute against the current directory. If that cannot be read, the path
// is only cleaned.
std::string absolute(const std::string& dir) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return clean(dir);
  return clean(dir.empty() || dir.front() != '/' ? cwd + "/" + dir : dir);
}

}  // namespace

// If dir and its parents have no .php-version, the current directory's chain is tried next.
Result<BestVersion> PHPStore::BestVersionForDir(const std::string& dir) const {
  auto asked = askedVersion(absolute(dir));
  if (!asked) asked = askedVersion(absolute("."));
  BestVersion best;
  if (asked) {
    const std::string& want = asked->first;
    // versions_ is in ascending order, so scanning from the back takes the newest match. "7.4"
    // matches "7.4.33" through the "." prefix but not "7.40.1".
    for (auto v = versions_.rbegin(); v != versions_.rend(); ++v) {
      if (v->Version == want || text::HasPrefix(v->Version, want + ".")) {
        best.version = *v;
        best.source = asked->second;
        return best;
      }
    }
    // An asked version that is missing produces a warning rather than an error, and the system
    // version, or else the newest, is chosen.
    best.warning =
        fmt::format("the current dir requires PHP {} ({}), but this version is not available", want,
                    asked->second);
  }
  if (const Version* system = SystemVersion()) {
    best.version = *system;
    best.source = "default version in $PATH";
  } else if (!versions_.empty()) {
    best.version = versions_.back();
    best.source = "most recent PHP version";
  } else {
    // An error comes only when no version was found at all.
    return Status(StatusCode::kNotFound, "no PHP binaries detected");
  }
  return best;
}

void PHPStore::log(const std::string& text) const {
  if (log_) log_(text);
}

void PHPStore::load() {
  std::ifstream in(join(configDir_, kCacheName), std::ios::binary);
  if (in) {
    // Parsing without exceptions marks bad JSON as discarded, so a corrupt cache falls through to
    // discovery. Any valid array, even an empty one, is used as the list.
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_discarded() && doc.is_array()) {
      auto str = [](const nlohmann::json& o, const char* key) {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      for (const auto& e : doc) {
        // Non-object entries, and entries whose version fails ParseSemVer, are skipped. Missing or
        // non-string path fields read as "".
        if (!e.is_object()) continue;
        Version v;
        v.Version = str(e, "version");
        auto parsed = ParseSemVer(v.Version);
        if (!parsed.ok()) continue;
        v.FullVersion = *parsed;
        v.Path = str(e, "path");
        v.PHPPath = str(e, "php_path");
        v.FPMPath = str(e, "fpm_path");
        v.CGIPath = str(e, "cgi_path");
        v.PHPConfigPath = str(e, "php_config_path");
        v.PHPizePath = str(e, "phpize_path");
        v.PHPdbgPath = str(e, "phpdbg_path");
        auto sys = e.find("is_system");
        v.IsSystem = sys != e.end() && sys->is_boolean() && sys->get<bool>();
        versions_.push_back(std::move(v));
      }
      // The sort is stable, so entries with equal FullVersion keep their cache order.
      std::stable_sort(versions_.begin(), versions_.end(), [](const Version& a, const Version& b) {
        return a.FullVersion < b.FullVersion;
      });
      return;
    }
  }
  discover();
  // The same ascending order as the cache branch, so BestVersionForDir can rely on it after either
  // path.
  std::stable_sort(versions_.begin(), versions_.end(), [](const Version& a, const Version& b) {
    return a.FullVersion < b.FullVersion;
  });
  write();
}

void PHPStore::write() const {
  // ordered_json keeps the keys in the order written here, indented by 4.
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& v : versions_) {
    nlohmann::ordered_json o;
    o["version"] = v.Version;
    o["path"] = v.Path;
    o["php_path"] = v.PHPPath;
    o["fpm_path"] = v.FPMPath;
    o["cgi_path"] = v.CGIPath;
    o["php_config_path"] = v.PHPConfigPath;
    o["phpize_path"] = v.PHPizePath;
    o["phpdbg_path"] = v.PHPdbgPath;
    o["is_system"] = v.IsSystem;
    doc.push_back(std::move(o));
  }
  const std::string text = doc.dump(4);
  const std::string path = join(configDir_, kCacheName);
  // If the file cannot be opened, nothing is written and no error is raised.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)::fchmod(fd, 0644);
  const bool written = io::WriteAll(fd, text).ok();
  // A cache that cannot be written whole is left unwritten.
  if (::close(fd) != 0 || !written) (void)::unlink(path.c_str());
}

void PHPStore::discover() {
  // Directory names such as "php-7.4.3", optionally ending in RC, BETA or -dev.
  static const std::string kPhpbrew = R"(^php\-[\d\.]+(?:RC|BETA|\-dev)?$)";
  static const std::string kPhpenv = R"(^[\d\.]+(?:RC|BETA|snapshot)?$)";
  // Binary names such as "php7.4". The anchors make PartialMatch require the whole name.
  static const std::string kVersioned = R"(^php(?:[\d\.]+)$)";
  // Its single slash lets walk go two levels deep, so "php74/root/usr" is reached.
  static const std::string kPackaged = R"(^php(?:\d+)/root/usr$)";

  // The order matters. addVersion keeps the first entry for a path unless a later one ranks higher
  // as a server. The PATH search runs last, so it mostly flags binaries that were already found.
  addFromDir(sources_.usr, nullptr, "*nix");
  addFromDir(sources_.usrLocal, nullptr, "*nix");
  if (sources_.home) {
    walk(join(join(*sources_.home, ".phpbrew"), "php"), &kPhpbrew, nullptr, "phpbrew");
    walk(join(join(*sources_.home, ".phpenv"), "versions"), &kPhpenv, nullptr, "phpenv");
  }
  addFromDir(sources_.lampp, nullptr, "XAMPP");
  walk(sources_.usr, nullptr, &kVersioned, "Versioned binaries");
  walk(sources_.packaged, &kPackaged, nullptr, "Packaged PHP");
  pathSearch();
}

void PHPStore::walk(const std::string& start, const std::string* dirPattern,
                    const std::string* binPattern, const std::string& label) {
  // Any relative path with more slashes than this is skipped. With no directory pattern the limit
  // is 1.
  const size_t limit =
      dirPattern ? static_cast<size_t>(std::count(dirPattern->begin(), dirPattern->end(), '/')) + 1
                 : 1;
  std::optional<RE2> re;
  if (dirPattern) re.emplace(*dirPattern);
  std::function<void(const std::string&, const std::string&)> down = [&](const std::string& dir,
                                                                         const std::string& rel) {
    for (const auto& name : sortedEntries(dir)) {
      const std::string full = dir + "/" + name;
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        continue;  // links are not followed
      const std::string relPath = rel.empty() ? name : rel + "/" + name;
      if (static_cast<size_t>(std::count(relPath.begin(), relPath.end(), '/')) > limit) continue;
      // Without a directory pattern, every subdirectory of start is handed to addFromDir and none
      // is descended into. With a pattern, directories that do not match are descended into, and
      // matching ones are searched.
      if (re && !RE2::PartialMatch(relPath, *re)) {
        down(full, relPath);
      } else {
        addFromDir(full, binPattern, label);
      }
    }
  };
  // Nothing is searched if start is missing or not a directory.
  if (isDir(start)) down(clean(start), "");
}

void PHPStore::addFromDir(const std::string& dir, const std::string* pattern,
                          const std::string& label) {
  for (auto& v : findFromDir(dir, pattern, label)) addVersion(std::move(v));
}

std::vector<Version> PHPStore::findFromDir(const std::string& dir, const std::string* pattern,
                                           const std::string& label) {
  log(fmt::format("Looking for PHP in {} ({}) -- {}", dir, patternText(pattern), label));
  // A dir ending in "bin" is taken as the bin directory itself, and its parent becomes the root.
  std::string root = clean(dir), binDir = join(dir, "bin");
  if (baseName(dir) == "bin") {
    root = dirName(dir);
    binDir = clean(dir);
  }
  std::vector<std::string> names;
  // With a pattern, every matching non-directory in binDir is a candidate. Without one, only "php"
  // is.
  if (pattern) {
    if (!exists(binDir)) {
      log(fmt::format("  Skipping {} as it does not exist", binDir));
      return {};
    }
    RE2 re(*pattern);
    for (const auto& name : sortedEntries(binDir)) {
      if (isDir(join(binDir, name))) continue;
      if (RE2::PartialMatch(name, re)) names.push_back(name);
    }
  } else {
    names.push_back("php");
  }
  std::vector<Version> found;
  for (const auto& name : names) {
    // For "php7.4" this looks for "php-config7.4". If that script exists it is preferred, and the
    // binary is not run.
    const std::string config = join(join(root, "bin"), replaceFirstPhp(name, "php-config"));
    std::optional<Version> v =
        exists(config) ? fromPhpConfig(root, config) : fromBinary(root, name);
    if (v) found.push_back(std::move(*v));
  }
  return found;
}

std::optional<std::string> PHPStore::validateVersion(const std::string& normalised,
                                                     const std::string& where) {
  // Needs five characters, one for major and two each for minor and patch. "70403" becomes
  // "7.04.03", which parses to 7.4.3 and is returned as "7.4.3".
  if (normalised.size() != 5) {
    log(fmt::format("  Unable to parse version {} for PHP at {}: version is non-standard",
                    normalised, where));
    return std::nullopt;
  }
  const std::string dotted =
      normalised.substr(0, 1) + "." + normalised.substr(1, 2) + "." + normalised.substr(3, 2);
  auto parsed = ParseSemVer(dotted);
  if (!parsed.ok()) {
    log(fmt::format("  Unable to parse version {} for PHP at {}: {}", normalised, where,
                    parsed.status().message()));
    return std::nullopt;
  }
  return parsed->String();
}

namespace {

// The companions' resolved paths, or "" for those that are missing.
std::string companion(const std::string& candidate) {
  // A missing companion gives "". One that exists is stored as its fully resolved path.
  auto r = resolve(clean(candidate));
  return r ? *r : "";
}

void logFound(const LogFunc& log, const Version& v) {
  if (!log) return;
  std::string line = fmt::format("  Found PHP: {}", v.PHPPath);
  if (!v.FPMPath.empty()) line += fmt::format(", with FPM: {}", v.FPMPath);
  if (!v.CGIPath.empty()) line += fmt::format(", with CGI: {}", v.CGIPath);
  if (!v.PHPConfigPath.empty()) line += fmt::format(", with php-config: {}", v.PHPConfigPath);
  if (!v.PHPizePath.empty()) line += fmt::format(", with phpize: {}", v.PHPizePath);
  if (!v.PHPdbgPath.empty()) line += fmt::format(", with phpdbg: {}", v.PHPdbgPath);
  log(line);
}

}  // namespace

std::optional<Version> PHPStore::fromBinary(const std::string& root, const std::string& name) {
  const std::string binary = join(join(root, "bin"), name);
  if (!exists(binary)) return std::nullopt;
  // The trust check comes before the binary is run. A refusal goes both to the log and, if set, to
  // warn_.
  if (Status trust = CheckTrusted(binary); !trust.ok()) {
    log(fmt::format("  Skipping {}: {}", binary, trust.message()));
    if (warn_) warn_(fmt::format("Skipping {}: {}", binary, trust.message()));
    return std::nullopt;
  }
  // stderr is merged so that a version banner written there is still seen. The first "PHP x.y.z"
  // in the output is taken.
  auto out = Run(binary, {"--version"}, true);
  if (!out.ok()) {
    log(fmt::format("  Unable to run \"{} --version: {}\"", binary, out.status().message()));
    return std::nullopt;
  }
  static const RE2 kVersion(R"(PHP (\d+\.\d+\.\d+))");
  std::string dotted;
  if (!RE2::PartialMatch(*out, kVersion, &dotted)) {
    log(fmt::format("  {} is not a PHP binary", binary));
    return std::nullopt;
  }
  auto version = validateVersion(NormaliseVersion(dotted), binary);
  if (!version) return std::nullopt;
  // PHPPath is the resolved target, so a broken symlink is rejected here.
  auto resolved = resolve(clean(binary));
  if (!resolved) {
    log(fmt::format("  {} is not a valid symlink", binary));
    return std::nullopt;
  }
  Version v;
  v.Version = *version;
  v.FullVersion = *ParseSemVer(*version);
  v.Path = root;
  v.PHPPath = *resolved;
  // php-fpm is looked for under sbin, and the other companions under bin, each named by replacing
  // the first "php" in the binary's name.
  v.FPMPath = companion(join(join(root, "sbin"), replaceFirstPhp(name, "php-fpm")));
  v.CGIPath = companion(join(join(root, "bin"), replaceFirstPhp(name, "php-cgi")));
  v.PHPConfigPath = companion(join(join(root, "bin"), replaceFirstPhp(name, "php-config")));
  v.PHPizePath = companion(join(join(root, "bin"), replaceFirstPhp(name, "phpize")));
  v.PHPdbgPath = companion(join(join(root, "bin"), replaceFirstPhp(name, "phpdbg")));
  logFound(log_, v);
  return v;
}

std::optional<Version> PHPStore::fromPhpConfig(const std::string& root, const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    log(fmt::format("  Unable to open {}: {}", file, std::strerror(errno)));
    return std::nullopt;
  }
  std::optional<std::string> version;
  std::string prefix, suffix, cgiTemplate, ext;
  int recognised = 0;
  std::string line;
  while (std::getline(in, line)) {
    // Stores the unquoted rest of a line that starts with key and counts it. A repeated line is
    // counted again.
    auto take = [&](const char* key, std::string* into) {
      if (!text::HasPrefix(line, key)) return false;
      *into = unquote(line.substr(std::strlen(key)));
      ++recognised;
      return true;
    };
    std::string vernum;
    if (take("vernum=", &vernum)) {
      // A vernum that fails validation stops the whole script at once.
      version = validateVersion(vernum, file);
      if (!version) return std::nullopt;
      continue;
    }
    if (take("program_prefix=", &prefix) || take("program_suffix=", &suffix) ||
        take("    php_cgi_binary=", &cgiTemplate) || take("exe_extension=", &ext)) {
      continue;
    }
  }
  if (!version) {
    log(fmt::format("  Unable to find version in {}", file));
    return std::nullopt;
  }
  // All five keys must appear exactly once in total. php_cgi_binary is matched only with its four
  // leading spaces.
  if (recognised != 5) {
    log(fmt::format("  Unable to parse all information from {}", file));
    return std::nullopt;
  }
  std::string cgiName;
  if (cgiTemplate.empty()) {
    cgiName = prefix + "php" + suffix + "-cgi" + ext;
  } else {
    // With prefix "", suffix "7.4" and extension "",
    // "${exec_prefix}/bin/${program_prefix}php${program_suffix}-cgi${exe_extension}" becomes
    // "php7.4-cgi" once the exec prefix and "bin/" are stripped.
    cgiName = replaceFirst(replaceFirst(replaceFirst(cgiTemplate, "${program_prefix}", prefix),
                                        "${program_suffix}", suffix),
                           "${exe_extension}", ext);
    cgiName = replaceFirst(replaceFirst(cgiName, "${exec_prefix}/", ""), "bin/", "");
  }
  const std::string bin = join(root, "bin");
  Version v;
  v.Version = *version;
  v.FullVersion = *ParseSemVer(*version);
  v.Path = root;
  // Built from the script's names, not resolved, unlike the binary route.
  v.PHPPath = bin + "/" + prefix + "php" + suffix + ext;
  // The script names the binaries; under root neither may be another user's.
  for (const std::string& path : {file, v.PHPPath}) {
    // A path that does not exist is not refused here, and a missing companion later comes out as
    // "".
    if (Status trust = CheckTrusted(path); !trust.ok() && exists(path)) {
      log(fmt::format("  Skipping {}: {}", path, trust.message()));
      if (warn_) warn_(fmt::format("Skipping {}: {}", path, trust.message()));
      return std::nullopt;
    }
  }
  v.FPMPath = companion(join(join(root, "sbin"), prefix + "php-fpm" + suffix + ext));
  v.CGIPath = companion(join(bin, cgiName));
  v.PHPConfigPath = companion(join(bin, prefix + "php-config" + suffix + ext));
  v.PHPizePath = companion(join(bin, prefix + "phpize" + suffix + ext));
  v.PHPdbgPath = companion(join(bin, prefix + "phpdbg" + suffix + ext));
  logFound(log_, v);
  return v;
}

// The path and its resolved target are both keys, so a link and the file it points to count as one
// version.
size_t PHPStore::addVersion(Version v) {
  std::vector<std::string> keys{v.PHPPath};
  if (auto r = resolve(v.PHPPath); r && *r != v.PHPPath) keys.push_back(*r);
  for (const auto& key : keys) {
    auto it = seen_.find(key);
    if (it == seen_.end()) continue;
    Version& stored = versions_[it->second];
    // A later find replaces the stored entry only if its serverRank is higher, and it keeps the
    // stored IsSystem flag. Either way the stored index is returned.
    if (v.serverRank() > stored.serverRank()) {
      v.IsSystem = stored.IsSystem;
      stored = std::move(v);
    }
    return it->second;
  }
  versions_.push_back(std::move(v));
  const size_t idx = versions_.size() - 1;
  // Both keys point at the new index.
  for (const auto& key : keys) seen_[key] = idx;
  return idx;
}

void PHPStore::pathSearch() {
  std::vector<std::string> dirs;
  std::vector<std::string> entries;
  for (const auto& entry : text::Split(sources_.path, ":")) {
    // Entries that cannot be resolved, such as an empty one from "::", are skipped, as is the
    // store's own bin directory under configDir_.
    auto resolved = resolve(entry);
    if (!resolved || resolved->empty() || *resolved == join(configDir_, "bin")) continue;
    // Duplicates are found by real path. If /bin were a link to /usr/bin, a later /bin entry would
    // be logged as an alias and skipped.
    if (std::find(dirs.begin(), dirs.end(), *resolved) != dirs.end()) {
      const size_t at =
          static_cast<size_t>(std::find(dirs.begin(), dirs.end(), *resolved) - dirs.begin());
      if (entries[at] == entry) {
        log(fmt::format("  Skipping {}, already in the PATH", entry));
      } else {
        log(fmt::format("  Skipping {} (alias of {}), already in the PATH", entry, entries[at]));
      }
      continue;
    }
    dirs.push_back(*resolved);
    entries.push_back(entry);
  }
  log(fmt::format("Looking for PHP in the PATH ([{}])", text::Join(dirs, " ")));
  for (const auto& dir : dirs) {
    for (auto& v : findFromDir(dir, nullptr, "PATH")) {
      const size_t idx = addVersion(std::move(v));
      // The first version found in PATH order, including one that was already known, becomes the
      // system version. pathVersion_ is set only once.
      if (!pathVersion_) {
        pathVersion_ = idx;
        versions_[idx].IsSystem = true;
        log("  System PHP version (first in PATH)");
      }
    }
  }
}

}  // namespace korvane::phpstore
