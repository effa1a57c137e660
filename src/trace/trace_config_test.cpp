// Copyright korvane authors.

#include "src/trace/config.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace korvane::ext {
namespace {

// Serves a reply as the agent stream would: line by line with their line
// feeds; past the end every read fails.
class Reply : public TraceReplySource {
 public:
  explicit Reply(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      lines_.push_back(text.substr(start, end - start));
      start = end;
    }
  }
  bool Next(std::string_view* line) override {
    if (next_ >= lines_.size()) return false;
    *line = lines_[next_++];
    return true;
  }
  void Log(int level, const char* message) override {
    log += std::to_string(level) + " " + message + "\n";
  }
  void Lock(const char* reason) override { locked = reason; }

  std::string log;
  std::string locked;

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

class TraceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { kvn_trace_config_init(&config_); }
  void TearDown() override { kvn_trace_config_free(&config_); }
  TraceReplyStatus Read(const std::string& text, Reply** out = nullptr) {
    replies_.emplace_back(text);
    if (out != nullptr) *out = &replies_.back();
    return ReadTraceReply(&replies_.back(), &config_);
  }
  kvn_trace_config config_;
  std::vector<Reply> replies_;
};

TEST_F(TraceConfigTest, StatusLines) {
  struct Case {
    std::string reply;
    TraceReplyStatus status;
    std::string lock;
  } cases[] = {
      {"status: success=true&update_config=false\n\n", TraceReplyStatus::kCurrent, ""},
      {"status: error=Invalid+APM+payload%3A+x&success=false\n\n", TraceReplyStatus::kRefused,
       "Received a response from the agent to stop sending APM traces"},
      {"status: success=maybe\n\n", TraceReplyStatus::kUnknown,
       "Received an unknown response from the agent"},
      {"status: update_config=true\n\n", TraceReplyStatus::kUnknown,
       "Received an unknown response from the agent"},
      {"HTTP/1.1 200 OK\n\n", TraceReplyStatus::kUnknown,
       "Received an unknown response from the agent"},
      {"status: success=true", TraceReplyStatus::kUnknown,
       "Received an unknown response from the agent"},
      {"", TraceReplyStatus::kReadFailed, ""},
      // No update_config: an update follows.
      {"status: success=true\nsample-rate: 0.5\n\n", TraceReplyStatus::kUpdated, ""},
  };
  for (const Case& c : cases) {
    kvn_trace_config_free(&config_);
    kvn_trace_config_init(&config_);
    Reply* reply = nullptr;
    EXPECT_EQ(Read(c.reply, &reply), c.status) << c.reply;
    EXPECT_EQ(reply->locked, c.lock) << c.reply;
  }
  EXPECT_EQ(config_.sample_rate, 0.5);
}

