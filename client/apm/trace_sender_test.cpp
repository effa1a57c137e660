// Copyright korvane authors.
#include "client/apm/trace_sender.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>

#include "client/memory/memory.h"
#include "client/statsd/statsd.h"
#include "log/handler.h"
#include "testing/apm_traces.h"
#include "testing/loopback.h"
#include "tools/standin/standin.h"

namespace korvane::apm {
namespace {

using standin::Reply;
using standin::StandIn;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::CapturedLog;
using testing::NextBatch;
using testing::RandomText;
using testing::TraceLines;

// Holds the first thread that logs a message holding `text` until Release (or
// the handle's end), as a log written to a slow disk would; the other threads
// log on.
class LogHold {
 public:
  LogHold(log::Logger& logger, std::string text)
      : handler_(std::make_shared<handler>(std::move(text))) {
    logger.PushHandler(handler_);
  }
  ~LogHold() { Release(); }
  // Whether a thread is held, waiting for one a minute at most.
  bool Held() const {
    std::unique_lock lock(handler_->mu);
    return handler_->changed.wait_for(lock, seconds(60), [&] { return handler_->held; });
  }
  void Release() {
    std::lock_guard lock(handler_->mu);
    handler_->released = true;
    handler_->changed.notify_all();
  }

 private:
  struct handler final : log::HandlerInterface {
    explicit handler(std::string t) : text(std::move(t)) {}
    void Handle(log::Record record) override {
      if (record.Message.find(text) == std::string::npos) return;
      std::unique_lock lock(mu);
      if (std::exchange(held, true)) return;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    void Close() override {}
    std::shared_ptr<log::Formatter> GetFormatter() const override { return nullptr; }
    log::Severity GetSeverity() const override { return log::Severity::kTrace; }
    Status PopProcessor() override { return Status::OK(); }
    void PushProcessor(std::shared_ptr<log::Processor>) override {}
    bool Accepts(log::Severity) const override { return true; }
    void SetFormatter(std::shared_ptr<log::Formatter>) override {}
    void SetSeverity(log::Severity) override {}

    const std::string text;
    std::mutex mu;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
  };
  std::shared_ptr<handler> handler_;
};

class TraceSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StandIn::Start({});
    ASSERT_TRUE(s.ok());
    service_ = std::move(*s);
    setenv("KORVANE_APM_COLLECTOR", service_->URL().c_str(), 1);
    client_ = http::NewClient("server-id", "server-token", seconds(10), log_.logger());
    api_ = http::NewAgentService(service_->URL(), "server-id", "server-token", client_);
    api_->SetClock(&clock_);
    APMOptions o;
    o.timers = &timers_;
    apm_ = NewAPM(log_.logger(), 100, hours(100), nullptr, o);
    auto sd = statsd::New(udp_.URL(), "korvane", log_.logger(), {.timers = &timers_});
    ASSERT_TRUE(sd.ok());
    statsd_ = *sd;
  }
  void TearDown() override {
    sender_.reset();
    unsetenv("KORVANE_APM_COLLECTOR");
  }

  void makeSender(int64_t maxRetries = -1, bool withStatsd = true) {
    sender_ = NewTraceSender(apm_, api_, withStatsd ? statsd_ : nullptr, log_.logger(), maxRetries,
                             {.timers = &timers_});
  }
  std::shared_ptr<http::APMTracesBatch> batch(const std::string& creds, Duration ttl = hours(1),
                                              int64_t dropped = 3) {
    return http::NewAPMTracesBatch(creds, "gzip-bytes", dropped, clock_.WallNow() + ttl);
  }
  // A batch of these credentials, whose bucket the extension's configuration
  // request made (an upload's answer makes none).
  TraceQueueEntry entry(const std::string& creds, Duration ttl = hours(1)) {
    ProbeConfig cfg;
    EXPECT_TRUE(apm_->AddTrace({"korvane-auth: " + creds, "capabilities: noop"}, &cfg).ok());
    return NewTraceQueueEntry(batch(creds, ttl), clock_.WallNow());
  }
  size_t apmRequests() const { return service_->Requests("POST /apm").size(); }
  // The intake the sender drains, with a bound on the traces it holds; by
  // default each trace its own batch.
  void boundIntake(size_t bound, int64_t tracesThreshold = 1) {
    APMOptions o;
    o.timers = &timers_;
    o.heldTraceLimit = bound;
    apm_ = NewAPM(log_.logger(), tracesThreshold, hours(100), nullptr, o);
  }
  // A trace of 1 MB marked "n: <i>" under id:tok, its own batch on an intake
  // made by boundIntake, queued for its upload as the feeder does.
  std::shared_ptr<http::APMTracesBatch> queueMarkedTrace(int i, size_t bound) {
    ProbeConfig cfg;
    EXPECT_TRUE(apm_->AddTrace(TraceLines("id:tok", {"n: " + std::to_string(i),
                                                     "x-fill: " + RandomText(1000000, i)}),
                               &cfg)
                    .ok());
    auto batch = NextBatch(*apm_);
    EXPECT_NE(batch, nullptr) << i;
    if (batch) sender_->queue().PushRawTrace(batch);
    EXPECT_LE(apm_->heldTraceBytes(), bound) << i;
    return batch;
  }
  // Holds every upload the service takes until Open (or its end).
  struct Gate {
    std::latch latch{1};
    bool opened = false;
    void Open() {
      if (!std::exchange(opened, true)) latch.count_down();
    }
    ~Gate() { Open(); }
  };
  void gateUploads(Gate& gate) {
    service_->SetHandler("POST /apm", [&gate](const standin::Recorded&) {
      gate.latch.wait();
      return Reply{204, "", ""};
    });
  }

