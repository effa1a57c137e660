// Copyright korvane authors.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/cli/cli_testing.h"
#include "tools/standin/standin.h"

namespace korvane::cli {
namespace {

using standin::Reply;
using standin::StandIn;

// install-php-probe with a fake PHP 7.4.33 first on PATH, whose extension and
// scan folders are temporary, and the stand-in as the release server over HTTPS.
constexpr char kRelease[] = "GET /api/v1/releases/probe/php/linux/amd64/74";

class InstallPhpProbeTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    std::filesystem::create_directories(home_ + "/pki");
    auto pki = standin::TestPKI::Make(home_ + "/pki");
    ASSERT_TRUE(pki.ok()) << pki.status().message();
    ca_ = pki->ca_cert;
    standin::Options o;
    o.tls = true;
    o.cert_file = pki->server_cert;
    o.key_file = pki->server_key;
    auto s = StandIn::Start(o);
    ASSERT_TRUE(s.ok()) << s.status().message();
    service_ = std::move(*s);

    ext_ = home_ + "/ext";
    scan_ = home_ + "/scan";
    std::filesystem::create_directories(ext_);
    std::filesystem::create_directories(scan_);
    std::filesystem::create_directories(home_ + "/fake/bin");
    const std::string php = home_ + "/fake/bin/php";
    std::ofstream(php)
        << "#!/bin/sh\n"
           "case \"$1\" in\n"
           "  --version) echo 'PHP 7.4.33 (cli) (built: Jan  1 2024 00:00:00) ( NTS )' ;;\n"
           "  -r) case \"$2\" in\n"
           "        *ZEND_THREAD_SAFE*) ;;\n"
           "        *extension_dir*) printf '%s' '" +
               ext_ +
               "' ;;\n"
               "        *PHP_CONFIG_FILE_SCAN_DIR*) printf '%s' '" +
               scan_ +
               "' ;;\n"
               "        *) exit 1 ;;\n"
               "      esac ;;\n"
               "  *) exit 1 ;;\n"
               "esac\n";
    ::chmod(php.c_str(), 0755);

    // A real shared object of this machine stands for the extension.
    Dl_info info;
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::strlen), &info), 0);
    elf_ = fileText(info.dli_fname);
    ASSERT_GT(elf_.size(), 64u);
  }

  // A gzip-compressed tar of the given files.
  std::string archive(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = home_ + "/archive-src";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string names;
    for (const auto& [name, content] : files) {
      std::ofstream(dir + "/" + name, std::ios::binary) << content;
      names += " '" + name + "'";
    }
    const std::string out = home_ + "/archive.tar.gz";
    EXPECT_EQ(std::system(("tar -czf '" + out + "' -C '" + dir + "'" + names).c_str()), 0);
    return fileText(out);
  }

  // The release redirected to an archive of this extension.
  void serveRelease(const std::string& extension) {
    service_->SetDefault(kRelease, Reply{302,
                                         "",
                                         "text/plain",
                                         {{"X-Korvane-Release-Version", "1.2.3"},
                                          {"Location", "/dl/korvane.tar.gz"}}});
    service_->SetDefault("GET /dl/korvane.tar.gz",
                         Reply{200, archive({{"korvane.so", extension}}), "application/gzip"});
  }

  RunResult install(const std::vector<std::string>& extra,
                    const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> args{"--ca-cert", ca_, "install-php-probe", "--only-version",
                                  "7.4.33"};
    args.insert(args.end(), extra.begin(), extra.end());
    return korvane(args, home_, "",
                   {"PATH=" + home_ + "/fake/bin:/usr/bin:/bin",
                    "KORVANE_DOWNLOAD_ENDPOINT=" + service_->URL()},
                   "", wrapper);
  }

  std::string ca_, ext_, scan_, elf_;
  std::unique_ptr<StandIn> service_;
};

constexpr char kIni[] =
    "[korvane]\nextension=korvane.so\nkorvane.log_level=1 ; 4: debug, 3: info, 2: warning, 1: "
    "error\n";

