// Copyright korvane authors.
#include "phpstore/phpstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane::phpstore {
namespace {

namespace fs = std::filesystem;

// Each test gets its own empty temporary tree; every discovery root and the store's config
// directory point inside it, so nothing from the real machine is seen.
class FixtureTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place and creates the directory, which is why the template is
    // a writable array rather than a string literal.
    char tmpl[] = "/tmp/korvane-phpstore-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // remove_all deletes symlinks themselves without following them, so the alias-bin link to
  // usr/bin cannot reach outside the tree.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  // The ofstream temporary is flushed and closed at the end of its statement, before chmod runs;
  // chmod also sets the mode exactly, whatever the umask, so the 0755 default makes every fixture
  // file executable.
  void file(const std::string& rel, const std::string& text, mode_t mode = 0755) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
    ::chmod(path(rel).c_str(), mode);
  }
  // A binary that answers --version like PHP does.
  void php(const std::string& rel, const std::string& version, mode_t mode = 0755) {
    // The store learns a version by running the binary with --version, so a shell script that
    // prints PHP's banner line is enough to be taken for PHP.
    file(rel, "#!/bin/sh\necho 'PHP " + version + " (cli) (built: Jan  1 2024 00:00:00) (NTS)'\n",
         mode);
  }
  // The target is stored as written: a relative target such as "php8.0" resolves against the
  // link's own directory.
  void link(const std::string& target, const std::string& rel) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    fs::create_symlink(target, path(rel));
  }
  // Setting home turns on the phpbrew and phpenv searches; the PATH list is passed in so each test
  // chooses exactly which directories PATH adds.
  Sources sources(const std::string& pathList) const {
    Sources s;
    s.usr = path("usr");
    s.usrLocal = path("usr/local");
    s.home = path("home");
    s.lampp = path("opt/lampp");
    s.packaged = path("opt/packaged");
    s.path = pathList;
    return s;
  }
  std::string dir_;
};

// Padding keeps the normalised form ordered: 8.2.36 gives 8, 02, 36, so "80236". A first number of
// two digits makes the result six long, as in 10.1.0 giving "100100".
TEST(Versions, NormaliseAndParse) {
  struct Case {
    const char* dotted;
    const char* normalised;
  } cases[] = {{"8.0.3", "80003"}, {"7.4.12", "70412"}, {"8.2.36", "80236"}, {"10.1.0", "100100"}};
  for (const auto& c : cases) EXPECT_EQ(NormaliseVersion(c.dotted), c.normalised) << c.dotted;
  ASSERT_TRUE(ParseSemVer("8.00.03").ok());
  EXPECT_EQ(ParseSemVer("8.00.03")->String(), "8.0.3");
  EXPECT_LT(*ParseSemVer("7.4.33"), *ParseSemVer("7.10.0"));  // numeric, not textual
  // In order, these fail with two parts, a non-digit part, no text, an empty middle part and four
  // parts.
  for (const char* bad : {"8.0", "8.0.x", "", "8..3", "1.2.3.4"})
    EXPECT_FALSE(ParseSemVer(bad).ok()) << bad;
}