  CapturedLog log_;
  FakeClock clock_;
  TimerService timers_{&clock_};
  korvane::testing::UdpSink udp_;
  std::unique_ptr<StandIn> service_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<http::AgentService> api_;
  std::shared_ptr<APM> apm_;
  std::shared_ptr<statsd::Client> statsd_;
  std::shared_ptr<TraceSender> sender_;
};

TEST_F(TraceSenderTest, MaxRetriesSetting) {
  for (auto [given, want] : {std::pair{-1, 20}, {0, 20}, {3, 3}, {50, 50}}) {
    makeSender(given);
    EXPECT_EQ(sender_->maxRetries(), want);
  }
}

TEST_F(TraceSenderTest, StatusTable) {
  makeSender();
  const std::string config = R"({"sample_rate":0.5,"key_pages":[{"id":"kp","profile":true}]})";
  struct Case {
    const char* name;
    Reply reply;
    bool statsd;          // "apm.trace-send" counted
    bool retried;         // back in the queue after the first back-off step
    bool banned;          // traces of the credentials refused afterwards
    std::string version;  // the bucket's configuration version afterwards
    std::string log;
  } cases[] = {
      {"204", Reply{204, "", ""}, true, false, false, "_default_",
       "No need to update bucket (c204:tok) configuration, still in version \"_default_\""},
      {"200 with version",
       Reply{200, config, "application/json", {{"Korvane-APM-Config-Version", "v9"}}}, true, false,
       false, "v9", "APM request successfully sent."},
      {"200 without version", Reply{200, config}, true, false, false, "",
       "APM request successfully sent."},
      {"200 empty", Reply{200, "", "application/json"}, true, false, false, "_default_",
       "Cannot decode APM configuration (c200e:tok)"},
      {"200 duplicate key page", Reply{200, R"({"key_pages":[{"id":"a"},{"id":"a"}]})"}, true,
       false, false, "_default_", "Cannot decode APM configuration (c200d:tok)"},
      {"302", Reply{302, "", "text/plain"}, false, false, false, "_default_",
       "Error detected during APM events upload:"},
      {"404", Reply{404, R"({"message":"no env"})"}, false, false, true, "_default_",
       "Ban APM bucket 'c404:tok'"},
      {"503", Reply{503, ""}, false, true, false, "_default_",
       "Error detected during APM events upload:"},
  };
  const std::string creds[] = {"c204:tok",  "c200v:tok", "c200n:tok", "c200e:tok",
                               "c200d:tok", "c302:tok",  "c404:tok",  "c503:tok"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    log_.Clear();
    service_->ClearRequests();
    service_->Push("POST /apm", c.reply);
    sender_->queue().Push(entry(creds[i]));  // a second batch of the same credentials, waiting
    sender_->sendOne(entry(creds[i]));
    ASSERT_EQ(apmRequests(), 1u) << c.name;
    const auto rec = service_->Requests("POST /apm")[0];
    EXPECT_EQ(rec.BasicAuth(), creds[i]);
    EXPECT_EQ(rec.Header("Korvane-Apm-Dropped-Traces"), "3");
    EXPECT_EQ(rec.Header("Korvane-Apm-Config-Version"), "_default_");
    EXPECT_TRUE(log_.Contains(c.log)) << c.name << "\n" << log_.text();
    EXPECT_TRUE(log_.Contains("Releasing APM request.")) << c.name;
    EXPECT_EQ(udp_.Next(seconds(c.statsd ? 5 : 0)), c.statsd ? "korvane.apm.trace-send:1|c" : "")
        << c.name;

    auto [label, version] = apm_->getBucketLabelAndVersion(creds[i]);
    if (std::string(c.name) == "200 without version") {
      EXPECT_EQ(version.size(), 40u) << "the SHA-1 of the body";
      EXPECT_EQ(version, "9429fcfede1159a5fa31b95bb3e77cea3952d742") << "sha1sum of " << config;
    } else {
      EXPECT_EQ(version, c.version) << c.name;
    }
    ProbeConfig cfg;
    Status st = apm_->AddTrace(TraceLines(creds[i]), &cfg);
    EXPECT_EQ(!st.ok(), c.banned) << c.name << ": " << st.message();
    // A ban takes the waiting batches of those credentials out of the queue.
    EXPECT_EQ(sender_->queue().Len(), c.banned ? 0u : 1u) << c.name;
    clock_.Advance(seconds(1));
    EXPECT_EQ(sender_->queue().Len(), (c.banned ? 0u : 1u) + (c.retried ? 1u : 0u)) << c.name;
    while (sender_->queue().Pop()) {
    }
  }
}

// What the service answers about credentials whose bucket went (the label
// and version an upload sends, a configuration, a ban) makes no bucket: at
// the cap, each made again would have pushed out buckets with the traces
// they held. The ban holds all the same.
TEST_F(TraceSenderTest, TheServicesAnswersMakeNoBucket) {
  boundIntake(1 << 20, 100);  // 8 buckets at most
  makeSender();
  ProbeConfig cfg;
  const size_t most = apm_->bucketsMax();
  for (size_t i = 0; i < most; ++i) {
    ASSERT_TRUE(apm_->AddTrace(TraceLines("waiting" + std::to_string(i) + ":tok"), &cfg).ok());
  }
  const size_t held = apm_->heldTraceBytes();
  const std::string config = R"({"sample_rate":0.5})";
  const Reply replies[] = {
      Reply{200, config, "application/json", {{"Korvane-APM-Config-Version", "v2"}}},
      Reply{204, "", ""},
      Reply{503, ""},
      Reply{404, ""},
  };
  for (size_t i = 0; i < std::size(replies); ++i) {
    service_->Push("POST /apm", replies[i]);
    const std::string creds = "gone" + std::to_string(i) + ":tok";
    sender_->sendOne(NewTraceQueueEntry(batch(creds), clock_.WallNow()));
    EXPECT_EQ(service_->Requests("POST /apm").back().Header("Korvane-Apm-Config-Version"),
              "_default_");
    EXPECT_EQ(apm_->bucketCount(), most) << replies[i].status;
    EXPECT_EQ(apm_->heldTraceBytes(), held) << replies[i].status;
  }
  EXPECT_FALSE(log_.Contains("Remove bucket")) << log_.text();
  EXPECT_FALSE(log_.Contains("trace buckets dropped"));
  EXPECT_TRUE(log_.Contains("Ban APM bucket 'gone3:tok'"));
  // The credentials trace again: the bucket made then has the defaults, and
  // the ban.
  ASSERT_TRUE(apm_->AddTrace(TraceLines("gone0:tok"), &cfg).ok());
  EXPECT_EQ(cfg.AgentConfigVersion, "_default_");
  EXPECT_EQ(cfg.SampleRate, 1.0);
  Status st = apm_->AddTrace(TraceLines("gone3:tok"), &cfg);
  EXPECT_NE(st.message().find("bucket is banned until"), std::string::npos) << st.message();
}

TEST_F(TraceSenderTest, SameConfigurationBodyTwiceChangesNothing) {
  makeSender();
  const std::string body = R"({"sample_rate":0.25})";
  service_->SetDefault("POST /apm", Reply{200, body});
  sender_->sendOne(entry("id:tok"));
  const std::string v1 = apm_->getBucketLabelAndVersion("id:tok").second;
  log_.Clear();
  sender_->sendOne(entry("id:tok"));
  EXPECT_EQ(service_->Requests("POST /apm")[1].Header("Korvane-Apm-Config-Version"), v1);
  EXPECT_TRUE(
      log_.Contains("Bucket configuration has not changed (id:tok), still version '" + v1 + "'"));
}

TEST_F(TraceSenderTest, BackOffScheduleUntilMaxRetries) {
  makeSender(13);
  service_->SetDefault("POST /apm", Reply{503, R"({"message":"down"})"});
  // 1, 2, 4 ... 1024 seconds, then 30 minutes for every later retry.
  std::vector<Duration> waits;
  for (int i = 0; i <= 10; ++i) waits.push_back(seconds(int64_t{1} << i));
  waits.push_back(minutes(30));
  waits.push_back(minutes(30));
  waits.push_back(minutes(30));
  TraceQueueEntry e = entry("id:tok", hours(24 * 30));
  for (size_t i = 0; i < waits.size(); ++i) {
    sender_->sendOne(std::move(e));
    clock_.Advance(waits[i] - seconds(1));
    EXPECT_EQ(sender_->queue().Len(), 0u) << "retry " << i;
    clock_.Advance(seconds(1));
    auto back = sender_->queue().Pop();
    if (i + 1 < waits.size()) {
      ASSERT_TRUE(back.has_value()) << "retry " << i;
      EXPECT_EQ(back->RetryCount, static_cast<int64_t>(i + 1));
      e = std::move(*back);
    } else {
      // The 14th failure: its count 14 is above 13, the policy drops it on return.
      EXPECT_FALSE(back.has_value());
    }
  }
  EXPECT_EQ(apmRequests(), waits.size());
  EXPECT_EQ(log_.Count("Unable to send APM traces after 13 retry attempts."), 1u);
}

TEST_F(TraceSenderTest, RetryAfterIsFollowedCappedAndNeverOutlivesTheBatch) {
  makeSender();
  struct Case {
    const char* name;
    std::string retryAfter;
    Duration ttl;
    Duration wait;  // when the batch is back; 0: dropped at once
  } cases[] = {
      {"in the past", "Wed, 21 Oct 2015 07:28:00 GMT", hours(1), Duration::zero()},
      {"120 seconds", "120", hours(1), seconds(120)},
      {"beyond the longest interval", "7200", hours(3), minutes(30)},
      {"past what the clock holds", "Fri, 31 Dec 9999 23:59:59 GMT", hours(3), minutes(30)},
      {"before what the clock holds", "Mon, 01 Jan 0001 00:00:00 GMT", hours(1), Duration::zero()},
      {"after the batch's expiry", "1200", minutes(10), Duration(-1)},
  };
  for (const auto& c : cases) {
    log_.Clear();
    service_->Push("POST /apm",
                   Reply{503, "", "application/json", {{"Retry-After", c.retryAfter}}});
    sender_->sendOne(entry("id:tok", c.ttl));
    if (c.wait < Duration::zero()) {
      EXPECT_TRUE(log_.Contains("Evicting expired traces.")) << c.name;
      clock_.Advance(hours(2));
      EXPECT_EQ(sender_->queue().Len(), 0u) << c.name;
      continue;
    }
    if (c.wait > Duration::zero()) {
      clock_.Advance(c.wait - seconds(1));
      EXPECT_EQ(sender_->queue().Len(), 0u) << c.name;
    }
    clock_.Advance(c.wait > Duration::zero() ? Duration(seconds(1)) : Duration::zero());
    EXPECT_EQ(sender_->queue().Len(), 1u) << c.name;
    while (sender_->queue().Pop()) {
    }
  }
}

// A hostile service's configuration is bounded before it meets a clock or an
// integer: a TTL of centuries, rates out of [0, 1], thresholds of no length.
TEST_F(TraceSenderTest, ServiceValuesAreBoundedBeforeUse) {
  makeSender();
  service_->Push("POST /apm", Reply{200, R"({"sample_rate":1,"traces_ttl":10000000000,
      "span_time_threshold":99999999999,"key_pages":[{"id":"a","timespan_threshold":-5},
      {"id":"b","timespan_threshold":99999999999}]})"});
  sender_->sendOne(entry("ttl:tok"));
  service_->Push("POST /apm", Reply{200, R"({"sample_rate":-1,"extended_sample_rate":7})"});
  sender_->sendOne(entry("rate:tok"));

  ProbeConfig cfg;
  ASSERT_TRUE(apm_->AddTrace(TraceLines("rate:tok", {}, "1e-300"), &cfg).ok());
  EXPECT_EQ(cfg.SampleRate, 0);
  EXPECT_EQ(cfg.ExtendedSampleRate, 1);

  for (int i = 0; i < 100; ++i) ASSERT_TRUE(apm_->AddTrace(TraceLines("ttl:tok"), &cfg).ok());
  EXPECT_EQ(cfg.SpanTimeThreshold, kMaxSpanThreshold);
  ASSERT_EQ(cfg.KeyPages.Pages.size(), 2u);
  EXPECT_EQ(cfg.KeyPages.Pages[0].TimespanThreshold, 0);
  EXPECT_EQ(cfg.KeyPages.Pages[1].TimespanThreshold, kMaxSpanThreshold);
  auto batch = testing::NextBatch(*apm_);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->ExpiresAt, clock_.WallNow() + seconds(kMaxTracesTTL));
  sender_->queue().PushRawTrace(batch);
  EXPECT_EQ(sender_->queue().Len(), 1u) << "not evicted as expired";
}

