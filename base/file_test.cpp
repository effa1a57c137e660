// Copyright korvane authors.

#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "testing/testing.h"

namespace korvane::io {
namespace {

namespace fs = std::filesystem;

// What a user may name where a settings file is expected. The device nodes
// are private copies of /dev/zero and /dev/null (tests run as root).
void makeTargets(const testing::TempDir& dir) {
  dir.WriteFile("plain.ini", "[korvane]\n");
  fs::create_symlink("plain.ini", dir.Join("link.ini"));
  fs::create_directory(dir.Join("folder"));
  ASSERT_EQ(::mknod(dir.Join("zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0)
      << "tests run as root";
  ASSERT_EQ(::mknod(dir.Join("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.Join("zero"), dir.Join("zero-link"));
  fs::create_symlink("nowhere.ini", dir.Join("dangling.ini"));
}

TEST(ReadRegularFile, ReadsRegularFilesOnlyAndBoundsTheSize) {
  testing::TempDir dir;
  makeTargets(dir);
  dir.WriteFile("huge.ini", "");
  fs::resize_file(dir.Join("huge.ini"), kSettingsFileLimit + 1);  // sparse: costs nothing
  struct Case {
    std::string name;
    std::string want;  // the content, or a part of the error
    bool ok;
  } cases[] = {
      {"plain.ini", "[korvane]\n", true},
      {"link.ini", "[korvane]\n", true},
      {"folder", "read " + dir.Join("folder") + ": is a directory", false},
      {"zero", dir.Join("zero") + " is not a regular file", false},
      {"fifo", dir.Join("fifo") + " is not a regular file", false},
      {"zero-link", dir.Join("zero-link") + " is not a regular file", false},
      {"huge.ini", dir.Join("huge.ini") + " is larger than 16 MiB", false},
      {"missing.ini", "open " + dir.Join("missing.ini") + ": no such file or directory", false},
  };
  for (const auto& c : cases) {
    auto got = ReadRegularFile(dir.Join(c.name));
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << got.status().message();
    EXPECT_EQ(c.ok ? *got : got.status().message(), c.want) << c.name;
  }
  EXPECT_TRUE(ReadRegularFile(dir.Join("missing.ini")).status().IsNotFound());
  EXPECT_EQ(ReadRegularFile(dir.Join("plain.ini"), 4).status().message(),
            dir.Join("plain.ini") + " is larger than 4 bytes");
}

TEST(ReplaceFile, WritesThroughLinksAndRefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  makeTargets(dir);
  ::chmod(dir.Join("plain.ini").c_str(), 0644);
  struct Case {
    std::string name;
    std::string refusal;  // empty: written
  } cases[] = {
      {"new.ini", ""},
      {"plain.ini", ""},
      {"link.ini", ""},
      {"null", dir.Join("null") + " is not a regular file"},
      {"folder", dir.Join("folder") + " is not a regular file"},
      {"fifo", dir.Join("fifo") + " is not a regular file"},
      {"zero-link", dir.Join("zero-link") + " is not a regular file"},
      {"dangling.ini", dir.Join("dangling.ini") + " is a link to a file that does not exist"},
  };
  for (const auto& c : cases) {
    Status st = ReplaceFile(dir.Join(c.name), "token=" + c.name + "\n", 0600);
    EXPECT_EQ(st.message(), c.refusal) << c.name;
    if (!c.refusal.empty()) continue;
    const std::string written = fs::canonical(dir.Join(c.name));
    EXPECT_EQ(testing::ReadFile(written), "token=" + c.name + "\n");
    EXPECT_EQ(fs::status(written).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(dir.Join("link.ini")));
  EXPECT_TRUE(fs::is_character_file(dir.Join("null")));
  EXPECT_TRUE(fs::is_empty(dir.Join("folder")));
  EXPECT_TRUE(fs::is_fifo(dir.Join("fifo")));
  EXPECT_FALSE(fs::exists(dir.Join("nowhere.ini")));
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary file is left behind";
  }
}

TEST(MakeDirs, EveryMissingFolderGetsTheModeWhateverTheMask) {
  testing::TempDir dir;
  fs::create_directory(dir.Join("kept"));
  ::chmod(dir.Join("kept").c_str(), 0755);
  const mode_t mask = ::umask(077);
  Status st = MakeDirs(dir.Join("kept/a/b/c"), 0750);
  ::umask(mask);
  ASSERT_TRUE(st.ok()) << st.message();
  const auto want = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  for (const char* d : {"kept/a", "kept/a/b", "kept/a/b/c"}) {
    EXPECT_EQ(fs::status(dir.Join(d)).permissions(), want) << d;
  }
  EXPECT_EQ(fs::status(dir.Join("kept")).permissions() & fs::perms::others_read,
            fs::perms::others_read)
      << "an existing folder is left alone";
}

}  // namespace
}  // namespace korvane::io
