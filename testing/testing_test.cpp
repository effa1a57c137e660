// Copyright korvane authors.
#include "testing/testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace korvane::testing {
namespace {

// path outlives the inner scope so the check after it sees the folder removed, nested folders from
// WriteFile included.
TEST(TempDir, HoldsFilesAndIsRemovedWithThem) {
  std::string path;
  {
    TempDir dir("kvn-testing");
    path = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    const std::string file = dir.WriteFile("a/b/c.txt", "content");
    EXPECT_EQ(file, path + "/a/b/c.txt");
    EXPECT_EQ(ReadFile(file), "content");
    // A second TempDir with the same prefix, alive at the same time, must get its own folder.
    TempDir other("kvn-testing");
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Fixture, ReadFromTheSourceTree) {
  // Reads this header through SourcePath, so it passes only when KORVANE_SOURCE_DIR names the
  // source tree.
  EXPECT_NE(ReadFixture("testing/testing.h").find("class TempDir"), std::string::npos);
}

TEST(Pty, BytesWrittenToTheSlaveReachTheMaster) {
  Pty pty(80, 24, true);
  ASSERT_GE(pty.master(), 0);
  ASSERT_EQ(write(pty.slave(), "a\nb", 3), 3);
  std::string got;
  // Raw mode: no CR inserted before the LF.
  EXPECT_EQ(pty.ReadUntil(&got, [](const std::string& s) { return s.size() >= 3; }), "a\nb");
}

TEST(CapturedLog, KeepsLinesFromSeveralThreads) {
  // At kInfo the Debug line below must be dropped, while 4 threads of 100 Info lines each must
  // leave exactly 400.
  CapturedLog log("%level_name%: %message%\n", log::Severity::kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // Each thread also reads the text between its writes, so reads race with the other
        // threads' writes.
        log.logger()->Info("line");
        (void)log.text();
      }
    });
  }
  for (auto& t : threads) t.join();
  log.logger()->Debug("below the level");
  std::string text = log.text();
  size_t lines = 0;
  // Searching again from p + 1 counts each line once; a lost or torn line would bring the count
  // under 400.
  for (size_t p = text.find("INFO: line\n"); p != std::string::npos;
       p = text.find("INFO: line\n", p + 1))
    ++lines;
  EXPECT_EQ(lines, 400u);
  EXPECT_FALSE(log.Contains("below the level"));
  log.Clear();
  EXPECT_EQ(log.text(), "");

  // A line written by another thread ends a wait for it.
  std::thread writer([&] { log.logger()->Info("awaited"); });
  EXPECT_TRUE(log.WaitFor("INFO: awaited\n"));
  writer.join();
  // With a zero timeout the text is checked once and the wait fails at once.
  EXPECT_FALSE(log.WaitFor("never written", std::chrono::milliseconds(0)));
}

TEST(Told, CountsEachLineAndTheOthersItTells) {
  const std::string log =
      "ERROR: [a] Profile dropped: full\nERROR: other\n"
      "ERROR: [b] Profile dropped: full (and 1,204 more in the last second)\n"
      "ERROR: [c] Profile dropped: full (and 3 more in the last second)";
  // Line a counts 1, line b 1 + 1,204 = 1205, line c 1 + 3 = 4; the "other" line does not hold the
  // text.
  EXPECT_EQ(Told(log, "Profile dropped"), 1u + 1205u + 4u);
  EXPECT_EQ(Told(log, "other"), 1u);
  EXPECT_EQ(Told(log, "absent"), 0u);
}

TEST(StatusIs, NamesBothFailuresWhenTheyDiffer) {
  static constexpr StatusKind kFull("full");
  const Status full(StatusCode::kUnavailable, kFull, "queue full");
  // A status wrapped with a prefix still matches the one it wraps.
  EXPECT_TRUE(StatusIs(full.Wrap("send: "), full));
  const ::testing::AssertionResult r =
      StatusIs(Status(StatusCode::kUnavailable, "queue full"), full);
  EXPECT_FALSE(r);
  EXPECT_STREQ(r.message(),
               "got code 8, kind none, \"queue full\"; want code 8, kind full, \"queue full\"");
  EXPECT_STREQ(StatusIs(Status::OK(), full).message(),
               "got OK; want code 8, kind full, \"queue full\"");
}

}  // namespace
}  // namespace korvane::testing