// Key pages go back with every trace reply: the bucket keeps a bounded share of
// them, in the service's order, and says so once per configuration.
TEST_F(TraceSenderTest, KeyPagesPastTheBoundsAreDroppedWithOneWarning) {
  makeSender();
  auto pages = [](size_t n, size_t patternBytes) {
    std::string json = R"({"sample_rate":1,"key_pages":[)";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) json += ",";
      json += fmt::format(R"({{"id":"p{}","matcher_pattern":"{}","profile":true}})", i,
                          std::string(patternBytes, 'x'));
    }
    return json + "]}";
  };
  struct Case {
    const char* creds;
    std::string body;
    size_t kept;
    std::string warning;  // empty: none
  } cases[] = {
      {"many:tok", pages(kMaxKeyPages + 500, 8), kMaxKeyPages,
       "Keeping the first 1000 of 1500 key pages (many:tok)"},
      {"large:tok", pages(5, kMaxKeyPagesBytes / 2), 1,
       "Keeping the first 1 of 5 key pages (large:tok)"},
      {"fits:tok", pages(kMaxKeyPages, 8), kMaxKeyPages, ""},
  };
  for (const auto& c : cases) {
    log_.Clear();
    service_->SetDefault("POST /apm", Reply{200, c.body});
    sender_->sendOne(entry(c.creds));
    sender_->sendOne(entry(c.creds));  // the same configuration again
    ProbeConfig cfg;
    ASSERT_TRUE(apm_->AddTrace(TraceLines(c.creds), &cfg).ok());
    ASSERT_EQ(cfg.KeyPages.Pages.size(), c.kept) << c.creds;
    EXPECT_EQ(cfg.KeyPages.Pages.back().ID, "p" + std::to_string(c.kept - 1)) << c.creds;
    EXPECT_EQ(log_.Count("key pages ("), c.warning.empty() ? 0u : 1u) << c.creds;
    if (!c.warning.empty()) {
      EXPECT_TRUE(log_.Contains(c.warning)) << log_.text();
    }
  }
}