// The expected list has five entries, so the 5.0.0 build tree, the phpenv 8.1.9 tree, XAMPP's
// 10.1.0 and the packaged php80 script must all be dropped. Only the logs show why.
TEST_F(FixtureTree, EverySourceDeduplicatedRankedAndSorted) {
  // /usr: "php" links to a versioned binary that has an FPM companion; the
  // plain name has none, so the versioned search must replace the first find.
  php("usr/bin/php8.0", "8.0.3");
  link("php8.0", "usr/bin/php");
  file("usr/sbin/php-fpm8.0", "#!/bin/sh\n");
  // /usr/local comes first in PATH: it is the system version.
  php("usr/local/bin/php", "7.4.12");
  file("usr/local/bin/php-cgi", "#!/bin/sh\n");
  // phpbrew, with a build tree the pattern does not name.
  php("home/.phpbrew/php/php-7.3.1/bin/php", "7.3.1");
  php("home/.phpbrew/php/build/bin/php", "5.0.0");
  // phpenv: one php-config with all five lines, one without a suffix line.
  file("home/.phpenv/versions/8.1.2/bin/php-config",
       "prefix=\"/"
       "x\"\nvernum=\"80102\"\nprogram_prefix=\"\"\nprogram_suffix=\"81\"\nexe_extension=\"\"\n"
       "    "
       "php_cgi_binary=\"${exec_prefix}/bin/"
       "${program_prefix}php-cgi${program_suffix}${exe_extension}\"\n");
  // The prefix line says /x, yet the CGI path expected below lies in this tree's bin, so
  // php-config's paths must be resolved from where the script sits. The vernum 80102 gives 8.1.2,
  // not the 9.9.9 this script would print.
  php("home/.phpenv/versions/8.1.2/bin/php81", "9.9.9");  // never run: php-config wins
  file("home/.phpenv/versions/8.1.2/bin/php-cgi81", "#!/bin/sh\n");
  file("home/.phpenv/versions/8.1.9/bin/php-config",
       "vernum=\"80109\"\nprogram_prefix=\"\"\nexe_extension=\"\"\n    php_cgi_binary=\"\"\n");
  // XAMPP with a version the normalisation cannot hold.
  php("opt/lampp/bin/php", "10.1.0");
  // A packaged PHP, and something that is not PHP at all.
  php("opt/packaged/php74/root/usr/bin/php", "7.4.33");
  file("opt/packaged/php80/root/usr/bin/php", "#!/bin/sh\necho hello\n");
  link(path("usr/bin"), "alias-bin");

  std::vector<std::string> logs;
  // reload is true, so any cache is removed first and discovery runs. The cache is written to home
  // because home is also the config directory.
  PHPStore store = PHPStore::New(
      path("home"), true, [&](const std::string& l) { logs.push_back(l); },
      sources(path("usr/local/bin") + ":" + path("usr/bin") + ":" + path("alias-bin")));
  struct Want {
    std::string version, php, type;
    bool system;
  } want[] = {
      {"7.3.1", path("home/.phpbrew/php/php-7.3.1/bin/php"), "PHP CLI", false},
      {"7.4.12", path("usr/local/bin/php"), "PHP CGI", true},
      {"7.4.33", path("opt/packaged/php74/root/usr/bin/php"), "PHP CLI", false},
      {"8.0.3", path("usr/bin/php8.0"), "PHP FPM", false},
      {"8.1.2", path("home/.phpenv/versions/8.1.2/bin/php81"), "PHP CGI", false},
  };
  // Sorted by SemVer: 7.4.12 precedes 7.4.33 and 8.0.3 because patch and minor compare as numbers.
  const auto& got = store.Versions();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Version, want[i].version) << i;
    EXPECT_EQ(got[i].PHPPath, want[i].php) << i;
    EXPECT_EQ(got[i].ServerTypeName(), want[i].type) << i;
    EXPECT_EQ(got[i].IsSystem, want[i].system) << i;
  }
  // Index 4 is 8.1.2, whose CGI name is php-cgi plus the program_suffix 81. Index 3 is 8.0.3,
  // where the FPM companion took the place of the plain "php" link.
  EXPECT_EQ(got[4].CGIPath, path("home/.phpenv/versions/8.1.2/bin/php-cgi81"));
  EXPECT_EQ(got[3].FPMPath, path("usr/sbin/php-fpm8.0"));
  ASSERT_NE(store.SystemVersion(), nullptr);
  EXPECT_EQ(store.SystemVersion()->Version, "7.4.12");

  auto logged = [&](const std::string& line) {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  };
  // Discovery log lines carry a two-space indent.
  EXPECT_TRUE(logged("  Unable to parse version 100100 for PHP at " + path("opt/lampp/bin/php") +
                     ": version is non-standard"));
  EXPECT_TRUE(logged("  Unable to parse all information from " +
                     path("home/.phpenv/versions/8.1.9/bin/php-config")));
  EXPECT_TRUE(logged("  " + path("opt/packaged/php80/root/usr/bin/php") + " is not a PHP binary"));
  EXPECT_TRUE(logged("  Skipping " + path("alias-bin") + " (alias of " + path("usr/bin") +
                     "), already in the PATH"));
  EXPECT_TRUE(logged("  System PHP version (first in PATH)"));

  // The cache holds every key in order, indented by four, mode 0644.
  const std::string cache = path("home/php_versions_2.json");
  // The file mode is checked exactly, so the writer must set 0644 whatever the process umask
  // allows.
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::stringstream text;
  text << std::ifstream(cache).rdbuf();
  // Key order is version, path, php_path; path is the installation root, the parent of bin.
  EXPECT_NE(text.str().find("[\n    {\n        \"version\": \"7.3.1\",\n        \"path\": \"" +
                            path("home/.phpbrew/php/php-7.3.1") + "\",\n        \"php_path\": "),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("\"phpdbg_path\": \"\",\n        \"is_system\": false\n    }"),
            std::string::npos);
}

