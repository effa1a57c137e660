// Copyright korvane authors.

#include "base/file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

TEST(RewriteFile, WritesThroughLinksAndRefusesWhatIsNotARegularFile) {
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
  const mode_t mask = ::umask(077);
  for (const auto& c : cases) {
    Status st = RewriteFile(dir.Join(c.name), "token=" + c.name + "\n", 0640);
    EXPECT_EQ(st.message(), c.refusal) << c.name;
    if (!c.refusal.empty()) continue;
    const std::string written = fs::canonical(dir.Join(c.name));
    EXPECT_EQ(testing::ReadFile(written), "token=" + c.name + "\n");
    EXPECT_EQ(fs::status(written).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << c.name << ": created with the mode whatever the mask, or made as private";
  }
  ::umask(mask);
  EXPECT_TRUE(fs::is_symlink(dir.Join("link.ini")));
  EXPECT_TRUE(fs::is_character_file(dir.Join("null")));
  EXPECT_TRUE(fs::is_empty(dir.Join("folder")));
  EXPECT_TRUE(fs::is_fifo(dir.Join("fifo")));
  EXPECT_FALSE(fs::exists(dir.Join("nowhere.ini")));
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary file is left behind";
  }
}

// An existing file is the same file afterwards: its inode, its hard links,
// its owner; its mode only loses what the given mode lacks.
TEST(RewriteFile, WritesAnExistingFileInPlace) {
  testing::TempDir dir;
  dir.WriteFile("agent.ini",
                "[korvane]\nsocket=unix:///a.sock\nmuch=longer than what replaces it\n");
  ASSERT_EQ(::link(dir.Join("agent.ini").c_str(), dir.Join("hard.ini").c_str()), 0);
  ASSERT_EQ(::chown(dir.Join("agent.ini").c_str(), 65534, 65534), 0) << "tests run as root";
  ::chmod(dir.Join("agent.ini").c_str(), 0600);
  struct stat before, after;
  ASSERT_EQ(::stat(dir.Join("agent.ini").c_str(), &before), 0);
  ASSERT_TRUE(RewriteFile(dir.Join("agent.ini"), "[korvane]\n", 0640).ok());
  ASSERT_EQ(::stat(dir.Join("agent.ini").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_gid, 65534u);
  EXPECT_EQ(after.st_mode & 07777, 0600u) << "never made readable by more users";
  EXPECT_EQ(testing::ReadFile(dir.Join("hard.ini")), "[korvane]\n");
}

// A user who may write a file but not its folder writes it; another user's
// file that everybody may read gets no secret, nor does any file of a folder
// the user may not write.
TEST(RewriteFile, AsAUserWhoMayWriteTheFileButNotItsFolder) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  struct Case {
    std::string name;
    uid_t owner;
    mode_t mode;  // 0: missing
    bool written;
  } cases[] = {
      {"own.ini", 65534, 0644, true},     // others lose their read on the way
      {"group.ini", 0, 0660, true},       // the owner's choice, readable by no other
      {"everybody.ini", 0, 0666, false},  // cannot be made private
      {"missing.ini", 0, 0, false},       // the folder is root's
  };
  for (const auto& c : cases) {
    if (c.mode == 0) continue;
    dir.WriteFile(c.name, "old\n");
    ASSERT_EQ(::chown(dir.Join(c.name).c_str(), c.owner, 65534), 0) << "tests run as root";
    ASSERT_EQ(::chmod(dir.Join(c.name).c_str(), c.mode), 0);
  }
  for (const auto& c : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
      _exit(RewriteFile(dir.Join(c.name), "new\n", 0640).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.written ? 0 : 1) << c.name;
    if (c.mode == 0) {
      EXPECT_FALSE(fs::exists(dir.Join(c.name)));
      continue;
    }
    EXPECT_EQ(testing::ReadFile(dir.Join(c.name)), c.written ? "new\n" : "old\n") << c.name;
  }
  EXPECT_EQ(fs::status(dir.Join("own.ini")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(dir.Join("group.ini")).permissions() & fs::perms::others_all,
            fs::perms::none);
}

// A rewrite that fails on the way leaves the old text whole, in the same
// file, with its mode: here a file size limit makes a write fail (EFBIG) past
// the end of the old text, inside it, or not at all.
TEST(RewriteFile, AWriteThatFailsLeavesTheOldText) {
  testing::TempDir dir;
  const std::string old =
      "[korvane]\n; kept by hand\n" + std::string(280, ';') + "\nserver-id=old\n";
  struct Case {
    std::string name, data;
    size_t limit;
    bool written;
  } cases[] = {
      {"growing past the limit after the old end", old + std::string(200, 'n'), old.size() + 50,
       false},
      {"growing, the limit inside the old text", old + "added=1\n", 100, false},
      {"shrinking, the limit inside the new text", "[korvane]\n" + std::string(200, 'n'), 100,
       false},
      {"the same length", std::string(old.size(), 'n'), 150, false},
      {"within the limit", old + "added=1\n", old.size() + 100, true},
  };
  for (const auto& c : cases) {
    const std::string path = dir.WriteFile("agent.ini", old);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    struct stat before, after;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      const struct rlimit limit = {c.limit, c.limit};
      if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      const Status st = RewriteFile(path, c.data, 0640);
      (void)!::write(report[1], st.message().data(), st.message().size());
      _exit(st.ok() ? 0 : 1);
    }
    ::close(report[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) message.append(buf, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.written ? 0 : 1) << c.name << ": " << message;
    EXPECT_EQ(message, c.written ? "" : "write " + path + ": file too large") << c.name;
    EXPECT_EQ(testing::ReadFile(path), c.written ? c.data : old) << c.name;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode & 07777, c.written ? 0640u : 0644u) << c.name;
  }
}