// A very long configuration (300,000 key pages, about 30 MB) is used within
// the bounds: what lies past them, a repeated id or a page of the wrong shape
// included, is left unread. One the agent cannot use is refused with its
// reason in a WARNING, and the configuration in use stays.
TEST_F(TraceSenderTest, ConfigurationsAreUsedWithinTheBoundsOrRefusedWithTheirReason) {
  makeSender();
  auto pages = [](size_t n, const std::string& tail) {
    std::string json = R"({"sample_rate":0.5,"key_pages":[)";
    json.reserve(n * 100 + tail.size() + 64);
    for (size_t i = 0; i < n; ++i) {
      json += fmt::format(R"({{"id":"p{}","http_method":"GET","matcher_type":"uri",)"
                          R"("matcher_pattern":"/catalogue/item-{}/details","profile":true}},)",
                          i, i);
    }
    return json + tail + "]}";
  };
  struct Case {
    const char* name;
    std::string body;
    size_t kept;          // pages of the configuration afterwards; 0: refused
    std::string warning;  // the one WARNING line's start
  } cases[] = {
      {"a repeated id far past the bounds", pages(300000, R"({"id":"p7"})"), kMaxKeyPages,
       "Keeping the first 1000 of 300001 key pages (id:tok)"},
      {"a page of the wrong shape past the bounds", pages(3000, R"({"profile":"yes"})"),
       kMaxKeyPages, "Keeping the first 1000 of 3001 key pages (id:tok)"},
      {"a repeated id among the pages kept", pages(10, R"({"id":"p3"})"), 0,
       "Cannot decode APM configuration (id:tok): Key-page's ID 'p3' is already defined"},
      {"a page of the wrong shape among the pages kept", pages(10, R"({"profile":"yes"})"), 0,
       "Cannot decode APM configuration (id:tok): json: cannot unmarshal string into field "
       "profile of type bool"},
      {"cut short", pages(10, "").substr(0, 300), 0,
       "Cannot decode APM configuration (id:tok): invalid JSON: "},
  };
  for (const auto& c : cases) {
    // The configuration in use before: one page, at its own version.
    service_->Push("POST /apm", Reply{200,
                                      R"({"sample_rate":1,"key_pages":[{"id":"before"}]})",
                                      "application/json",
                                      {{"Korvane-APM-Config-Version", "before"}}});
    sender_->sendOne(entry("id:tok"));
    ASSERT_EQ(apm_->getBucketLabelAndVersion("id:tok").second, "before");
    log_.Clear();
    service_->Push("POST /apm", Reply{200, c.body});
    sender_->sendOne(entry("id:tok"));

    ProbeConfig cfg;
    ASSERT_TRUE(apm_->AddTrace(TraceLines("id:tok"), &cfg).ok());
    EXPECT_EQ(log_.Count("WARNING"), 1u) << c.name << "\n" << log_.text();
    EXPECT_TRUE(log_.Contains("WARNING: " + c.warning)) << c.name << "\n" << log_.text();
    if (c.kept == 0) {
      EXPECT_EQ(cfg.AgentConfigVersion, "before") << c.name;
      ASSERT_EQ(cfg.KeyPages.Pages.size(), 1u) << c.name;
      EXPECT_EQ(cfg.SampleRate, 1) << c.name;
    } else {
      EXPECT_NE(cfg.AgentConfigVersion, "before") << c.name;
      ASSERT_EQ(cfg.KeyPages.Pages.size(), c.kept) << c.name;
      EXPECT_EQ(cfg.KeyPages.Pages.back().ID, "p" + std::to_string(c.kept - 1)) << c.name;
      EXPECT_EQ(cfg.SampleRate, 0.5) << c.name;
    }
  }
}