TEST_F(TraceConfigTest, FullConfiguration) {
  Reply* reply = nullptr;
  ASSERT_EQ(
      Read("status: success=true&update_config=true\n"
           "config-version: v42\n"
           "key-page(\nid: kp1\nmatcher-type: uri\nmatcher-pattern: =/checkout\nhttp-method: POST\n"
           "profile: true\n)\n"
           // No http-method: any; no matcher-type: stored empty.
           "key-page(\nid: kp2\nmatcher-pattern: #^/a#\nprofile: false\n)\n"
           "timespan: =App\\Kernel::handle\n"
           "timespan: ^Doctrine\\\n"
           "timespan: ~bad\n"
           "fn-args: PDO::exec 1\n"
           "sample-rate: 0.25\n"
           "extended-sample-rate: not-a-number\n"
           "timespan-time-threshold: 250\n"
           "browser-key: bk\n"
           "something-new: 1\n"
           "\n",
           &reply),
      TraceReplyStatus::kUpdated);
  EXPECT_STREQ(config_.version, "v42");
  ASSERT_EQ(config_.key_pages.count, 2u);
  const kvn_key_page& p1 = config_.key_pages.items[0];
  EXPECT_STREQ(p1.id, "kp1");
  EXPECT_STREQ(p1.matcher_type, "uri");
  EXPECT_STREQ(p1.matcher_pattern, "=/checkout");
  EXPECT_STREQ(p1.http_method, "POST");
  EXPECT_EQ(p1.profile, 1);
  const kvn_key_page& p2 = config_.key_pages.items[1];
  EXPECT_STREQ(p2.http_method, "*");
  EXPECT_STREQ(p2.matcher_type, "");
  EXPECT_EQ(p2.profile, 0);
  ASSERT_EQ(config_.timespans.count, 2u);
  EXPECT_EQ(config_.timespans.items[0].kind, KVN_TIMESPAN_SELECTOR_EXACT);
  EXPECT_STREQ(config_.timespans.items[0].name, "App\\Kernel::handle");
  EXPECT_EQ(config_.timespans.items[1].kind, KVN_TIMESPAN_SELECTOR_PREFIX);
  ASSERT_EQ(config_.fn_args.count, 1u);
  EXPECT_STREQ(config_.fn_args.items[0].text, "PDO::exec 1");
  EXPECT_EQ(config_.sample_rate, 0.25);
  EXPECT_EQ(config_.extended_sample_rate, 0.0);  // unreadable: unchanged
  EXPECT_EQ(config_.timespan_time_threshold, 250000u);
  EXPECT_NE(reply->log.find("APM: Received a malformed timespan selector"), std::string::npos);
  EXPECT_NE(reply->log.find("APM: Cannot decode extended-sample-rate"), std::string::npos);
  EXPECT_EQ(reply->locked, "");
}

// The reply is read at request end, while the locale a script set is still in
// force: a decimal-comma locale changes neither what a rate reads as nor how
// the log writes it.
TEST_F(TraceConfigTest, RatesUnderADecimalCommaLocale) {
  if (!korvane::testing::HasLocaledef()) GTEST_SKIP() << "localedef is not installed";
  korvane::testing::TempDir dir("kvnlocale");
  ASSERT_TRUE(korvane::testing::MakeUtf8Locale(dir.path(), "de_DE"));
  setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  struct Restore {
    ~Restore() {
      setlocale(LC_ALL, "C");
      unsetenv("LOCPATH");
    }
  } restore;
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  struct Case {
    std::string value;
    double rate;  // -1: unreadable, the earlier rate stays
    std::string logged;
  } cases[] = {
      {"0.25", 0.25, "0.25"},
      {"0.500000", 0.5, "0.5"},
      {"1", 1, "1"},
      {" +0.125", 0.125, "0.125"},
      {"2.5e-1", 0.25, "0.25"},
      {"0.0000001", 1e-7, "1e-07"},
      {"0,75", 0, "0"},  // the number ends at the comma, as the agent never writes one
      {"one", -1, ""},
  };
  for (const Case& c : cases) {
    kvn_trace_config_free(&config_);
    kvn_trace_config_init(&config_);
    config_.extended_sample_rate = 0.9;
    Reply* reply = nullptr;
    ASSERT_EQ(Read("status: success=true\nsample-rate: " + c.value +
                       "\nextended-sample-rate: " + c.value + "\n\n",
                   &reply),
              TraceReplyStatus::kUpdated);
    if (c.rate < 0) {
      EXPECT_EQ(config_.sample_rate, 1.0) << c.value;
      EXPECT_EQ(config_.extended_sample_rate, 0.9) << c.value;
      EXPECT_NE(reply->log.find("Cannot decode sample-rate"), std::string::npos) << reply->log;
      continue;
    }
    EXPECT_EQ(config_.sample_rate, c.rate) << c.value;
    EXPECT_EQ(config_.extended_sample_rate, c.rate) << c.value;
    EXPECT_NE(reply->log.find("APM: sample-rate updated to \"" + c.logged + "\""),
              std::string::npos)
        << reply->log;
    EXPECT_NE(reply->log.find("APM: extended-sample-rate updated to \"" + c.logged + "\""),
              std::string::npos)
        << reply->log;
  }
}

