// Copyright korvane authors.
#include "client/osversion/osversion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "testing/testing.h"

namespace korvane::osversion {
namespace {

// Runs cmd through popen and returns all of its output minus one trailing newline; a failed popen
// gives "" because the loop checks p first.
std::string shell(const char* cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd, "r"), pclose);
  std::string out;
  std::array<char, 256> buf;
  while (p && fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(OSVersionTest, DescribesThisMachineAsTheShellReadsIt) {
  // Skipped where /etc/lsb-release exists too, since the expected texts below come from os-release
  // alone.
  if (!std::filesystem::exists("/etc/os-release") || std::filesystem::exists("/etc/lsb-release")) {
    GTEST_SKIP() << "expects a machine with /etc/os-release only";
  }
  // The shell sources the file itself: an independent reading of the same fields.
  const std::string want_string = shell(
      ". /etc/os-release; printf 'linux/%s/amd64/%s/%s' \"$ID\" \"$VERSION_ID\" "
      "\"$VERSION_CODENAME\"");
  // Family and arch are fixed here as linux and amd64, and build is expected empty.
  const std::string want_header = shell(
      ". /etc/os-release; printf 'family=linux name=%s id=%s arch=amd64 version=%s codename=%s "
      "build=' "
      "\"$NAME\" \"$ID\" \"$VERSION_ID\" \"$VERSION_CODENAME\"");
  Status err1, err2;
  EXPECT_EQ(GetOSString(&err1), want_string);
  EXPECT_EQ(GetOSHeader(&err2), want_header);
  EXPECT_TRUE(err1.ok());
  EXPECT_TRUE(err2.ok());
}

TEST(OSVersionTest, TextsFromAFakeRoot) {
  testing::TempDir dir("kvn-osversion");
  const std::string& root = dir.path();
  Status err;
  // With no etc/os-release under the empty directory, the text still comes back with only the
  // fixed fields, and err reports the failure.
  EXPECT_EQ(GetOSStringAt(root, &err), "linux//amd64//");
  EXPECT_FALSE(err.ok());
  std::filesystem::create_directories(root + "/etc");
  std::ofstream(root + "/etc/os-release")
      << "ID=debian\nVERSION_ID=\"10\"\nNAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=buster\n";
  // The quotes around VERSION_ID are stripped, giving 10 rather than "10".
  EXPECT_EQ(GetOSStringAt(root, &err), "linux/debian/amd64/10/buster");
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(
      GetOSHeaderAt(root, &err),
      "family=linux name=Debian GNU/Linux id=debian arch=amd64 version=10 codename=buster build=");
}

}  // namespace
}  // namespace korvane::osversion
