// Copyright korvane authors.

#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace korvane::io {
namespace {

TEST(File, StandardDescriptorsAreNeverClosed) {
  int saved = dup(2);
  {
    // Even when marked as owned, descriptor 2 must survive both Close and the destructor.
    File f(2, true);
    EXPECT_TRUE(f.Close().ok());
  }
  EXPECT_TRUE(Stderr()->Close().ok());
  // F_GETFD returns -1 only for a descriptor that is not open, so this shows descriptor 2 was left
  // open.
  EXPECT_NE(fcntl(2, F_GETFD), -1);
  close(saved);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  File r(p[0], true), w(p[1], true);
  ASSERT_TRUE(w.Write("hello").ok());
  ASSERT_TRUE(w.Close().ok());
  // An owned pipe end above 2 is really closed by Close.
  EXPECT_EQ(fcntl(p[1], F_GETFD), -1);
  char buf[16];
  auto n = r.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  // With the write end closed and "hello" drained, read(2) returns 0, which Read reports as end of
  // stream.
  EXPECT_TRUE(r.Read(buf, sizeof buf).status().IsEndOfStream());
}

TEST(StringWriter, CollectsInItsOwnBufferOrTheCallersString) {
  StringWriter own;
  ASSERT_TRUE(own.Write("ab").ok());
  ASSERT_TRUE(own.Write("c").ok());
  EXPECT_EQ(own.str(), "abc");
  own.clear();
  EXPECT_EQ(own.str(), "");

  std::string target = "x";
  // Writes are appended after the string's existing "x" instead of replacing it.
  StringWriter into(&target);
  ASSERT_TRUE(into.Write("yz").ok());
  EXPECT_TRUE(into.Close().ok());
  EXPECT_EQ(target, "xyz");
  EXPECT_EQ(into.str(), "xyz");
}

}  // namespace
}  // namespace korvane::io
