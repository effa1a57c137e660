// Copyright korvane authors.

#include "client/probe/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/probe/protocol.h"
#include "testing/testing.h"

namespace korvane::probe {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The signed part is the query text before "signature=" with its separator dropped, whether that
// is "&", "&&" or ";".
TEST(NewRequest, RequestForms) {
  struct Case {
    std::vector<std::string> lines;
    std::string error;  // empty: parsed
    std::string signed_part, probe_id, probe_secret;
  };
  const Case cases[] = {
      {{"Korvane-Query: a=1&signature=xyz&aggreg_samples=2"}, "", "a=1"},
      {{"Korvane-Query: signature=xyz"}, "", ""},
      {{"Korvane-Query: a=1&&signature=x"}, "", "a=1"},
      {{"Korvane-Query: a=1;signature=x"}, "", "a=1"},
      // The later line of a kind wins.
      {{"Korvane-Query: a=1&signature=x", "Korvane-Query: b=2&signature=y"}, "", "b=2"},
      {{"Korvane-Auth: id:token", "Korvane-Query: signature=s"}, "", "", "id", "token"},
      {{"Korvane-Probe: php-8.0.3, config"}, ""},
      {{"X-Other: 1", "Korvane-Unknown: 2"}, ""},
      {{"file-format: KorvaneProbe"}, "unknown protocol"},
      {{"korvane-query: signature=x"}, "unknown protocol"},
      {{"Korvane-Query: a=1&b=2"}, "unknown protocol"},
      {{"Korvane-Auth: idtoken"}, "unknown protocol"},
      {{"Korvane-Auth: id:tok:en"}, "unknown protocol"},
      {{"Korvane-Query: a=%zz&signature=x"}, "invalid URL escape \"%zz\""},
      {{"Korvane-Query: a=1&signature=x%4"}, "invalid URL escape \"%4\""},
      {{}, "unknown protocol"},
  };
  for (const auto& c : cases) {
    auto r = NewRequest(c.lines);
    std::string label = c.lines.empty() ? "<none>" : c.lines[0];
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.status().message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(r.ok()) << label << ": " << r.status().message();
    EXPECT_EQ(r->Version, "korvane");
    EXPECT_EQ(r->Signed(), c.signed_part) << label;
    EXPECT_EQ(r->ProbeID(), c.probe_id) << label;
    EXPECT_EQ(r->ProbeSecret(), c.probe_secret) << label;
  }
}

// Values are URL-decoded ("My+Title" gives "My Title", "p%3Ac" gives "p:c"), and a repeated key
// keeps its first value.
TEST(NewRequest, QueryAccessors) {
  auto r =
      NewRequest({"Korvane-Query: profileSlot=slot&collabToken=ct&userId=u&expires=123"
                  "&agentIds=a1,request-id-x&profile_title=My+Title&sub_profile=p%3Ac"
                  "&aggreg_samples=3&aggreg_samples=9&signature=sig&config_yml=",
                  "Korvane-Probe: php-8.0.3, korvane_yml, config"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ProfileSlot(), "slot");
  EXPECT_EQ(r->CollabToken(), "ct");
  EXPECT_EQ(r->UserID(), "u");
  EXPECT_EQ(r->Expires(), "123");
  EXPECT_EQ(r->Signature(), "sig");
  EXPECT_EQ(r->ProfileTitle(), "My Title");
  EXPECT_EQ(r->SubProfile(), "p:c");
  EXPECT_EQ(r->UniqId(), "sigp:c");
  EXPECT_EQ(r->AggregSamples(), 3);  // the first value counts
  EXPECT_EQ(r->AgentIDs(), (std::vector<std::string>{"a1", "request-id-x"}));
  EXPECT_TRUE(r->Targets("a1"));
  EXPECT_TRUE(r->Targets("request-id-x"));
  EXPECT_FALSE(r->Targets("a"));
  // Targets compares single ids, so the whole joined list is not a target.
  EXPECT_FALSE(r->Targets("a1,request-id-x"));
  EXPECT_EQ(r->AgentIDsText(), "a1,request-id-x");
  EXPECT_TRUE(r->HasConfigYml());
  EXPECT_TRUE(r->hasFeature("config"));
  EXPECT_FALSE(r->hasFeature("conf"));
  EXPECT_TRUE(r->isLanguage("php"));
  EXPECT_FALSE(r->isLanguage("ph"));
  configuration::Spec spec;
  // Indexing adds the name to the spec; "node" matches no feature, and adding "php" then matches
  // "php-8.0.3".
  spec.Languages["node"];
  EXPECT_EQ(r->Language(spec), "");
  spec.Languages["php"];
  EXPECT_EQ(r->Language(spec), "php");
  const std::string id = r->ID();
  EXPECT_EQ(id.size(), 3u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r->ID(), id);  // kept
}

TEST(NewRequest, WithoutQuery) {
  auto r = NewRequest({"Korvane-Probe: php-8.0.3, config"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Signature(), "");
  EXPECT_EQ(r->ProfileSlot(), "");
  // Splitting the absent agentIds gives one empty id, so Targets("") holds while any real id
  // fails.
  EXPECT_EQ(r->AgentIDs(), std::vector<std::string>{""});
  EXPECT_TRUE(r->Targets(""));
  EXPECT_FALSE(r->Targets("a1"));
  EXPECT_EQ(r->AggregSamples(), 1);
  EXPECT_FALSE(r->HasConfigYml());
}

// A request stays with its dialogue: what it takes is bounded by its lines,
// however many pairs or items they hold, and Footprint counts all of it.
TEST(NewRequest, TakesNoMoreThanItsLines) {
  std::string pairs;
  // 300,000 "&a=" pairs make 900,000 bytes of pairs that readKey discards; the loop below makes
  // about 900 KiB of ", " separators, i.e. empty feature items.
  for (int i = 0; i < 300000; ++i) pairs += "&a=";
  std::string items;
  while (items.size() < (900 << 10)) items += ", ";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"an honest request",
       {"Korvane-Query: agentIds=a1&profileSlot=s&expires=1&signature=sig&aggreg_samples=2",
        "Korvane-Probe: php-8.2.0, korvane_yml, timespan, composer_lock, config"}},
      {"300,000 pairs after the signature",
       {"Korvane-Query: aggreg_samples=3&signature=sig&aggreg_samples=9" + pairs}},
      {"900 KiB of empty features", {"Korvane-Probe: php-8.2.0" + items + "config"}},
      {"a long value the agent reads",
       {"Korvane-Query: signature=sig&config_yml=" + std::string(900 << 10, 'c') + pairs}},
  };
  for (const auto& c : cases) {
    size_t text = 0;
    for (const auto& l : c.lines) text += l.size();
    // Trimming first makes the before figure steadier; in-use arena bytes plus mmapped blocks give
    // the heap the request adds.
    malloc_trim(0);
    [[maybe_unused]] const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    auto r = NewRequest(c.lines);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The heap, as glibc's allocator tells it.
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    // Clamped at zero, in case the heap shrank between the two readings.
    const size_t held = after - std::min(after, before);
    EXPECT_LE(held, 2 * text + 4096) << c.name;
    // Footprint must not report less than the heap actually grew.
    EXPECT_GE(r->Footprint(), held) << c.name;
#endif
    EXPECT_LE(r->Footprint(), 2 * text + 4096) << c.name;
  }
  // What the agent reads is read as before: the first value of a key counts.
  auto r = NewRequest({cases[1].lines[0], "Korvane-Probe: php-8.2.0" + items + "config"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AggregSamples(), 3);
  EXPECT_EQ(r->Signature(), "sig");
  EXPECT_TRUE(r->hasFeature("config"));
  // The empty items make hasFeature("") true, while "korvane_yml" is never a whole item of this
  // line.
  EXPECT_TRUE(r->hasFeature(""));
  EXPECT_TRUE(r->isLanguage("php"));
  EXPECT_FALSE(r->hasFeature("korvane_yml"));
  // The empty middle item shows up as a second blank between a and b.
  EXPECT_EQ(NewRequest({"Korvane-Probe: a, , b"})->FeatureList(), "a  b");
}

// Percent escapes decode before ParseInt: "%2B4" becomes "+4" and parses to 4, while a literal '+'
// decodes to a blank, so " 4" fails and gives 1, as does a value beyond int64.
TEST(NewRequest, AggregSamples) {
  const std::pair<std::string, int64_t> cases[] = {
      {"", 1},
      {"aggreg_samples=", 1},
      {"aggreg_samples=abc", 1},
      {"aggreg_samples=0", 0},
      {"aggreg_samples=-2", -2},
      {"aggreg_samples=%2B4", 4},
      {"aggreg_samples=+4", 1},
      {"aggreg_samples=99999999999999999999", 1},
  };
  for (const auto& [q, want] : cases) {
    auto r = NewRequest({"Korvane-Query: " + q + "&signature=s"});
    ASSERT_TRUE(r.ok()) << q;
    EXPECT_EQ(r->AggregSamples(), want) << q;
  }
}

// Runs a shell pipeline on input and gives its standard output.
std::string pipeThrough(const std::string& input, const std::string& cmd) {
  testing::TempDir dir("kvn-req");
  const std::string in = dir.WriteFile("in", input);
  std::string full = "cat '" + in + "' | " + cmd + " > '" + dir.Join("out") + "'";
  EXPECT_EQ(std::system(full.c_str()), 0) << full;
  return testing::ReadFile(dir.Join("out"));
}

Request requestWithConfigYml(const std::string& encoded) {
  // Encoding the query keeps base64's '+', '/', '=' and any line feeds intact through query
  // parsing.
  urlquery::Values v{{"config_yml", {encoded}}, {"signature", {"s"}}};
  auto r = NewRequest({"Korvane-Query: " + urlquery::EncodeValues(v)});
  EXPECT_TRUE(r.ok());
  return *r;
}

TEST(ReadConfigYml, DecodesWhatGzipAndBase64Made) {
  std::string yaml = testing::ReadFixture("client/probe/testdata/project.yaml");
  ASSERT_FALSE(yaml.empty());
  // base64 wraps its output in lines: the line feeds must be skipped.
  std::string encoded = pipeThrough(yaml, "gzip -c | base64");
  ASSERT_NE(encoded.find('\n'), std::string::npos);
  testing::CapturedLog log;
  std::string body = "old";
  ASSERT_TRUE(ReadConfigYml(requestWithConfigYml(encoded), &body, log.logger().get()).ok());
  EXPECT_EQ(body, yaml);
  EXPECT_THAT(log.text(), HasSubstr("DEBUG: [config_yml] Reading from probe headers"));
  EXPECT_THAT(log.text(),
              HasSubstr(fmt::format("[config_yml] Successfully read {} bytes", yaml.size())));

  // Two gzip members read as one text.
  std::string two = pipeThrough("first\n", "gzip -c") + pipeThrough("second\n", "gzip -c");
  std::string enc2 = pipeThrough(two, "base64 -w0");
  ASSERT_TRUE(ReadConfigYml(requestWithConfigYml(enc2), &body, log.logger().get()).ok());
  EXPECT_EQ(body, "first\nsecond\n");
}

// A body_after of "" disables the body check, so only the first four cases check that body stays
// "old".
TEST(ReadConfigYml, RefusesBrokenInput) {
  std::string gz = pipeThrough("metrics: {}\n", "gzip -c");
  struct Case {
    std::string encoded;
    std::string error;
    std::string body_after;  // the body starts as "old"
  };
  const Case cases[] = {
      {"", "", "old"},
      {"!!!notbase64", "illegal base64 data at input byte 0", "old"},
      {pipeThrough("plain text, not gzip", "base64 -w0"), "gzip: invalid header", "old"},
      {pipeThrough("abc", "base64 -w0"), "unexpected EOF", "old"},
      // Cut inside the compressed data: what was read stays.
      {pipeThrough(gz.substr(0, gz.size() - 10), "base64 -w0"), "unexpected EOF", ""},
      {pipeThrough("", "gzip -c | base64 -w0"), "[config_yml] No content provided", ""},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    std::string body = "old";
    Status st = ReadConfigYml(requestWithConfigYml(c.encoded), &body, log.logger().get());
    EXPECT_EQ(st.message(), c.error) << c.encoded;
    if (c.body_after != "") {
      EXPECT_EQ(body, c.body_after) << c.encoded;
    }
    if (c.error.empty()) {
      EXPECT_THAT(log.text(), HasSubstr("[config_yml] No content provided, continuing"));
    } else if (c.error[0] != '[') {
      EXPECT_THAT(log.text(),
                  HasSubstr("ERROR: [config_yml] Error while reading header: " + c.error));
    } else {
      EXPECT_THAT(log.text(), HasSubstr("ERROR: [config_yml] No content provided"));
    }
  }
}

// The payload is built in memory with zlib in gzip mode (window bits 16 + MAX_WBITS) at level 9.
TEST(ReadConfigYml, RefusesDecompressionBomb) {
  // 64 MiB of zeros squeeze into about 64 KiB of gzip.
  std::string bomb;
  {
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(1 << 20, '\0');
    char out[1 << 16];
    // 64 chunks of 1 MiB, the last with Z_FINISH; the inner loop drains output until deflate
    // leaves room in the buffer, so no compressed bytes are lost.
    for (int i = 0; i < 64; i++) {
      zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
      zs.avail_in = zeros.size();
      int flush = i == 63 ? Z_FINISH : Z_NO_FLUSH;
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out);
        zs.avail_out = sizeof out;
        deflate(&zs, flush);
        bomb.append(out, sizeof out - zs.avail_out);
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  ASSERT_LT(bomb.size(), 200000u);
  std::string encoded = pipeThrough(bomb, "base64 -w0");
  testing::CapturedLog log;
  std::string body = "old";
  Status st = ReadConfigYml(requestWithConfigYml(encoded), &body, log.logger().get());
  // The message gives the limit, kMaxProjectFileSize, in bytes; 64 MiB of output is well past it.
  EXPECT_EQ(st.message(), "decompressed file exceeds the limit of 16777216 bytes");
  // Going over the limit leaves the body empty, not with the partial text.
  EXPECT_THAT(body, IsEmpty());
}

// The file-format values are matched exactly and case-sensitively; any other non-empty payload
// counts as the profiler protocol.
TEST(Protocol, DetectProtocol) {
  EXPECT_EQ(DetectProtocol({}).status().message(), "invalid protocol, payload is empty");
  EXPECT_EQ(*DetectProtocol({"file-format: KorvaneApm"}), "apm");
  EXPECT_EQ(*DetectProtocol({"file-format: KorvaneApmRequestProfileQuery"}),
            "apm-request-profile-query");
  EXPECT_EQ(*DetectProtocol({"file-format: korvaneapm"}), "profiler");
  EXPECT_EQ(*DetectProtocol({"Korvane-Query: x"}), "profiler");
}

TEST(Protocol, ProgressInSinglePrecision) {
  const std::tuple<int64_t, int64_t, int> cases[] = {
      {52, 100, 52}, {58, 100, 58}, {0, 3, 33},  {1, 3, 66},
      {3, 3, 100},   {5, 3, 100},   {0, 1, 100}, {-5, 3, 0},
  };
  // The result is held to 0..100: 5 of 3 gives 100 and -5 of 3 gives 0.
  for (const auto& [n, c, want] : cases) EXPECT_EQ(Progress(n, c), want) << n << "/" << c;
}

TEST(Protocol, KeysLifetimeAndBackoff) {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Ten hours into a 24-hour lifetime leave 14 hours, 50,400 seconds; past the end gives 0.
  EXPECT_EQ(KeysLifetime(now - hours(10), hours(24), now), 50400);
  EXPECT_EQ(KeysLifetime(now - hours(25), hours(24), now), 0);
  // Part of a second left is a second: 0 would tell the probe the keys are gone.
  EXPECT_EQ(KeysLifetime(now, milliseconds(1999), now), 2);
  EXPECT_EQ(KeysLifetime(now - hours(24) + nanoseconds(1), hours(24), now), 1);
  EXPECT_EQ(KeysLifetime(now - hours(24), hours(24), now), 0);
  nanoseconds w{0};
  std::vector<int64_t> ms;
  for (int i = 0; i < 3; i++) {
    w = NextBackoffWait(w);
    ms.push_back(duration_cast<milliseconds>(w).count());
  }
  // Each wait doubles, starting at one second when the previous wait is zero.
  EXPECT_EQ(ms, (std::vector<int64_t>{1000, 2000, 4000}));
  for (int i = 0; i < 80; i++) w = NextBackoffWait(w);
  EXPECT_GT(w.count(), 0);  // saturates, never wraps
}

TEST(Protocol, MaskPayloadLine) {
  // The auth header is matched in either case and its whole value is hidden.
  EXPECT_EQ(MaskPayloadLine("Korvane-Auth: id:secret"), "Korvane-Auth: ****");
  EXPECT_EQ(MaskPayloadLine("korvane-auth: id:secret"), "korvane-auth: ****");
  EXPECT_EQ(MaskPayloadLine("Korvane-Query: a=1&signature=ABCDEFGH&x=2"),
            "Korvane-Query: a=1&signature=ABCD****&x=2");
  // Up to four signature characters are kept, so a shorter signature shows whole, followed by
  // "****".
  EXPECT_EQ(MaskPayloadLine("Korvane-Query: signature=AB"), "Korvane-Query: signature=AB****");
  // Only query lines are masked; the same key on another line is left as it is.
  EXPECT_EQ(MaskPayloadLine("uri: /x?signature=keep"), "uri: /x?signature=keep");
}

}  // namespace
}  // namespace korvane::probe
