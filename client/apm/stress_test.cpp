// Copyright korvane authors.
//
// Intake and sender under concurrent load (run it under ThreadSanitizer too):
// every trace handed to AddTrace reaches the service, either in a batch body
// or in a batch's dropped count.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "client/apm/trace_sender.h"
#include "testing/apm_traces.h"
#include "tools/standin/standin.h"

namespace korvane::apm {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(StressTest, EveryTraceIsUploadedOrCountedAsDropped) {
  auto s = standin::StandIn::Start({});
  ASSERT_TRUE(s.ok());
  auto service = std::move(*s);
  setenv("KORVANE_APM_COLLECTOR", service->URL().c_str(), 1);
  // Some answers carry a configuration, so that rates change while traces flow.
  service->SetDefault("POST /apm", standin::Reply{204, "", ""});
  for (int i = 0; i < 5; ++i)
    service->Push("POST /apm", standin::Reply{200, R"({"sample_rate":0.5})"});

  testing::CapturedLog log;
  log.logger()->Handlers().front()->SetSeverity(log::Severity::kInfo);
  FakeClock clock;
  TimerService timers(&clock);
  auto client = http::NewClient("server-id", "server-token", seconds(10), log.logger());
  auto api = http::NewAgentService(service->URL(), "server-id", "server-token", client);
  APMOptions o;
  o.timers = &timers;
  auto apm = NewAPM(log.logger(), 50, seconds(30), nullptr, o);
  auto sender = NewTraceSender(apm, api, nullptr, log.logger(), -1, {.timers = &timers});
  sender->StartWithWorkerCount(5);

  constexpr int kThreads = 8, kPerThread = 1500, kCredentials = 20;
  std::atomic<int> refused{0};
  // The fake clock moves one second per 100 traces added (about two minutes in
  // all: batches live an hour, so none expires), paced by the producers.
  std::mutex tick_mu;
  std::condition_variable tick_cv;
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ProbeConfig cfg;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string creds = "env" + std::to_string((t * 7 + i) % kCredentials) + ":tok";
        if (!apm->AddTrace(testing::TraceLines(creds, {"n: " + std::to_string(i)}), &cfg).ok())
          ++refused;
        if (++added % 100 == 0) tick_cv.notify_one();
        if (i % 100 == 0) {
          apm->RequestProfileQuery({"key-page-id: kp", "korvane-auth: " + creds});
          apm->UpdateProfileQueries(creds, {});
        }
      }
    });
  }
  // Meanwhile: timers tick (time flushes, idle collection, retries).
  bool done = false;  // guarded by tick_mu
  std::thread ticker([&] {
    int ticked = 0;
    std::unique_lock lock(tick_mu);
    for (;;) {
      tick_cv.wait(lock, [&] { return done || added / 100 > ticked; });
      if (added / 100 <= ticked) return;  // done
      ++ticked;
      lock.unlock();
      clock.Advance(seconds(1));
      lock.lock();
    }
  });
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(tick_mu);
    done = true;
  }
  tick_cv.notify_one();
  ticker.join();
  EXPECT_EQ(refused, 0);
  // A dropped count rides on a bucket's next batch: one trace per bucket that
  // is always kept (rate 0), then the time flush.
  ProbeConfig cfg;
  for (int c = 0; c < kCredentials; ++c) {
    ASSERT_TRUE(
        apm->AddTrace(testing::TraceLines("env" + std::to_string(c) + ":tok", {}, "0"), &cfg).ok());
  }
  clock.Advance(seconds(30));  // the time flush; batches live an hour, so none expires
  EXPECT_FALSE(log.Contains("batch")) << log.text();
  EXPECT_FALSE(log.Contains("Evicting")) << log.text();

  const int64_t total = kThreads * kPerThread + kCredentials;
  int64_t seen = 0;
  (void)service->WaitForRequests([&](const std::vector<standin::Recorded>& records) {
    seen = 0;
    for (const auto& r : records) {
      if (r.method != "POST" || r.path != "/apm") continue;
      seen += static_cast<int64_t>(standin::SplitTraceBatch(r.body).size());
      seen += std::atoll(r.Header("Korvane-Apm-Dropped-Traces").c_str());
    }
    return seen >= total;
  });
  {
    int64_t blocks = 0, dropped = 0, small = 0;
    for (const auto& r : service->Requests("POST /apm")) {
      const auto n = standin::SplitTraceBatch(r.body).size();
      blocks += n;
      if (n < 2) small++;
      dropped += std::atoll(r.Header("Korvane-Apm-Dropped-Traces").c_str());
    }
    EXPECT_EQ(seen, total) << service->Requests("POST /apm").size() << " recorded, " << blocks
                           << " blocks, " << dropped << " dropped, " << small << " small";
  }
  sender.reset();
  // Every byte of trace held came back once the batches were let go.
  EXPECT_EQ(apm->heldTraceBytes(), 0u);
  EXPECT_EQ(apm->droppedBatchesHeld(), 0u);
  apm.reset();
  unsetenv("KORVANE_APM_COLLECTOR");
}

}  // namespace
}  // namespace korvane::apm