TEST_F(InstallPhpProbeTest, InstallsTheServedExtensionAndItsSettings) {
  serveRelease(elf_);
  std::ofstream(ext_ + "/korvane.so") << "old extension";

  RunResult r = install({"--enable"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fileText(ext_ + "/korvane.so"), elf_);
  EXPECT_EQ(modeOf(ext_ + "/korvane.so"), 0644u);
  EXPECT_EQ(fileText(scan_ + "/99-korvane.ini"), kIni);
  EXPECT_EQ(modeOf(scan_ + "/99-korvane.ini"), 0644u);
  EXPECT_NE(r.err.find("Working on PHP version 7.4.33\n  Getting some PHP settings: [ OK ]\n  "
                       "Korvane probe will be "
                       "stored at " +
                       ext_ +
                       "/korvane.so\n  Looking for a Korvane probe: [ OK ]\n  Downloading "
                       "Korvane probe 1.2.3\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  [ OK ] PHP CLI at " + scan_ + "/99-korvane.ini\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ext_),
                          std::filesystem::directory_iterator()),
            1);

  // One bar, for the download: its last drawing counts the archive's bytes
  // against the archive's size (not the unpacked bytes).
  const std::string downloading = "Downloading Korvane probe 1.2.3\n";
  const size_t from = r.err.find(downloading) + downloading.size();
  const std::string bar = r.err.substr(from, r.err.find('\n', from) - from);
  const std::string lastDraw = bar.substr(bar.rfind('\r') + 1);
  std::istringstream last(lastDraw.substr(lastDraw.find("] ") + 2));
  std::string doneNumber, doneUnit, slash, totalNumber, totalUnit;
  last >> doneNumber >> doneUnit >> slash >> totalNumber >> totalUnit;
  EXPECT_EQ(slash, "/") << bar;
  EXPECT_EQ(doneNumber + doneUnit, totalNumber + totalUnit) << bar;
  EXPECT_EQ(r.err.find("\r[", from + bar.size()), std::string::npos) << r.err;

  // Without --enable only the instructions are printed.
  std::filesystem::remove(scan_ + "/99-korvane.ini");
  r = install({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(scan_ + "/99-korvane.ini"));
  EXPECT_NE(r.err.find("  [ Skipped ] use --enable to create the configuration file automatically\n"
                       "  Enable the Korvane extension by creating a 99-korvane.ini file in:\n"
                       "  - " +
                       scan_ + " (for PHP CLI)\n\n\n" + kIni + "\n"),
            std::string::npos)
      << r.err;
}

TEST_F(InstallPhpProbeTest, AFailedDownloadLeavesTheInstalledExtension) {
  const std::string good = archive({{"korvane.so", elf_}});
  auto redirect = [](const std::string& to) {
    return Reply{302, "", "text/plain", {{"X-Korvane-Release-Version", "1.2.3"}, {"Location", to}}};
  };
  const std::string plain = "http://127.0.0.1:" + std::to_string(service_->port()) + "/dl/a.tar.gz";
  struct Case {
    std::string name;
    Reply release;
    std::string served;  // the archive at /dl/a.tar.gz
    std::vector<std::string> args;
    std::string inErr;
  } cases[] = {
      {"redirect to http", redirect(plain), good, {}, "the download must use https"},
      {"not found",
       Reply{404, "", "text/plain"},
       good,
       {},
       "[ ERR ] No Korvane probe found for this version of PHP\n"},
      {"two files",
       redirect("/dl/a.tar.gz"),
       archive({{"korvane.so", elf_}, {"README", "read me"}}),
       {},
       "Unable to untar the korvane probe contents: unexpected entry \"README\""},
      {"not ELF",
       redirect("/dl/a.tar.gz"),
       archive({{"korvane.so",
                 "#!/bin/sh\necho not a library, but long enough "
                 "to hold an ELF header's worth of bytes\n"}}),
       {},
       "korvane.so is not an ELF shared object for this machine"},
      {"truncated",
       redirect("/dl/a.tar.gz"),
       good.substr(0, good.size() / 2),
       {},
       "Unable to untar the korvane probe contents: "},
      {"no such version",
       redirect("/dl/a.tar.gz"),
       good,
       {"--only-version", "7.4"},
       "No PHP installation of version 7.4 found"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(ext_);
    std::filesystem::create_directories(ext_);
    std::ofstream(ext_ + "/korvane.so") << "old extension";
    service_->SetDefault(kRelease, c.release);
    service_->SetDefault("GET /dl/a.tar.gz", Reply{200, c.served, "application/gzip"});
    service_->ClearRequests();
    std::vector<std::string> args{"--ca-cert", ca_, "install-php-probe"};
    if (c.args.empty()) args.insert(args.end(), {"--only-version", "7.4.33"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = korvane(args, home_, "",
                          {"PATH=" + home_ + "/fake/bin:/usr/bin:/bin",
                           "KORVANE_DOWNLOAD_ENDPOINT=" + service_->URL()});
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(fileText(ext_ + "/korvane.so"), "old extension") << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ext_),
                            std::filesystem::directory_iterator()),
              1)
        << c.name;
    if (c.name == "redirect to http") {
      EXPECT_TRUE(service_->Requests("GET /dl/a.tar.gz").empty());
    }
  }
}

// The files the installer makes are whole or gone. Past a file size limit
// that the extension fits under, the settings file is cut: it is taken away
// (PHP would read a broken one), named with the reason, and the run fails;
// the store's cache, cut too, is left unwritten.
TEST_F(InstallPhpProbeTest, ASettingsFileCutShortIsTakenAway) {
  // A shared object's header is all the check reads: a small extension.
  const std::string small = elf_.substr(0, 64);
  serveRelease(small);
  const size_t limit = small.size() + 16;
  ASSERT_LT(limit, std::strlen(kIni));

  RunResult r = install({"--enable"}, testing::WithFileSizeLimit(limit, {}));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("Unable to create " + scan_ + "/99-korvane.ini: write: File too large\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(scan_ + "/99-korvane.ini"));
  EXPECT_EQ(fileText(ext_ + "/korvane.so"), small);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/php_versions_2.json"));
}

}  // namespace
}  // namespace korvane::cli