// A configuration past the answer's size cap cannot be read: the batch, which
// the service took, is not sent again, and the configuration in use stays.
TEST_F(TraceSenderTest, AnAnswerPastTheSizeCapLeavesTheBatchSent) {
  http::Client::Options options;
  options.max_body = 1 << 20;
  api_ = http::NewAgentService(service_->URL(), "server-id", "server-token",
                               http::NewClient("server-id", "server-token", seconds(10),
                                               log_.logger(), nullptr, std::nullopt, options));
  makeSender();
  service_->Push("POST /apm", Reply{200,
                                    R"({"sample_rate":0.25})",
                                    "application/json",
                                    {{"Korvane-APM-Config-Version", "before"}}});
  sender_->sendOne(entry("id:tok"));
  ASSERT_EQ(udp_.Next(), "korvane.apm.trace-send:1|c");
  log_.Clear();
  std::string big = R"({"sample_rate":1,"browser_key":")" + std::string(2 << 20, 'k') + "\"}";
  service_->Push("POST /apm", Reply{200, big});
  sender_->sendOne(entry("id:tok"));

  EXPECT_EQ(udp_.Next(), "korvane.apm.trace-send:1|c") << log_.text();
  EXPECT_TRUE(log_.Contains(
      "WARNING: Cannot decode APM configuration (id:tok): the answer is larger than 1048576 bytes"))
      << log_.text();
  EXPECT_FALSE(log_.Contains("ERROR")) << log_.text();
  clock_.Advance(seconds(2));  // past the first retry's wait
  EXPECT_EQ(sender_->queue().Len(), 0u) << "not sent again";
  EXPECT_EQ(apmRequests(), 2u);
  EXPECT_EQ(apm_->getBucketLabelAndVersion("id:tok").second, "before");
  ProbeConfig cfg;
  ASSERT_TRUE(apm_->AddTrace(TraceLines("id:tok", {}, "0.25"), &cfg).ok());
  EXPECT_EQ(cfg.SampleRate, 0.25);
}

TEST_F(TraceSenderTest, BanUntilRetryAfterOn429) {
  makeSender();
  service_->Push("POST /apm", Reply{429, "", "application/json", {{"Retry-After", "120"}}});
  sender_->sendOne(entry("id:tok"));
  ProbeConfig cfg;
  EXPECT_FALSE(apm_->AddTrace(TraceLines("id:tok"), &cfg).ok());
  clock_.Advance(seconds(120));
  EXPECT_TRUE(apm_->AddTrace(TraceLines("id:tok"), &cfg).ok());
}

// No upload is sent during a ban: the answer to one sent before the refusal
// that comes during it does not end it, in the bucket or once the bucket went.
TEST_F(TraceSenderTest, ALateAnswerDoesNotEndABan) {
  boundIntake(1 << 20, 100);  // 8 buckets at most
  makeSender();
  ProbeConfig cfg;
  ASSERT_TRUE(apm_->AddTrace(TraceLines("x:tok"), &cfg).ok());
  std::latch slowArrived{1};
  Gate gate;
  std::atomic<int> uploads{0};
  service_->SetHandler("POST /apm", [&](const standin::Recorded&) {
    if (uploads++ > 0) return Reply{401, ""};
    slowArrived.count_down();
    gate.latch.wait();
    return Reply{204, "", ""};
  });
  std::thread slow([&] { sender_->sendOne(NewTraceQueueEntry(batch("x:tok"), clock_.WallNow())); });
  slowArrived.wait();
  sender_->sendOne(NewTraceQueueEntry(batch("x:tok"), clock_.WallNow()));
  ASSERT_TRUE(log_.Contains("Ban APM bucket 'x:tok'"));
  gate.Open();
  slow.join();
  ASSERT_EQ(uploads.load(), 2);
  const std::string banned = "bucket is banned until";
  EXPECT_THAT(apm_->AddTrace(TraceLines("x:tok"), &cfg).message(), ::testing::HasSubstr(banned));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(apm_->AddTrace(TraceLines("new" + std::to_string(i) + ":tok"), &cfg).ok());
  }
  ASSERT_TRUE(log_.Contains("Remove bucket (x:tok)"));
  EXPECT_THAT(apm_->AddTrace(TraceLines("x:tok"), &cfg).message(), ::testing::HasSubstr(banned));
  clock_.Advance(minutes(10));
  EXPECT_TRUE(apm_->AddTrace(TraceLines("x:tok"), &cfg).ok()) << "the ban ended";
  EXPECT_EQ(uploads.load(), 2);
}

