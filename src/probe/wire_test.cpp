// Copyright korvane authors.

#include "src/probe/wire.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/signer/signer.h"

namespace korvane::ext {
namespace {

TEST(AgentAddressTest, FormsAndShortPrefixes) {
  struct Case {
    const char* address;
    AddressKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:8307", AddressKind::kTcp, "127.0.0.1:8307"},
      {"udp://127.0.0.1:8307", AddressKind::kUdp, "127.0.0.1:8307"},
      {"unix:///var/run/korvane/agent.sock", AddressKind::kUnix, "/var/run/korvane/agent.sock"},
      {"/tmp/profile.txt", AddressKind::kFile, "/tmp/profile.txt"},
      {"relative/profile.txt", AddressKind::kFile, "relative/profile.txt"},
      // Short forms that a three- or four-byte compare would have read past.
      {"tcp", AddressKind::kFile, "tcp"},
      {"unix", AddressKind::kFile, "unix"},
      {"unix:/x", AddressKind::kFile, "unix:/x"},
      {"tcp://", AddressKind::kInvalid, ""},
      {"unix://", AddressKind::kInvalid, ""},
      {"tcpx://host:1", AddressKind::kInvalid, ""},
      // Stream wrappers and unknown schemes are no file sinks.
      {"php://stdout", AddressKind::kInvalid, ""},
      {"http://example.com/x", AddressKind::kInvalid, ""},
      {"file:///tmp/x", AddressKind::kInvalid, ""},
      {"", AddressKind::kInvalid, ""},
      // A port past 65535 would be dialled wrapped (86240 as 20704).
      {"tcp://127.0.0.1:65535", AddressKind::kTcp, "127.0.0.1:65535"},
      {"tcp://[::1]:00008307", AddressKind::kTcp, "[::1]:00008307"},
      {"tcp://127.0.0.1:86240", AddressKind::kInvalid, ""},
      {"udp://127.0.0.1:65536", AddressKind::kInvalid, ""},
      {"tcp://127.0.0.1:99999999999999999999", AddressKind::kInvalid, ""},
      {"unix:///tmp/a:86240", AddressKind::kUnix, "/tmp/a:86240"},
      // The transports read the port like atoi after the first ":" and dial it
      // cut to 16 bits, so text after the digits, a sign or blanks in front do
      // not hide a wrapped port (91636 dials 26100, -1 dials 65535).
      {"tcp://127.0.0.1:91636/", AddressKind::kInvalid, ""},
      {"tcp://127.0.0.1:+91636", AddressKind::kInvalid, ""},
      {"tcp://127.0.0.1:91636x", AddressKind::kInvalid, ""},
      {"tcp://127.0.0.1: 91636", AddressKind::kInvalid, ""},
      {"tcp://127.0.0.1:\t\n91636", AddressKind::kInvalid, ""},
      {"udp://127.0.0.1:0091636;x", AddressKind::kInvalid, ""},
      {"tcp://127.0.0.1:-1", AddressKind::kInvalid, ""},
      {"tcp://127.0.0.1:4295058932", AddressKind::kInvalid, ""},
      {"tcp://127.0.0.1:91636:1", AddressKind::kInvalid, ""},
      {"tcp://[::1]:91636x", AddressKind::kInvalid, ""},
      {"tcp://[::1]: +91636", AddressKind::kInvalid, ""},
      // Ports in range, read the same way, are dialled as written.
      {"tcp://127.0.0.1:8307/", AddressKind::kTcp, "127.0.0.1:8307/"},
      {"tcp://127.0.0.1: +08307x", AddressKind::kTcp, "127.0.0.1: +08307x"},
      {"tcp://127.0.0.1:-0", AddressKind::kTcp, "127.0.0.1:-0"},
      {"tcp://127.0.0.1:8307:91636", AddressKind::kTcp, "127.0.0.1:8307:91636"},
      {"tcp://[::1]:8307x", AddressKind::kTcp, "[::1]:8307x"},
      // What the transport cannot split or reads as no number dials no
      // wrapped port: the dial itself fails.
      {"tcp://127.0.0.1:x91636", AddressKind::kTcp, "127.0.0.1:x91636"},
      {"tcp://127.0.0.1:+-91636", AddressKind::kTcp, "127.0.0.1:+-91636"},
      {"tcp://[::1]91636", AddressKind::kTcp, "[::1]91636"},
      {"tcp://127.0.0.1", AddressKind::kTcp, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    AgentAddress a = ParseAgentAddress(c.address);
    EXPECT_EQ(a.kind, c.kind) << c.address;
    EXPECT_EQ(std::string(a.text), c.text) << c.address;
  }
  EXPECT_EQ(ParseAgentAddress(std::string_view("/tmp/a\0b", 8)).kind, AddressKind::kInvalid);
}

TEST(KeysLineTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t lifetime;
    std::vector<std::string> keys;
    const char* error;
  };
  const Case cases[] = {
      {"86400;RWQa,RWQb\n", true, 86400, {"RWQa", "RWQb"}, ""},
      {"60;,RWQa,,\n", true, 60, {"RWQa"}, ""},
      {"0x10;k", true, 16, {"k"}, ""},
      {"010;k", true, 8, {"k"}, ""},
      {"08;k", true, 0, {"k"}, ""},  // octal reading stops at 8
      // 0 is valid now and not kept; only a missing number fails.
      {"0;k", true, 0, {"k"}, ""},
      {";k", false, 0, {}, "Unable to find max_age"},
      {"x;k", false, 0, {}, "Unable to find max_age"},
      // An absurd lifetime is clamped to a day.
      {"100000000000000000000000;k", true, 86400, {"k"}, ""},
      {"172800;k", true, 86400, {"k"}, ""},
      {"60;\n", false, 60, {}, "Unable to find a key"},
      {"60 k", false, 0, {}, "Unable to find \";\" delimiter"},
  };
  for (const Case& c : cases) {
    uint64_t lifetime = 99;
    std::vector<std::string> keys;
    const char* error = "";
    EXPECT_EQ(ParseKeysLine(c.text, &lifetime, &keys, &error), c.ok) << c.text;
    EXPECT_STREQ(error, c.error) << c.text;
    if (c.ok) {
      EXPECT_EQ(lifetime, c.lifetime) << c.text;
      EXPECT_EQ(keys, c.keys) << c.text;
    }
  }
}

// Keys taken at one request time, checked by later requests (a fake clock of
// request times): a lifetime of 0 serves its own request only.
TEST(KeysLineTest, ExpiryByRequestTime) {
  const double taken = 1700000000.25;
  struct Case {
    const char* line;
    double later;  // seconds after `taken`
    bool expired;
  } cases[] = {
      {"0;k", 0, false},
      {"0;k", 0.000001, true},
      {"0;k", 1, true},
      {"60;k", 60, false},
      {"60;k", 60.5, true},
      {"100000000000000000000000;k", 86400, false},
      {"100000000000000000000000;k", 86401, true},
  };
  for (const Case& c : cases) {
    uint64_t lifetime = 0;
    std::vector<std::string> keys;
    const char* error = "";
    ASSERT_TRUE(ParseKeysLine(c.line, &lifetime, &keys, &error)) << c.line;
    EXPECT_EQ(KeysExpired(taken + c.later, KeysExpiry(taken, lifetime)), c.expired)
        << c.line << " +" << c.later;
  }
}

std::string g_verify_log;
void CaptureLog(int level, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_verify_log += std::to_string(level) + " " + line + "\n";
}

std::string Fixed(std::string text) {
  FixSignature(&text);
  return text;
}

TEST(SignifyVerifyTest, KeysMadeAtTestTime) {
  signer::KeyPair key, other;
  const std::string message = "agentIds=a&expires=1999999999&profileSlot=s1";
  const std::string key_text = Fixed(key.PublicText());
  const std::string sig = Fixed(key.Sign(message));
  std::string altered = message;
  altered[3] ^= 1;
  std::string long_sig(300, 'A');

  struct Case {
    const char* name;
    std::string key, message, signature;
    int want;
    const char* log_holds;
  };
  const Case cases[] = {
      {"good", key_text, message, sig, 0, ""},
      {"altered message", key_text, altered, sig, -1, ""},
      {"other key number", Fixed(other.PublicText()), message, sig, -1,
       "verification failed: checked against wrong key"},
      {"long signature", key_text, message, long_sig, -1, "invalid base64 encoding for sig"},
      {"key not base64", "!!!!", message, sig, -1,
       "invalid base64 encoding for pubkey {!!!!}(-1/4)"},
  };
  for (const Case& c : cases) {
    g_verify_log.clear();
    EXPECT_EQ(SignifyVerify(c.key.c_str(), c.message.data(), c.message.size(), c.signature.c_str(),
                            CaptureLog),
              c.want)
        << c.name;
    EXPECT_NE(g_verify_log.find(c.log_holds), std::string::npos) << c.name << "\n" << g_verify_log;
    // Neither the signature nor the signed query appear whole in the log.
    EXPECT_EQ(g_verify_log.find(sig), std::string::npos) << c.name;
    EXPECT_EQ(g_verify_log.find(message), std::string::npos) << c.name;
  }
  // One altered signature byte fails as well.
  std::string bad = sig;
  bad[40] = bad[40] == 'A' ? 'B' : 'A';
  EXPECT_EQ(SignifyVerify(key_text.c_str(), message.data(), message.size(), bad.c_str(), nullptr),
            -1);
}

TEST(FitLineTest, NeverSendsNulAndKeepsLineEnd) {
  bool cut = false;
  EXPECT_EQ(FitLine("short\n", &cut), "short\n");
  EXPECT_FALSE(cut);
  std::string exact(4095, 'x');
  EXPECT_EQ(FitLine(exact, &cut), exact);
  EXPECT_FALSE(cut);
  for (std::string full : {std::string(4999, 'y') + "\n", std::string(5000, 'y')}) {
    std::string out = FitLine(full, &cut);
    EXPECT_TRUE(cut);
    ASSERT_EQ(out.size(), 4096u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\0'), std::string::npos);
  }
}

TEST(RemoveQueryKeyTest, Table) {
  struct Case {
    const char* query;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"a=1&aggreg_samples=10&b=2", "aggreg_samples=", "a=1&b=2"},
      {"a=1&b=2&aggreg_samples=10", "aggreg_samples=", "a=1&b=2"},
      {"aggreg_samples=10", "aggreg_samples=", ""},
      {"aggreg_samples=10&a=1", "aggreg_samples=", "a=1"},
      {"a=1&no_anon=1&b=2&no_anon=0", "no_anon=", "a=1&b=2"},
      {"a=1", "no_anon=", "a=1"},
  };
  for (const Case& c : cases) {
    std::string q = c.query;
    RemoveQueryKey(&q, c.key);
    EXPECT_EQ(q, c.want) << c.query;
  }
}

// Names and values as PHP's query-string parser reads them: the profiling
// query's keys never match by another road than they do there.
TEST(DecodeQueryPairsTest, ReadsAsTheEnginesParser) {
  using Pairs = std::map<std::string, std::string>;
  struct Case {
    std::string query;
    Pairs want;
  };
  const Case cases[] = {
      {"a=1&b=2&a=3", {{"a", "3"}, {"b", "2"}}},
      {"&&flag&=v&a=1&", {{"flag", ""}, {"a", "1"}}},
      {"t=A%20%26+B&s=ab-_c%zz%4", {{"t", "A & B"}, {"s", "ab-_c%zz%4"}}},
      // Blanks lead nowhere, blanks and dots within become "_".
      {"+%20lead.ing=1&x y=2&[x]=3", {{"lead_ing", "1"}, {"x_y", "2"}}},
      // An index makes an array, which is no plain value, whichever came last.
      {"a[]=1&b[x]=2&c=1&c[ ]=2&d[]=1&d=2", {{"d", "2"}}},
      // A "[" without its "]" is part of the name.
      {"c[=3&d.e[x.y[=4", {{"c_", "3"}, {"d_e_x_y_", "4"}}},
      // A name ends at an encoded NUL, a value keeps it; the text ends at a raw one.
      {"n%00ame=v%00x&" + std::string("a=1\0b=2", 7), {{"n", std::string("v\0x", 3)}, {"a", "1"}}},
  };
  for (const Case& c : cases) {
    Pairs got;
    EXPECT_TRUE(DecodeQueryPairs(c.query, &got)) << c.query;
    EXPECT_EQ(got, c.want) << c.query;
  }

  std::string query = "signature=S";
  for (size_t i = 1; i < kMaxQueryPairs; i++) query += "&&k" + std::to_string(i) + "=v";
  Pairs got;
  ASSERT_TRUE(DecodeQueryPairs(query, &got));
  EXPECT_EQ(got.size(), kMaxQueryPairs);
  query += "&k=v";
  EXPECT_FALSE(DecodeQueryPairs(query, &got));
  EXPECT_TRUE(got.empty());
}

TEST(NamesTest, CredentialsAndSecrets) {
  EXPECT_TRUE(CredentialCharsValid(""));
  EXPECT_TRUE(CredentialCharsValid("abc-XYZ_09+/="));
  EXPECT_FALSE(CredentialCharsValid("a b"));
  EXPECT_FALSE(CredentialCharsValid("a:b"));
  EXPECT_TRUE(IsOwnCredentialSetting("korvane.server_token"));
  EXPECT_TRUE(IsOwnCredentialSetting("KORVANE.ENV_ID"));
  EXPECT_FALSE(IsOwnCredentialSetting("korvane.log_level"));
  for (const char* name :
       {"mysqli.default_pw", "DB_PASSWORD", "App::API_KEY", "secret_x", "x_token"}) {
    EXPECT_TRUE(LooksSecret(name)) << name;
  }
  for (const char* name : {"memory_limit", "PHP_VERSION", "App::NAME", "pwrite_mode"})
    EXPECT_FALSE(LooksSecret(name)) << name;
  EXPECT_EQ(SubProfileParent("abc:def"), "def");
  EXPECT_EQ(SubProfileParent("abc"), "");
  EXPECT_TRUE(QuerySwitch("1"));
  EXPECT_FALSE(QuerySwitch("true"));
  EXPECT_FALSE(QuerySwitch("0"));
  EXPECT_FALSE(QuerySwitch(""));
  EXPECT_EQ(DecimalPrefix32("12abc"), 12u);
  EXPECT_EQ(DecimalPrefix32("x"), 0u);
  EXPECT_EQ(DecimalPrefix32("4294967297"), 1u);
}

}  // namespace
}  // namespace korvane::ext
