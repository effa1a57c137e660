// Copyright korvane authors.
#include "client/http/encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace korvane::http {
namespace {

// About 500 KB of repetitive lines is compressed at two levels and checked by the system gzip
// program through a temporary file. It is then read back by Gunzip, whose output spans several 64
// KiB rounds.
TEST(EncodingTest, GzipIsReadByTheGzipProgram) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "main()==>foo//" + std::to_string(i) + " 1 2 3\n";
  for (int level : {kDefaultCompression, kBestCompression}) {
    std::string gz;
    io::StringWriter w(&gz);
    ASSERT_TRUE(Gzip(text, level, &w).ok());
    // The XFL byte tells the level: 2 for the best compression, 0 otherwise.
    EXPECT_EQ(static_cast<int>(gz[8]), level == kBestCompression ? 2 : 0);
    // mkstemp replaces the X characters and creates the file, which is reopened by path for
    // writing and removed after gzip has read it.
    char path[] = "/tmp/kvn-gzip-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::ofstream(path, std::ios::binary) << gz;
    std::string out;
    FILE* p = popen(("gzip -dc < " + std::string(path)).c_str(), "r");
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A zero exit status from pclose means gzip accepted the whole stream, header and checksum
    // included.
    EXPECT_EQ(pclose(p), 0);
    unlink(path);
    close(fd);
    EXPECT_EQ(out, text);
    auto back = Gunzip(gz);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, text);
  }
  // Input without a gzip header must fail rather than yield an empty string.
  EXPECT_FALSE(Gunzip("not gzip").ok());
}

TEST(EncodingTest, HTTPDates) {
  const auto want = WallTime(std::chrono::seconds(1136214245));  // 2006-01-02 15:04:05 UTC
  const char* good[] = {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                        "Mon Jan  2 15:04:05 2006"};
  // The same instant written in all three accepted forms must parse to the same value.
  for (const char* t : good) {
    auto got = ParseHTTPDate(t);
    ASSERT_TRUE(got.has_value()) << t;
    EXPECT_EQ(*got, want) << t;
  }
  // Besides the impossible days, these cover a bare number, an empty string, a zone other than
  // GMT, an unknown month, day 32 and hour 25.
  const char* bad[] = {"120", "", "Mon, 02 Jan 2006 15:04:05 UTC", "Mon, 02 Foo 2006 15:04:05 GMT",
                       "Mon, 32 Jan 2006 15:04:05 GMT", "Mon, 02 Jan 2006 25:04:05 GMT",
                       // Days that the month lacks and a 60th second are no dates.
                       "Fri, 31 Feb 2006 15:04:05 GMT", "Tue, 29 Feb 2005 15:04:05 GMT",
                       "Sun Apr 31 15:04:05 2006", "Monday, 31-Jun-06 15:04:05 GMT",
                       "Mon, 02 Jan 2006 15:04:60 GMT"};
  for (const char* t : bad) EXPECT_FALSE(ParseHTTPDate(t).has_value()) << t;
  // 2000 is a leap year although it is divisible by 100, because it is also divisible by 400.
  EXPECT_EQ(ParseHTTPDate("Tue, 29 Feb 2000 00:00:00 GMT"),
            WallTime(std::chrono::seconds(951782400)));
}

TEST(EncodingTest, MultipartLayout) {
  MultipartWriter mw;
  mw.WriteField("a", "1");
  (void)mw.CreateFormFile("f", "x.dat")->Write("data");
  const std::string b = mw.Boundary();
  // 30 random bytes written as hex give a 60-character boundary.
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(mw.FormDataContentType(), "multipart/form-data; boundary=" + b);
  // Each part's content is followed by the CRLF that opens the next delimiter, and the body ends
  // with the closing delimiter and a CRLF.
  EXPECT_EQ(mw.Close(), "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
                            b +
                            "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.dat\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\ndata\r\n--" +
                            b + "--\r\n");
}

}  // namespace
}  // namespace korvane::http