TEST_F(TraceSenderTest, NoAnswerRetries) {
  makeSender();
  service_->Stop();  // connection refused: status 0
  sender_->sendOne(entry("id:tok"));
  EXPECT_TRUE(log_.Contains("Error detected during APM events upload:"));
  clock_.Advance(seconds(1));
  EXPECT_EQ(sender_->queue().Len(), 1u);
}

TEST_F(TraceSenderTest, EvictOldestPercent) {
  struct Case {
    int queued;
    int64_t percent;
    std::vector<int> tiesAt;  // extra entries sharing this index's queued time
    size_t left;
  } cases[] = {
      {10, 30, {}, 10},  {20, 30, {}, 14},
      {20, 30, {5}, 14},  // 21 entries: n is 6, and the tie at the 6th time goes too
      {20, 150, {}, 0},  {11, 5, {}, 11},
      {20, 0, {}, 20},
  };
  for (const auto& c : cases) {
    makeSender(-1, false);
    for (int i = 0; i < c.queued; ++i) {
      auto e = entry(i % 2 ? "a:tok" : "b:tok");
      e.QueuedTime = clock_.WallNow() + seconds(i);
      sender_->queue().Push(e);
      for (int t : c.tiesAt) {
        if (t == i) sender_->queue().Push(e);
      }
    }
    sender_->EvictOldestPercent(c.percent);
    EXPECT_EQ(sender_->queue().Len(), c.left) << c.queued << " at " << c.percent;
  }
  EXPECT_TRUE(log_.Contains("10 or less traces in the queue; not dropping anything"));
  EXPECT_TRUE(log_.Contains("Dropped 6 of the oldest traces"));
}

TEST_F(TraceSenderTest, MemoryPressureEvictsOldestBatches) {
  makeSender(-1, true);
  for (int i = 0; i < 40; ++i) {
    auto e = entry("id:tok");
    e.QueuedTime = clock_.WallNow() + seconds(i);
    sender_->queue().Push(e);
  }
  uint64_t alloc = 300;
  auto monitor = memory::NewMonitor(200, &timers_, [&] {
    memory::MemStats s;
    s.Alloc = alloc;
    return s;
  });
  monitor->Subscribe([&](uint64_t used, uint64_t limit) {
    log_.logger()->Warningf(
        "Memory usage at {} (max allowed {}). Evicting oldest {}% of unsent APM traces", used,
        limit, 30);
    sender_->EvictOldestPercent(30);
  });
  clock_.Advance(Duration::zero());
  EXPECT_EQ(sender_->queue().Len(), 28u);
  auto first = sender_->queue().Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->QueuedTime, clock_.WallNow() + seconds(12)) << "the oldest went first";
  clock_.Advance(seconds(10));
  EXPECT_EQ(sender_->queue().Len(), 19u);  // 27 - 8
  alloc = 100;
  clock_.Advance(seconds(10));
  EXPECT_EQ(sender_->queue().Len(), 19u);
  EXPECT_EQ(udp_.Next(seconds(0)), "") << "the dropped count is reported at rate 0, so never sent";
}

TEST_F(TraceSenderTest, RoundRobinOverCredentials) {
  makeSender();
  for (int i = 0; i < 3; ++i) sender_->queue().Push(entry("a:tok"));
  sender_->queue().Push(entry("b:tok"));
  sender_->queue().Push(entry("c:tok"));
  std::string order;
  while (auto e = sender_->queue().Pop()) order += e->TracesBatch->Credentials[0];
  EXPECT_EQ(order, "abcaa");
}

TEST_F(TraceSenderTest, RateLimitedCredentialsYieldOnePerDelay) {
  makeSender();
  for (int i = 0; i < 3; ++i) sender_->queue().Push(entry("a:tok"));
  sender_->queue().RateLimitCredentials("a:tok", seconds(10), minutes(1));
  EXPECT_FALSE(sender_->queue().Pop()) << "the next fetch is one delay away";
  clock_.Advance(seconds(10));
  EXPECT_TRUE(sender_->queue().Pop());
  EXPECT_FALSE(sender_->queue().Pop());
  clock_.Advance(minutes(1));  // the limit is cleared
  EXPECT_TRUE(sender_->queue().Pop());
}