// On a real disk that is full, a rewrite that needs more room than the file
// has is refused before a byte changes; one that fits in the file's own
// blocks is written.
TEST(RewriteFile, AFullDiskLeavesTheOldText) {
  testing::SmallDisk disk(64 << 10);
  if (disk.path().empty()) GTEST_SKIP() << disk.Refusal();
  const std::string path = disk.path() + "/agent.ini";
  std::string old = "[korvane]\n";
  while (old.size() < 5600) old += "; a comment written by hand, kept through every rewrite\n";
  old += "server-token=old-token\n";
  ASSERT_TRUE(RewriteFile(path, old, 0640).ok());
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_GT(disk.Fill(), 0u);

  Status st = RewriteFile(path, old + std::string(4096, ';') + "\nserver-id=new\n", 0640);
  EXPECT_EQ(st.message(), "write " + path + ": no space left on device");
  EXPECT_EQ(testing::ReadFile(path), old);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644)) << "the mode stays too";
  // A file made for the text goes again: left empty, it would read as
  // settings that are not there.
  const std::string made = disk.path() + "/new.ini";
  st = RewriteFile(made, old, 0640);
  EXPECT_EQ(st.message(), "write " + made + ": no space left on device");
  EXPECT_FALSE(fs::exists(made));

  const std::string shorter = "[korvane]\nserver-token=new-token\n";
  ASSERT_TRUE(RewriteFile(path, shorter, 0640).ok()) << "needs no block the file lacks";
  EXPECT_EQ(testing::ReadFile(path), shorter);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
}

// A rewrite given up before it writes (the file opened, nothing written)
// leaves no trace: the mode it narrowed is put back, a file it made goes.
TEST(RewriteFile, AnAbandonedRewriteChangesNothing) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("agent.ini", "[korvane]\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  {
    auto file = RewrittenFile::Open(path, 0600);
    ASSERT_TRUE(file.ok()) << file.status().message();
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600)) << "narrowed before a byte goes";
    auto made = RewrittenFile::Open(dir.Join("new.ini"), 0600);
    ASSERT_TRUE(made.ok()) << made.status().message();
  }
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  EXPECT_EQ(testing::ReadFile(path), "[korvane]\n");
  EXPECT_FALSE(fs::exists(dir.Join("new.ini")));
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