// reload is false and the cache decodes, so nothing is discovered: the list is exactly the cache's
// readable entries.
TEST_F(FixtureTree, CacheIsReadBackAndBadEntriesDropped) {
  file("home/php_versions.json", "stale");
  file(
      "home/php_versions_2.json",
      R"([{"version": "8.0.3", "path": "/a", "php_path": "/a/bin/php", "fpm_path": "/a/sbin/php-fpm", "is_system": true},
           {"version": "eight", "path": "/b", "php_path": "/b/bin/php"},
           {"version": "7.4.1", "path": "/c", "php_path": "/c/bin/php"}])",
      0644);
  PHPStore store = PHPStore::New(path("home"), false, nullptr, sources(""));
  // "eight" is not three dotted numbers, so its entry is dropped while the other two remain,
  // re-sorted into ascending order.
  ASSERT_EQ(store.Versions().size(), 2u);
  EXPECT_EQ(store.Versions()[0].Version, "7.4.1");
  EXPECT_EQ(store.Versions()[1].ServerPath(), "/a/sbin/php-fpm");
  EXPECT_EQ(store.SystemVersion()->PHPPath, "/a/bin/php");
  EXPECT_FALSE(fs::exists(path("home/php_versions.json")));

  // A cache that does not decode is replaced by a discovery (here: nothing).
  file("home/php_versions_2.json", "{not json", 0644);
  // An empty tree yields nothing, and that empty result is written back, replacing the broken
  // cache.
  EXPECT_TRUE(PHPStore::New(path("home"), false, nullptr, sources("")).Versions().empty());
  std::stringstream text;
  text << std::ifstream(path("home/php_versions_2.json")).rdbuf();
  // An empty list is written as bare brackets, with no newlines or indentation.
  EXPECT_EQ(text.str(), "[]");
}