// A queue lives while it holds batches or a rate limit, so a peer that traces
// under ever new credentials leaves none behind for good.
TEST_F(TraceSenderTest, QueuesOfCredentialsGoOnceEmpty) {
  makeSender();
  for (int i = 0; i < 50; ++i) sender_->queue().Push(entry(fmt::format("env{}:tok", i)));
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(sender_->queue().Pop());
  EXPECT_EQ(sender_->queue().Queues(), 25u);
  EXPECT_EQ(sender_->queue().Evict([](const auto&, const auto&) { return true; }), 25u);
  EXPECT_EQ(sender_->queue().Queues(), 0u) << "evicted to nothing";

  sender_->queue().Push(entry("a:tok"));
  sender_->queue().RateLimitCredentials("a:tok", seconds(10), minutes(1));
  clock_.Advance(seconds(10));
  ASSERT_TRUE(sender_->queue().Pop());
  EXPECT_EQ(sender_->queue().Queues(), 1u) << "the limit outlives the last batch";
  sender_->queue().Push(entry("a:tok"));
  EXPECT_FALSE(sender_->queue().Pop()) << "and still applies";
  clock_.Advance(minutes(1));
  ASSERT_TRUE(sender_->queue().Pop());
  EXPECT_EQ(sender_->queue().Queues(), 0u);

  // One evicted as it comes (expired) leaves no queue behind.
  EXPECT_FALSE(sender_->queue().Push(entry("late:tok", -seconds(1))));
  EXPECT_EQ(sender_->queue().Queues(), 0u);
}

// The whole path: intake, compression, feeder, workers, the stand-in over HTTP.
TEST_F(TraceSenderTest, WorkersUploadWhatTheIntakeBatches) {
  makeSender();
  service_->SetDefault("POST /apm", Reply{204, "", ""});
  sender_->StartWithWorkerCount(5);
  ProbeConfig cfg;
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(
        apm_->AddTrace(TraceLines(i % 2 ? "a:tok" : "b:tok", {"n: " + std::to_string(i)}), &cfg)
            .ok());
  }
  ASSERT_TRUE(service_->WaitForRequests("POST /apm", 2));
  auto recs = service_->Requests("POST /apm");
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(standin::SplitTraceBatch(r.body).size(), 100u);
    EXPECT_EQ(r.BasicAuth().substr(1), ":tok");
    EXPECT_EQ(r.Header("X-Korvane-Agent"), "server-id:server-token");
  }
}

