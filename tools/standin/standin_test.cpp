// Copyright korvane authors.
#include "tools/standin/standin.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace korvane::standin {
namespace {

std::string shell(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while (p && (n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

// curl is an independent client: what it sends, the stand-in must read.
TEST(StandInTest, ServesHttpsAndRecordsMultipartFromCurl) {
  char tmpl[] = "/tmp/kvn-standin-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto pki = TestPKI::Make(dir);
  ASSERT_TRUE(pki.ok()) << pki.status().message();
  auto s = StandIn::Start({true, pki->server_cert, pki->server_key, {"id:token"}});
  ASSERT_TRUE(s.ok());
  StandIn& svc = **s;
  svc.Push("GET /agent-api/v1/public-keys", Reply{200, R"({"publicKeys":[1]})"});
  const std::string curl = "curl -s --cacert '" + pki->ca_cert + "' -u id:token ";
  EXPECT_EQ(shell(curl + svc.URL() + "/agent-api/v1/public-keys"), R"({"publicKeys":[1]})");
  EXPECT_EQ(shell(curl + svc.URL() + "/agent-api/v1/public-keys"), R"({"publicKeys":[]})");  // the default again
  EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code}' --cacert '" + pki->ca_cert + "' " + svc.URL() + "/apm"), "401");

  shell(curl + "-F a=1 -F 'f=@" + pki->ca_cert + ";filename=x.pem' " + svc.URL() + "/agent-api/v1/profile-slots/s");
  auto got = svc.Requests("POST /agent-api/v1/profile-slots/s");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].parts.size(), 2u);
  EXPECT_EQ(got[0].parts[0].name, "a");
  EXPECT_EQ(got[0].parts[0].content, "1");
  EXPECT_EQ(got[0].parts[1].filename, "x.pem");
  EXPECT_NE(got[0].parts[1].content.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(got[0].BasicAuth(), "id:token");
  svc.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::standin