TEST_F(TraceConfigTest, EachUpdateReplacesTheLists) {
  ASSERT_EQ(Read("status: success=true&update_config=true\nconfig-version: 1\n"
                 "key-page(\nid: old\nmatcher-type: uri\nmatcher-pattern: =/old\nprofile: true\n)\n"
                 "key-page(\nid: gone\nmatcher-type: uri\nmatcher-pattern: =/gone\n)\n"
                 "timespan: =f\nfn-args: g 1\n\n"),
            TraceReplyStatus::kUpdated);
  ASSERT_EQ(config_.key_pages.count, 2u);
  ASSERT_EQ(
      Read("status: success=true&update_config=true\nconfig-version: 2\n"
           "key-page(\nid: new\nmatcher-type: uri\nmatcher-pattern: =/old\nprofile: false\n)\n\n"),
      TraceReplyStatus::kUpdated);
  EXPECT_STREQ(config_.version, "2");
  ASSERT_EQ(config_.key_pages.count, 1u);
  EXPECT_STREQ(config_.key_pages.items[0].id, "new");
  EXPECT_EQ(config_.key_pages.items[0].profile, 0);
  EXPECT_EQ(config_.timespans.count, 0u);
  EXPECT_EQ(config_.fn_args.count, 0u);
  // A reply that says the configuration is current changes nothing.
  ASSERT_EQ(Read("status: success=true&update_config=false\n\n"), TraceReplyStatus::kCurrent);
  EXPECT_EQ(config_.key_pages.count, 1u);
}

TEST_F(TraceConfigTest, ListsGrowInOrder) {
  std::string reply = "status: success=true\n";
  for (int i = 0; i < 23; i++) {
    reply += "key-page(\nid: p" + std::to_string(i) + "\nmatcher-pattern: =/" + std::to_string(i) +
             "\n)\n";
    reply += "timespan: ^t" + std::to_string(i) + "\nfn-args: f" + std::to_string(i) + " 1\n";
  }
  ASSERT_EQ(Read(reply + "\n"), TraceReplyStatus::kUpdated);
  ASSERT_EQ(config_.key_pages.count, 23u);
  ASSERT_EQ(config_.timespans.count, 23u);
  ASSERT_EQ(config_.fn_args.count, 23u);
  EXPECT_LE(config_.key_pages.count, config_.key_pages.capacity);
  for (uint32_t i = 0; i < 23; i++) {
    EXPECT_EQ(std::string(config_.key_pages.items[i].id), "p" + std::to_string(i));
    EXPECT_EQ(std::string(config_.timespans.items[i].name), "t" + std::to_string(i));
  }
}

TEST_F(TraceConfigTest, TooLongAndBrokenEntries) {
  const std::string id40(40, 'i');
  const std::string version64(64, 'v');
  Reply* reply = nullptr;
  ASSERT_EQ(Read("status: success=true\nconfig-version: keep\n\n"), TraceReplyStatus::kUpdated);
  ASSERT_EQ(Read("status: success=true\n"
                 "config-version: " +
                     version64 +
                     "\n"
                     "config-version: \n"
                     "key-page(\nid: " +
                     id40 +
                     "\nmatcher-pattern: =/x\n)\n"
                     "key-page(\nid: ok\nmatcher-pattern: =/y\nid: \n)\n"
                     "key-page(\nmatcher-pattern: =/z\n)\n"
                     "key-page(\nid: nopattern\n)\n"
                     "fn-args: " +
                     std::string(512, 'f') +
                     "\n"
                     "timespan: =" +
                     std::string(256, 't') +
                     "\n"
                     "timespan: =\n"
                     "\n",
                 &reply),
            TraceReplyStatus::kUpdated);
  EXPECT_STREQ(config_.version, "keep");
  ASSERT_EQ(config_.key_pages.count, 1u);
  EXPECT_STREQ(config_.key_pages.items[0].id, "ok");
  EXPECT_EQ(config_.fn_args.count, 0u);
  EXPECT_EQ(config_.timespans.count, 0u);
  for (const char* line :
       {"APM: Could not read config-version value (too long?)",
        "APM: Could not read config-version value (missing?)",
        "APM: Could not read key-page ID, key-page discarded",
        "APM: key-page cannot process: id: \n", "APM: key-page missing an id",
        "APM: key-page missing a matcher-pattern", "APM: Could not read fn-args value (too long?)",
        "APM: Could not read timespan value (too long?)",
        "APM: Could not read timespan value (missing?)"}) {
    EXPECT_NE(reply->log.find(line), std::string::npos) << line << "\n" << reply->log;
  }
}