// The working directory for one scope.
class InDir {
 public:
  // The working directory is process-wide. The destructor restores it on every exit from the
  // scope, including a failed ASSERT returning early.
  explicit InDir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// These expectations assume no directory above the temporary tree holds a .php-version file, since
// the search climbs to the filesystem root.
TEST_F(FixtureTree, BestVersionForDir) {
  auto entry = [](const std::string& version, bool system) {
    return "{\"version\": \"" + version + "\", \"path\": \"/p" + version +
           "\", \"php_path\": \"/p" + version +
           "/bin/php\", \"is_system\": " + (system ? "true" : "false") + "}";
  };
  // 7.4.33 is the one system entry, so it answers whenever no requested version can.
  const std::string withSystem = "[" + entry("8.1.2", false) + "," + entry("7.4.33", true) + "," +
                                 entry("8.10.0", false) + "," + entry("8.1.27", false) + "," +
                                 entry("8.2.7", false) + "]";
  file("proj/.php-version", "8.1\n", 0644);
  fs::create_directories(path("proj/src/deep"));
  // The surrounding spaces must be trimmed for this to match 8.1.2 exactly.
  file("exact/.php-version", " 8.1.2 ", 0644);
  file("wanting/.php-version", "8.3\n", 0644);
  // A file holding only a newline asks for nothing, so the search moves on to the working
  // directory's file.
  file("empty/.php-version", "\n", 0644);
  file("work/.php-version", "7.4", 0644);
  fs::create_directories(path("plain"));

  struct Case {
    std::string dir, cwd, want, source, warning;
  } cases[] = {
      // A parent's file; "8.1" is a version prefix, not a text prefix.
      {path("proj/src/deep"), "plain", "8.1.27", path("proj/.php-version"), ""},
      {path("exact"), "plain", "8.1.2", path("exact/.php-version"), ""},
      // Without a file of its own the directory takes the working directory's.
      {path("plain"), "work", "7.4.33", path("work/.php-version"), ""},
      {path("empty"), "work", "7.4.33", path("work/.php-version"), ""},
      // A relative directory is taken from the working directory.
      {"src/deep", "proj", "8.1.27", path("proj/.php-version"), ""},
      {path("wanting"), "work", "7.4.33", "default version in $PATH",
       "the current dir requires PHP 8.3 (" + path("wanting/.php-version") +
           "), but this version is not available"},
      {path("plain"), "plain", "7.4.33", "default version in $PATH", ""},
  };
  file("home/php_versions_2.json", withSystem, 0644);
  PHPStore store = PHPStore::New(path("home"), false, nullptr, sources(""));
  ASSERT_EQ(store.Versions().size(), 5u);
  for (const auto& c : cases) {
    // The working directory changes per case, because a relative dir and the fallback file are
    // both taken from it.
    InDir in(path(c.cwd));
    auto best = store.BestVersionForDir(c.dir);
    ASSERT_TRUE(best.ok()) << c.dir << ": " << best.status().message();
    EXPECT_EQ(best->version.Version, c.want) << c.dir;
    EXPECT_EQ(best->source, c.source) << c.dir;
    EXPECT_EQ(best->warning, c.warning) << c.dir;
  }

  // Without a system version the most recent one stands in.
  file("home/php_versions_2.json", "[" + entry("8.2.7", false) + "," + entry("7.4.33", false) + "]",
       0644);
  // No entry is flagged is_system, so the fallback is the highest version, 8.2.7, not the first
  // listed.
  PHPStore noSystem = PHPStore::New(path("home"), false, nullptr, sources(""));
  {
    InDir in(path("plain"));
    auto best = noSystem.BestVersionForDir(path("wanting"));
    ASSERT_TRUE(best.ok());
    EXPECT_EQ(best->version.Version, "8.2.7");
    EXPECT_EQ(best->source, "most recent PHP version");
    EXPECT_NE(best->warning, "");
  }

  file("home/php_versions_2.json", "[]", 0644);
  PHPStore none = PHPStore::New(path("home"), false, nullptr, sources(""));
  // This InDir lives until the test body ends, so the working directory is restored before
  // TearDown deletes the tree.
  InDir in(path("plain"));
  auto best = none.BestVersionForDir(path("proj"));
  ASSERT_FALSE(best.ok());
  EXPECT_EQ(best.status().message(), "no PHP binaries detected");
}

// Under root, a binary another user could have written is never run.
TEST_F(FixtureTree, RootSkipsBinariesOthersControl) {
  // Ownership and mode checks apply only when the process runs as root, and chown needs root
  // anyway.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Mode 0777 makes the binary writable by group and others.
  php("usr/bin/php", "8.0.3", 0777);
  php("usr/local/bin/php", "7.4.1");
  // The owner becomes a user other than root. The phpbrew binary stays root-owned with 0755, so it
  // alone is run and kept.
  ASSERT_EQ(::chown(path("usr/local/bin/php").c_str(), 65534, 65534), 0);
  php("home/.phpbrew/php/php-7.3.1/bin/php", "7.3.1");
  std::vector<std::string> warnings;
  PHPStore store = PHPStore::New(path("home"), true, nullptr, sources(""),
                                 [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_EQ(store.Versions().size(), 1u);
  EXPECT_EQ(store.Versions()[0].Version, "7.3.1");
  // Exactly two warnings, /usr's before /usr/local's, so each refused binary is reported once, in
  // discovery order.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Skipping " + path("usr/bin/php") + ": " + path("usr/bin/php") +
                             " is writable by group or others");
  EXPECT_EQ(warnings[1], "Skipping " + path("usr/local/bin/php") + ": " +
                             path("usr/local/bin/php") + " is not owned by root");
  // Run applies the same check itself, so the refused binary cannot be started directly either.
  EXPECT_FALSE(phpstore::Run(path("usr/bin/php"), {"--version"}, true).ok());
}

// Debian's PHP packages as installed on this machine: one installation with
// all three servers, found by several sources and kept once.
TEST(ThisMachine, DebianPhpWithFpmAndCgi) {
  if (!fs::exists("/usr/bin/php8.2")) GTEST_SKIP() << "no php8.2";
  // Standard error is discarded, so only the printed version is compared.
  auto expected = phpstore::Run("/usr/bin/php8.2", {"-r", "echo PHP_VERSION;"}, false);
  ASSERT_TRUE(expected.ok()) << expected.status().message();
  char tmpl[] = "/tmp/korvane-phpstore-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  Sources s = Sources::System();
  s.home = home;
  // The fresh home has no phpbrew or phpenv trees. /usr discovery, the versioned search and this
  // PATH can all reach php8.2, and the count below requires it to be kept once.
  s.path = "/usr/bin:/bin";
  PHPStore store = PHPStore::New(home, true, nullptr, s);
  const Version* found = nullptr;
  int count = 0;
  for (const auto& v : store.Versions()) {
    if (v.PHPPath == "/usr/bin/php8.2") {
      found = &v;
      ++count;
    }
  }
  ASSERT_EQ(count, 1);
  EXPECT_EQ(found->Version, *expected);
  EXPECT_EQ(found->Path, "/usr");
  EXPECT_TRUE(found->IsSystem);
  EXPECT_EQ(found->FPMPath, fs::exists("/usr/sbin/php-fpm8.2") ? "/usr/sbin/php-fpm8.2" : "");
  EXPECT_EQ(found->CGIPath, fs::exists("/usr/bin/php-cgi8.2") ? "/usr/bin/php-cgi8.2" : "");
  EXPECT_EQ(found->PHPConfigPath,
            fs::exists("/usr/bin/php-config8.2") ? "/usr/bin/php-config8.2" : "");
  EXPECT_EQ(found->ServerTypeName(), fs::exists("/usr/sbin/php-fpm8.2") ? "PHP FPM" : "PHP CLI");
  fs::remove_all(home);
}

}  // namespace
}  // namespace korvane::phpstore
