// Copyright korvane authors.
#include "osinfo/osinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/testing.h"

namespace korvane::osinfo {
namespace {

namespace fs = std::filesystem;

// A fake root with the given release files (a null text leaves a file out).
class FakeRoot {
 public:
  // etc/ is always created, so a left-out file makes only that file's read fail.
  FakeRoot(const char* os_release, const char* lsb_release) {
    fs::create_directories(dir_.Join("etc"));
    if (os_release) dir_.WriteFile("etc/os-release", os_release);
    if (lsb_release) dir_.WriteFile("etc/lsb-release", lsb_release);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_{"kvn-osinfo"};
};

TEST(OSInfoTest, ReleaseFiles) {
  // want is initialised in field order: Family, Architecture, ID, Name, Codename, Version, Build.
  // In the Ubuntu case, os-release has already set ID and Name, so lsb-release fills only Codename
  // and Version. In the Arch case the single quotes stay, because only double quotes are optional
  // in the pattern.
  struct Case {
    const char* name;
    const char* os_release;
    const char* lsb_release;
    // In the indented case, "  ID=one" still matches and ID=two replaces it. "junk line" has no
    // "=" and yields nothing, and the commented VERSION_ID is still read.
    OSInfo want;
  } cases[] = {
      {"debian os-release only",
       "ID=debian\nVERSION_ID=\"10\"\nNAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=buster\n",
       nullptr,
       {"linux", "amd64", "debian", "Debian GNU/Linux", "buster", "10", ""}},
      {"debian testing",
       "NAME=\"Debian GNU/Linux\"\nID=debian\nPRETTY_NAME=\"Debian GNU/Linux "
       "bullseye/sid\"\nVERSION_CODENAME=x\n",
       nullptr,
       {"linux", "amd64", "debian", "Debian GNU/Linux", "bullseye/sid", "11", ""}},
      {"version from lsb-release",
       "ID=ubuntu\nNAME=\"Ubuntu\"\n",
       "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=20.04\nDISTRIB_CODENAME=focal\nDISTRIB_DESCRIPTION="
       "\"Ubuntu 20.04 LTS\"\n",
       {"linux", "amd64", "ubuntu", "Ubuntu", "focal", "20.04", ""}},
      {"lsb-release only",
       nullptr,
       "DISTRIB_ID=Arch\nDISTRIB_DESCRIPTION='Arch Linux'\n",
       {"linux", "amd64", "Arch", "'Arch Linux'", "", "", ""}},
      {"equals inside quotes splits at the last equals",
       "NAME=\"a=b\"\nID=x\n",
       nullptr,
       {"linux", "amd64", "x", "", "", "", ""}},
      {"indented, unquoted, later key wins, junk lines skipped",
       "  ID=one\njunk line\nID=two\n# VERSION_ID=3\n",
       nullptr,
       {"linux", "amd64", "two", "", "", "3", ""}},
  };
  for (const auto& c : cases) {
    FakeRoot root(c.os_release, c.lsb_release);
    OSInfo got;
    EXPECT_TRUE(GetOSInfoAt(root.path(), &got).ok()) << c.name;
    EXPECT_EQ(got.Family, c.want.Family) << c.name;
#if defined(__x86_64__)
    // Architecture is compared only on x86-64 builds, where kArch is "amd64" as the cases expect.
    EXPECT_EQ(got.Architecture, c.want.Architecture) << c.name;
#endif
    EXPECT_EQ(got.ID, c.want.ID) << c.name;
    EXPECT_EQ(got.Name, c.want.Name) << c.name;
    EXPECT_EQ(got.Codename, c.want.Codename) << c.name;
    EXPECT_EQ(got.Version, c.want.Version) << c.name;
    EXPECT_EQ(got.Build, "") << c.name;
  }
}

// With neither release file, the status is the lsb-release read failure, yet the runtime fields
// are still filled and the distribution fields stay empty.
TEST(OSInfoTest, NoReleaseFileGivesTheLsbReadFailure) {
  FakeRoot root(nullptr, nullptr);
  OSInfo got;
  Status st = GetOSInfoAt(root.path(), &got);
  EXPECT_EQ(st.message(), "open " + root.path() + "/etc/lsb-release: no such file or directory");
  EXPECT_EQ(got.Family, "linux");
  EXPECT_FALSE(got.Architecture.empty());
  EXPECT_EQ(got.ID, "");
}

TEST(OSInfoTest, CommentedKeysStillMatchAsTheyDoElsewhere) {
  // "\b" lets the key start after "# ", so a commented line is read too.
  auto kv = parseKeyValues("# VERSION_ID=3\nA=\"1\" trailing\n");
  EXPECT_EQ(kv["VERSION_ID"], "3");
  // The value stops at the closing quote, and " trailing" has no "=", so it adds no key.
  EXPECT_EQ(kv["A"], "1");
}

}  // namespace
}  // namespace korvane::osinfo