// Timespan values go out anonymised as call lines, or not at all: a value the
// anonymiser cannot read (no costs after its last "//") never reaches the
// service as it was sent.
TEST_F(TraceSenderTest, UnreadableTimespanValuesNeverLeave) {
  makeSender();
  service_->SetDefault("POST /apm", Reply{204, "", ""});
  sender_->StartWithWorkerCount(1);
  struct Case {
    std::string key, value;
    std::string uploaded;  // "" when the line is dropped
  } cases[] = {
      {"timespan-1-end", "main()==>PDO::query?0=SELECT * FROM t WHERE pw %3D 'hunter2'//1 2 -3",
       "main()==>PDO::query?0=select * from t where pw %3D ?//1 2 -3"},
      {"timespan-1-start", "//1 2 3", "//1 2 3"},
      {"timespan-2-end", "secret='hunter2'", ""},
      {"timespan-3-end", "curl_exec?0=https://bob:pw@db.example/x", ""},
      {"timespan-4-end", "main()==>f//bob:pw@db.example", ""},
      {"timespan-5-end", "main()==>f//", ""},
      {"timespan-6-end", "main()==>f//1  2", ""},
      {"timespan-7-start", "main()==>PDO::exec?0=SET PASSWORD %3D 'hunter2'//4",
       "main()==>PDO::exec?0=set password %3D ?//4"},
      {"timespan-8-start", "token=hunter2", ""},
      {"timespan-dropped", "3", "3"},  // not a call line: passes as it is
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.key + ": " + c.value);
  // A later unreadable line of a key takes the earlier readable one with it.
  lines.push_back("timespan-9-end: main()==>f//1");
  lines.push_back("timespan-9-end: https://bob:pw@db.example");
  ProbeConfig cfg;
  ASSERT_TRUE(apm_->AddTrace(TraceLines("id:tok", lines), &cfg).ok());
  clock_.Advance(hours(100));  // the bucket's time flush
  ASSERT_TRUE(service_->WaitForRequests("POST /apm", 1)) << log_.text();
  const auto rec = service_->Requests("POST /apm")[0];
  EXPECT_EQ(rec.Header("Content-Encoding"), "gzip");
  const auto blocks = standin::SplitTraceBatch(rec.body);  // inflated by the stand-in
  ASSERT_EQ(blocks.size(), 1u) << rec.body;
  const std::string& body = blocks[0];
  for (const auto& c : cases) {
    const std::string line = "\n" + c.key + ": ";
    if (c.uploaded.empty()) {
      EXPECT_EQ(body.find(line), std::string::npos) << c.key << "\n" << body;
    } else {
      EXPECT_NE(body.find(line + c.uploaded + "\n"), std::string::npos) << c.key << "\n" << body;
    }
  }
  EXPECT_EQ(body.find("timespan-9-end"), std::string::npos) << body;
  for (const char* secret : {"hunter2", "bob", "pw@"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << "\n" << body;
}

// Batches waiting for their upload count in the intake's trace bound: with
// the service holding the one being uploaded, the oldest waiting batches are
// dropped for newer traces, never the one in flight, and a dropped batch is
// never sent.
TEST_F(TraceSenderTest, AtTheTraceBoundTheOldestWaitingBatchGoesNotTheOneInFlight) {
  constexpr size_t kBound = 16 << 20;
  boundIntake(kBound);
  makeSender();
  std::jthread inFlight;  // ends after the gate opens
  Gate gate;
  gateUploads(gate);
  queueMarkedTrace(0, kBound);
  inFlight = std::jthread([&] { sender_->sendOne(*sender_->queue().Pop()); });
  ASSERT_TRUE(service_->WaitForRequests("POST /apm", 1));  // recorded, then held
  constexpr int kTraces = 24;
  for (int i = 1; i < kTraces; ++i) queueMarkedTrace(i, kBound);
  gate.Open();
  inFlight.join();
  while (auto e = sender_->queue().Pop()) sender_->sendOne(std::move(*e));

  std::vector<int> sent;
  for (const auto& r : service_->Requests("POST /apm")) {
    for (const auto& block : standin::SplitTraceBatch(r.body))
      sent.push_back(std::stoi(block.substr(block.find("\nn: ") + 4)));
  }
  const size_t dropped = log_.Count("Batch of 1 traces dropped before its upload (id:tok)");
  ASSERT_GE(dropped, 2u) << log_.text();
  std::vector<int> want = {0};  // in flight, then the newest
  for (int i = 1 + static_cast<int>(dropped); i < kTraces; ++i) want.push_back(i);
  EXPECT_EQ(sent, want);
  EXPECT_EQ(apm_->heldTraceBytes(), 0u) << "every batch let go gives its bytes back";
}

// A 5xx with Retry-After: 0 sends a batch back at once, and another worker may
// take it up before the one that sent it back has finished its step. The batch
// is uploaded once at a time, and never dropped at the trace bound while it is
// uploaded: that would free its payload while libcurl reads it.
TEST_F(TraceSenderTest, ABatchRetriedAtOnceIsNeverDroppedWhileItIsUploaded) {
  constexpr size_t kBound = 16 << 20;
  boundIntake(kBound);
  makeSender();
  std::jthread first, second;  // end after the gate and the hold let them go
  Gate gate;
  service_->Push("POST /apm", Reply{503, "", "application/json", {{"Retry-After", "0"}}});
  gateUploads(gate);  // then every upload held
  LogHold hold(*log_.logger(), "Releasing APM request.");
  const auto batch = queueMarkedTrace(0, kBound);
  ASSERT_NE(batch, nullptr);
  first = std::jthread([&] { sender_->sendOne(*sender_->queue().Pop()); });
  ASSERT_TRUE(hold.Held()) << "answered 503, its step not over\n" << log_.text();
  clock_.Advance(Duration::zero());  // the retry's timer
  auto retry = sender_->queue().Pop();
  ASSERT_TRUE(retry);
  second = std::jthread([&, e = std::move(*retry)]() mutable { sender_->sendOne(std::move(e)); });
  ASSERT_TRUE(service_->WaitForRequests("POST /apm", 2));  // recorded, then held
  hold.Release();
  first.join();

  // The bound fills while the second upload is under way.
  constexpr int kTraces = 24;
  for (int i = 1; i < kTraces; ++i) {
    queueMarkedTrace(i, kBound);
    ASSERT_FALSE(TraceBudget::Dropped(batch)) << "dropped while uploaded, at trace " << i;
  }
  ASSERT_GE(log_.Count("Batch of 1 traces dropped before its upload (id:tok)"), 2u) << log_.text();
  gate.Open();
  second.join();
  const auto recs = service_->Requests("POST /apm");
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    const auto blocks = standin::SplitTraceBatch(r.body);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_NE(blocks[0].find("\nn: 0\n"), std::string::npos);
  }
}

// The records of dropped batches do not pile up in the send queue while a
// stalled service holds every worker.
TEST_F(TraceSenderTest, DroppedBatchesAreSweptOutWhileTheServiceStalls) {
  constexpr size_t kBound = 64 << 10;
  boundIntake(kBound);
  makeSender();
  Gate gate;
  gateUploads(gate);
  sender_->StartWithWorkerCount(1);
  ProbeConfig cfg;
  constexpr int kTraces = 1000;
  for (int i = 0; i < kTraces; ++i) {
    ASSERT_TRUE(
        apm_->AddTrace(TraceLines("id:tok", {"x-fill: " + RandomText(3000, i)}), &cfg).ok());
    EXPECT_LE(apm_->heldTraceBytes(), kBound) << i;
    if (i == 0) {
      ASSERT_TRUE(service_->WaitForRequests("POST /apm", 1));  // recorded, then held
    }
  }
  EXPECT_LT(sender_->queue().Len(), static_cast<size_t>(kTraces / 3));
  gate.Open();
}

// Nor do they pile up while they wait for a retry the service put off (up
// to half an hour), under a peer's new credentials: they are swept with the
// queue's.
TEST_F(TraceSenderTest, DroppedBatchesWaitingForTheirRetryAreSweptOut) {
  constexpr size_t kBound = 256 << 10;  // about a hundred such batches
  boundIntake(kBound);
  makeSender();
  service_->SetDefault("POST /apm", Reply{503, "", "application/json", {{"Retry-After", "1800"}}});
  sender_->StartWithWorkerCount(1);
  ProbeConfig cfg;
  constexpr int kTraces = 600;
  size_t most = 0;
  for (int i = 0; i < kTraces; ++i) {
    ASSERT_TRUE(apm_->AddTrace(TraceLines(fmt::format("peer{}:tok", i)), &cfg).ok());
    // Uploaded (and put off) before the next comes: none is dropped unsent.
    ASSERT_TRUE(service_->WaitForRequests("POST /apm", static_cast<size_t>(i) + 1)) << i;
    most = std::max(most, apm_->droppedBatchesHeld());
  }
  ASSERT_TRUE(log_.Contains("dropped before its upload")) << "the bound was not reached";
  EXPECT_LE(most, 3 * TraceSender::kSweepDropped);
}

}  // namespace
}  // namespace korvane::apm