// A key page's field takes any run of blanks after its colon, or none; blanks
// inside the value stay.
TEST_F(TraceConfigTest, KeyPageFieldsTakeAnyBlanksAfterTheColon) {
  struct Case {
    std::string block;
    const char* id;  // null: the page is dropped
    const char* method;
    const char* type;
    const char* pattern;
  } cases[] = {
      {"id:a\nhttp-method:GET\nmatcher-type:uri\nmatcher-pattern:=/a\n", "a", "GET", "uri", "=/a"},
      {"id:   b\nmatcher-type:\t controller\nmatcher-pattern: \t#b c#\n", "b", "*", "controller",
       "#b c#"},
      {"id: c\nmatcher-pattern:\n", nullptr, nullptr, nullptr, nullptr},
      {"id:\t\nmatcher-pattern: =/d\n", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Reply* reply = nullptr;
    ASSERT_EQ(Read("status: success=true\nkey-page(\n" + c.block + ")\n\n", &reply),
              TraceReplyStatus::kUpdated);
    if (c.id == nullptr) {
      EXPECT_EQ(config_.key_pages.count, 0u) << c.block;
      EXPECT_NE(reply->log.find("APM: key-page cannot process:"), std::string::npos)
          << c.block << reply->log;
      continue;
    }
    ASSERT_EQ(config_.key_pages.count, 1u) << c.block << reply->log;
    const kvn_key_page& page = config_.key_pages.items[0];
    EXPECT_STREQ(page.id, c.id);
    EXPECT_STREQ(page.http_method, c.method);
    EXPECT_STREQ(page.matcher_type, c.type);
    EXPECT_STREQ(page.matcher_pattern, c.pattern);
  }
}

// The threshold is kept in 32 bits of microseconds; the log names the value in force.
TEST_F(TraceConfigTest, TimespanThresholdIsClampedAndLoggedAsKept) {
  struct Case {
    const char* value;
    uint32_t us;
    const char* logged;
  } cases[] = {
      {"250", 250000, "250"},
      {"4294967", 4294967000u, "4294967"},
      {"4294968", 4294967000u, "4294967"},
      {"12345678901234567890", 4294967000u, "4294967"},
      {"99999999999999999999999999", 4294967000u, "4294967"},
      {"x", 0, "0"},
  };
  for (const Case& c : cases) {
    Reply* reply = nullptr;
    ASSERT_EQ(
        Read(std::string("status: success=true\ntimespan-time-threshold: ") + c.value + "\n\n",
             &reply),
        TraceReplyStatus::kUpdated);
    EXPECT_EQ(config_.timespan_time_threshold, c.us) << c.value;
    EXPECT_NE(reply->log.find(std::string("APM: timespan-time-threshold updated to \"") + c.logged +
                              "\""),
              std::string::npos)
        << c.value << "\n"
        << reply->log;
  }
}

TEST_F(TraceConfigTest, ReadFailureKeepsWhatWasRead) {
  Reply* reply = nullptr;
  ASSERT_EQ(Read("status: success=true\nconfig-version: 7\nsample-rate: 0.1\nkey-page(\nid: half\n",
                 &reply),
            TraceReplyStatus::kUpdated);
  EXPECT_STREQ(config_.version, "7");
  EXPECT_EQ(config_.sample_rate, 0.1);
  EXPECT_EQ(config_.key_pages.count, 0u);
  EXPECT_NE(reply->log.find("could not read from socket"), std::string::npos);
  EXPECT_EQ(reply->locked, "");
}

}  // namespace
}  // namespace korvane::ext
