// Copyright korvane authors.
#include "client/apm/apm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/text.h"
#include "client/apm/trace_budget.h"
#include "client/apm/trace_queue.h"
#include "client/apm/trace_sender.h"
#include "client/http/json.h"
#include "testing/apm_traces.h"

namespace korvane::apm {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Blocks;
using testing::CapturedLog;
using testing::NextBatch;
using testing::RandomText;
using testing::TraceLines;

class APMTest : public ::testing::Test {
 protected:
  std::shared_ptr<APM> make(int64_t threshold = 100, Duration time = Duration::zero(),
                            ProfileChecker checker = nullptr, size_t heldTraceLimit = 0) {
    APMOptions o;
    o.heldTraceLimit = heldTraceLimit;
    o.timers = &timers_;
    o.newDice = [this] {
      return [this]() -> int64_t {
        std::lock_guard lock(diceMu_);
        if (draws_.empty()) return 0;
        int64_t d = draws_.front();
        draws_.pop_front();
        return d;
      };
    };
    o.tracesHandOffWait = seconds(10);
    return NewAPM(log_.logger(), threshold, time, std::move(checker), o);
  }
  void setDraws(std::initializer_list<int64_t> d) {
    std::lock_guard lock(diceMu_);
    draws_.assign(d);
  }
  // The extension's request for its configuration, which makes the bucket.
  static std::vector<std::string> noop(const std::string& creds) {
    std::vector<std::string> lines = {"capabilities: noop"};
    if (!creds.empty()) lines.push_back("korvane-auth: " + creds);
    return lines;
  }
  // Sets a bucket's configuration as an upload answer would, the bucket made
  // first by the extension's request (an answer makes none).
  static void configure(APM& apm, const std::string& creds, const std::string& json,
                        const std::string& version) {
    EnvConfig c;
    ASSERT_TRUE(DecodeEnvConfig(json, &c).ok()) << json;
    ProbeConfig cfg;
    ASSERT_TRUE(apm.AddTrace(noop(creds), &cfg).ok());
    apm.updateEnvConfig(creds, std::move(c), version);
  }

  // Flushes every bucket (its time flush, made 100 hours) and returns the
  // batches of these many buckets.
  std::vector<std::shared_ptr<http::APMTracesBatch>> flushed(APM& apm, size_t buckets) {
    clock_.Advance(hours(100));
    std::vector<std::shared_ptr<http::APMTracesBatch>> batches;
    for (size_t b = 0; b < buckets; ++b) {
      auto batch = NextBatch(apm);
      EXPECT_NE(batch, nullptr) << b;
      if (batch == nullptr) break;
      batches.push_back(std::move(batch));
    }
    return batches;
  }
  // The marks ("n: ") of the traces in those batches, in order.
  std::vector<int> flushedMarks(APM& apm, size_t buckets) {
    std::vector<int> marks;
    for (const auto& batch : flushed(apm, buckets)) {
      for (const auto& block : Blocks(*batch))
        marks.push_back(std::stoi(block.substr(block.find("\nn: ") + 4)));
    }
    std::sort(marks.begin(), marks.end());
    return marks;
  }

  CapturedLog log_;
  FakeClock clock_;
  TimerService timers_{&clock_};
  std::mutex diceMu_;
  std::deque<int64_t> draws_;
};

TEST_F(APMTest, HundredTracesMakeOneBatchWithNinetyNineSeparators) {
  auto apm = make();
  ProbeConfig cfg;
  for (int i = 0; i < 99; ++i)
    ASSERT_TRUE(apm->AddTrace(TraceLines("id:token123", {"n: " + std::to_string(i)}), &cfg).ok());
  EXPECT_EQ(apm->Traces.size(), 0u);
  ASSERT_TRUE(apm->AddTrace(TraceLines("id:token123", {"n: 99"}), &cfg).ok());
  auto batch = NextBatch(*apm);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->Credentials, "id:token123");
  EXPECT_EQ(batch->DroppedCounter, 0);
  EXPECT_EQ(batch->ExpiresAt, clock_.WallNow() + seconds(3600));
  auto body = standin::Gunzip(batch->CompressedPayload);
  ASSERT_TRUE(body.ok());
  size_t separators = 0;
  for (size_t at = body->find("\n--------\n"); at != std::string::npos;
       at = body->find("\n--------\n", at + 1))
    ++separators;
  EXPECT_EQ(separators, 99u);
  EXPECT_NE(body->substr(body->size() - 10), "--------\n");
  auto blocks = Blocks(*batch);
  ASSERT_EQ(blocks.size(), 100u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].rfind("file-format: KorvaneApm\n", 0), 0u);
    EXPECT_NE(blocks[i].find("\nn: " + std::to_string(i) + "\n"), std::string::npos)
        << "arrival order";
    EXPECT_EQ(blocks[i].find("token123"), std::string::npos) << "credentials never go in the body";
  }
  // XFL of the gzip header: 0 at the default level.
  EXPECT_EQ(static_cast<unsigned char>(batch->CompressedPayload[8]), 0);
}

TEST_F(APMTest, TimeFlushFollowsTheTicker) {
  auto apm = make(100, seconds(20));
  ProbeConfig cfg;
  clock_.Advance(seconds(20));  // nothing pending: no batch
  ASSERT_TRUE(apm->AddTrace(TraceLines(""), &cfg).ok());
  clock_.Advance(seconds(19));
  EXPECT_EQ(apm->Traces.TryReceive(), std::nullopt);
  clock_.Advance(seconds(1));  // the bucket's ticker: one period after its creation
  auto batch = NextBatch(*apm);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(Blocks(*batch).size(), 1u);
  EXPECT_EQ(batch->Credentials, "");
  clock_.Advance(seconds(20));
  EXPECT_EQ(apm->Traces.ReceiveFor(std::chrono::milliseconds(50)), std::nullopt);
}

// A peer that refills the bound on traces held under ever new credentials
// must not get every other trace refused: each refusal locks the extension's
// tracing for 300 s. At the bound, room is made from the credentials that
// hold the most (their oldest trace first), so every trace that fits in the
// bound is taken, and what is held stays within it.
TEST_F(APMTest, AtTheBoundRoomIsMadeFromTheCredentialsHoldingMost) {
  constexpr size_t kBound = 16 << 20;  // sixteen traces of 1 MB fit, with room to spare
  struct Step {
    std::string creds;
    size_t bytes;
  };
  const auto peers = [](int from, int to) {
    std::vector<Step> steps;
    for (int k = from; k < to; ++k) steps.push_back({"env" + std::to_string(k) + ":tok", 1000000});
    return steps;
  };
  const auto with = [](std::vector<Step> a, std::vector<Step> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto range = [](int from, int to, std::vector<int> more = {}) {
    std::vector<int> r;
    for (int k = from; k < to; ++k) r.push_back(k);
    r.insert(r.end(), more.begin(), more.end());
    return r;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // each trace is marked with its index
    std::vector<int> kept;    // the marks that reach a batch
  } cases[] = {
      {"a peer under new credentials, then honest traces",
       with(peers(0, 20),
            {{"honest:tok", 0}, {"honest:tok", 0}, {"honest:tok", 800000}, {"other:tok", 0}}),
       range(5, 24)},
      {"the credentials holding most give way, not the oldest trace",
       with({{"small:tok", 500000}}, peers(1, 18)), range(2, 18, {0})},
  };
  for (const auto& c : cases) {
    log_.Clear();
    auto apm = make(100, hours(100), nullptr, kBound);
    ProbeConfig cfg;
    std::set<std::string> survivors;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const std::string fill = "x-fill: " + std::string(step.bytes, 'x');
      // Marks of one width: the traces of the peer hold exactly as much.
      const std::string mark = (i < 10 ? "n: 0" : "n: ") + std::to_string(i);
      Status st = apm->AddTrace(TraceLines(step.creds, {mark, fill}), &cfg);
      EXPECT_TRUE(st.ok()) << c.name << ": trace " << i << ": " << st.message();
      EXPECT_LE(apm->heldTraceBytes(), kBound) << c.name << ": trace " << i;
    }
    EXPECT_EQ(log_.Count("Trace dropped before its compression"), c.steps.size() - c.kept.size())
        << c.name << "\n"
        << log_.text();
    for (int k : c.kept) survivors.insert(c.steps[k].creds);
    auto want = c.kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(flushedMarks(*apm, survivors.size()), want) << c.name;
  }
  // Larger than its share: refused, and nothing else goes for it.
  log_.Clear();
  auto apm = make(100, hours(100), nullptr, kBound);
  ProbeConfig cfg;
  ASSERT_TRUE(apm->AddTrace(TraceLines("a:tok", {"x-fill: small"}), &cfg).ok());
  Status refused =
      apm->AddTrace(TraceLines("b:tok", {"x-fill: " + std::string(1 << 20, 'x')}), &cfg);
  EXPECT_EQ(refused.message(),
            "a trace may take at most 1048576 bytes (a sixteenth of profile-buffer-limit), this "
            "one 1048975 bytes");
  EXPECT_EQ(log_.Count("dropped"), 0u) << log_.text();
}

// A refusal at the share says by how much the trace passed it: in KiB, or in
// bytes where the KiB would read the same.
TEST(TraceBudgetTest, ARefusedTraceIsToldItsSizeAndItsShareApart) {
  constexpr size_t kCost = TraceBudget::kPieceCost;
  struct Case {
    size_t limit;
    size_t bytes;       // the trace's text
    const char* share;  // as the refusal gives them; null: taken
    const char* trace;
  } cases[] = {
      {1 << 20, (64 << 10) - kCost, nullptr, nullptr},
      {1 << 20, (64 << 10) - kCost + 1, "65536 bytes", "65537 bytes"},
      {1 << 20, (65 << 10) - kCost - 1, "65536 bytes", "66559 bytes"},
      {1 << 20, (65 << 10) - kCost, "64 KiB", "65 KiB"},
      {16 << 20, 1 << 20, "1048576 bytes", "1048832 bytes"},
      {16 << 20, 3 << 20, "1024 KiB", "3072 KiB"},
      {256 << 20, (16 << 20) - kCost + 1, "16777216 bytes", "16777217 bytes"},
  };
  CapturedLog log;
  for (const auto& c : cases) {
    auto budget = std::make_shared<TraceBudget>(c.limit, log.logger(), nullptr);
    auto held = budget->Hold("id:tok", std::string(c.bytes, 'x'));
    if (c.share == nullptr) {
      EXPECT_TRUE(held.ok()) << c.bytes << ": " << held.status().message();
      continue;
    }
    ASSERT_FALSE(held.ok()) << c.bytes;
    EXPECT_EQ(held.status().message(), std::string("a trace may take at most ") + c.share +
                                           " (a sixteenth of profile-buffer-limit), this one " +
                                           c.trace)
        << c.bytes;
  }
}

// What the service made of a credentials string is kept apart from its bucket
// and its traces, within a bound: past it, the standings a peer can make
// most cheaply go first (refused ones, whose ban ends first), then those the
// service accepted last; those accepted first stay.
TEST(TraceBudgetTest, StandingsAreKeptWithinTheirBoundAPeersFirstToGo) {
  using Standing = TraceBudget::Standing;
  CapturedLog log;
  auto budget = std::make_shared<TraceBudget>(1 << 20, log.logger(), nullptr);
  const size_t most = budget->StandingsMax();
  ASSERT_EQ(most, TraceBudget::kStandingsPerBucket * budget->BucketsMax());
  const WallTime t0 = WallTime(std::chrono::seconds(1700000000));
  const auto standing = [&](const std::string& creds) {
    return budget->ChargeBucket(creds).standing();
  };
  EXPECT_TRUE(budget->Accept("early:tok", t0));
  EXPECT_FALSE(budget->Accept("early:tok", t0)) << "accepted already";
  budget->Refuse("banned:tok", t0 + hours(24));
  budget->Refuse("banned2:tok", t0 + hours(24));
  for (size_t i = 0; i < 2 * most; ++i) {
    budget->Refuse("refused" + std::to_string(i) + ":tok", t0 + seconds(i));
    EXPECT_LE(budget->StandingsKept(), most);
  }
  EXPECT_EQ(standing("early:tok"), Standing::kAccepted);
  EXPECT_EQ(standing("banned:tok"), Standing::kRefused) << "its ban ends last";
  EXPECT_EQ(budget->ChargeBucket("banned:tok").bannedUntil(), t0 + hours(24));
  EXPECT_EQ(standing("refused0:tok"), Standing::kUnknown) << "its ban ended first";
  EXPECT_EQ(standing("refused" + std::to_string(2 * most - 1) + ":tok"), Standing::kRefused);
  for (size_t i = 0; i < 2 * most; ++i) EXPECT_TRUE(budget->Accept("late" + std::to_string(i), t0));
  EXPECT_EQ(budget->StandingsKept(), most);
  EXPECT_EQ(standing("early:tok"), Standing::kAccepted) << "accepted first, kept";
  EXPECT_EQ(standing("late0"), Standing::kAccepted);
  EXPECT_EQ(standing("late" + std::to_string(2 * most - 2)), Standing::kUnknown)
      << "accepted last, gone first";
  EXPECT_EQ(standing("banned2:tok"), Standing::kUnknown) << "refused standings go before any";
}

// One string that the service accepted long ago, flooding the bound, makes
// room from its own traces before those of strings accepted after it.
TEST(TraceBudgetTest, AStringOverAShareMakesRoomFromItsOwnHoweverEarlyAccepted) {
  CapturedLog log;
  constexpr size_t kBound = 16 << 20;
  auto budget = std::make_shared<TraceBudget>(kBound, log.logger(), nullptr);
  budget->Accept("flood:tok", WallTime{});
  std::vector<TraceBudget::Trace> held;
  for (int k = 0; k < 10; ++k) {
    const std::string creds = "later" + std::to_string(k) + ":tok";
    budget->Accept(creds, WallTime{});
    auto t = budget->Hold(creds, std::string(400000, 'x'));
    ASSERT_TRUE(t.ok());
    held.push_back(std::move(*t));
  }
  for (int i = 0; i < 40; ++i) {
    auto t = budget->Hold("flood:tok", std::string(500000, 'x'));
    ASSERT_TRUE(t.ok()) << i;
    held.push_back(std::move(*t));
  }
  EXPECT_GE(log.Count("Trace dropped before its compression (flood:tok)"), 10u);
  EXPECT_EQ(log.Count("Trace dropped before its compression (later"), 0u) << log.text();
  EXPECT_EQ(budget->Release({}), 0u);
}

// A peer makes up credentials at will, not the service's acceptance of them:
// at the bound, room is made from the credentials that the service refused
// first, then from those it has not accepted, and last from those it
// accepted, whatever each holds.
TEST_F(APMTest, AtTheBoundRoomIsMadeFromCredentialsTheServiceDidNotAccept) {
  constexpr size_t kBound = 16 << 20;
  using Standing = TraceBudget::Standing;
  struct Step {
    std::string creds;
    size_t bytes;
  };
  const auto peers = [](const char* name, int from, int to) {
    std::vector<Step> steps;
    for (int k = from; k < to; ++k) steps.push_back({name + std::to_string(k) + ":tok", 400000});
    return steps;
  };
  const auto with = [](std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const auto range = [](std::vector<int> first, int from, int to) {
    for (int k = from; k < to; ++k) first.push_back(k);
    return first;
  };
  // Accepted in the reverse order of their traces.
  const auto acceptedLater = [](std::vector<std::pair<std::string, Standing>> first) {
    for (int k = 39; k >= 0; --k)
      first.push_back({"q" + std::to_string(k) + ":tok", Standing::kAccepted});
    return first;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Standing>> standing;  // in this order, before the traces
    std::vector<Step> steps;                                 // each trace is marked with its index
    std::vector<int> dropOrder;                              // the marks in the order they go
  } cases[] = {
      // Each of the accepted credentials holds more than any of the peer's.
      {"a peer under new credentials, beside credentials accepted before",
       {{"h0:tok", Standing::kAccepted}, {"h1:tok", Standing::kAccepted}},
       with({{{"h0:tok", 500000}, {"h0:tok", 500000}, {"h1:tok", 500000}, {"h1:tok", 500000}},
             peers("p", 0, 40),
             {{"h0:tok", 0}, {"h1:tok", 0}}}),
       range({}, 4, 44)},
      {"the credentials the service refused go first, then those it has not accepted",
       {{"r:tok", Standing::kRefused}, {"a:tok", Standing::kAccepted}},
       with({{{"a:tok", 500000}}, peers("u", 0, 20), {{"r:tok", 100000}}, peers("u", 20, 40)}),
       range({21}, 1, 21)},
      // A service that takes every string: a peer's, each holding little,
      // were taken after those that hold more.
      {"of the accepted, those accepted last go first",
       acceptedLater({{"h0:tok", Standing::kAccepted}, {"h1:tok", Standing::kAccepted}}),
       with({{{"h0:tok", 500000}, {"h0:tok", 500000}, {"h1:tok", 500000}, {"h1:tok", 500000}},
             peers("q", 0, 40)}),
       range({}, 4, 44)},
  };
  for (const auto& c : cases) {
    log_.Clear();
    auto apm = make(100, hours(100), nullptr, kBound);
    for (const auto& [creds, standing] : c.standing) {
      if (standing == Standing::kAccepted) apm->acceptCredentials(creds);
      if (standing == Standing::kRefused) {
        apm->banCredentials(creds, clock_.WallNow());  // a ban that already lapsed
      }
    }
    ProbeConfig cfg;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const std::string mark = (i < 10 ? "n: 0" : "n: ") + std::to_string(i);
      Status st = apm->AddTrace(
          TraceLines(step.creds, {mark, "x-fill: " + std::string(step.bytes, 'x')}), &cfg);
      EXPECT_TRUE(st.ok()) << c.name << ": trace " << i << ": " << st.message();
      EXPECT_LE(apm->heldTraceBytes() + apm->heldBucketBytes(), kBound) << c.name << ": " << i;
    }
    const size_t dropped = log_.Count("Trace dropped before its compression");
    ASSERT_GE(dropped, 1u) << c.name << ": the bound was not reached";
    ASSERT_LE(dropped, c.dropOrder.size()) << c.name << "\n" << log_.text();
    std::set<int> want;
    for (size_t i = 0; i < c.steps.size(); ++i) want.insert(static_cast<int>(i));
    for (size_t k = 0; k < dropped; ++k) want.erase(c.dropOrder[k]);
    std::set<std::string> survivors;
    for (int k : want) survivors.insert(c.steps[k].creds);
    EXPECT_EQ(flushedMarks(*apm, survivors.size()), std::vector<int>(want.begin(), want.end()))
        << c.name;
  }
}

// One bucket per credentials string, kept 12 hours: a peer tracing under
// ever new credentials makes one for each. The buckets count in the
// trace bound and their number is bounded: past it a bucket goes, of the
// credentials that the service refused first, holding nothing first, then the
// one idle longest; the traces of accepted credentials go last. A pass says
// once what it dropped. A bucket that went starts again from the
// defaults when it traces again.
TEST_F(APMTest, BucketsCountInTheBoundAndTheirNumberIsBounded) {
  constexpr size_t kBound = 16 << 20;
  auto apm = make(100, hours(100), nullptr, kBound);
  const size_t most = apm->bucketsMax();
  ASSERT_EQ(most, (kBound / 16) / TraceBudget::kBucketCost);
  ProbeConfig cfg;
  ASSERT_TRUE(apm->AddTrace(TraceLines("accepted:tok", {"n: 1"}), &cfg).ok());
  apm->acceptCredentials("accepted:tok");
  ASSERT_TRUE(apm->AddTrace(noop("refused:tok"), &cfg).ok());
  apm->banCredentials("refused:tok", std::nullopt);
  configure(*apm, "configured:tok", R"({"sample_rate":0.5})", "v1");
  const size_t peers = 2 * most;
  for (size_t i = 0; i < peers; ++i) {
    clock_.Advance(std::chrono::milliseconds(1));  // each idle a little longer than the next
    ASSERT_TRUE(apm->AddTrace(TraceLines("peer" + std::to_string(i) + ":tok"), &cfg).ok()) << i;
    EXPECT_LE(apm->bucketCount(), most) << i;
    EXPECT_EQ(apm->heldBucketBytes(), apm->bucketCount() * TraceBudget::kBucketCost) << i;
    EXPECT_LE(apm->heldTraceBytes() + apm->heldBucketBytes(), kBound) << i;
  }
  const size_t kept = apm->bucketCount();
  const size_t step = most / 16;
  EXPECT_GE(kept, most - 2 * step) << "a sixteenth goes at once, ahead of the bound";
  // The refused credentials' bucket went first, then the one that held
  // nothing, then the peer's, idle longest first, each with its trace; the
  // accepted credentials kept theirs.
  const std::string log = log_.text();
  const size_t refused = log.find("Remove bucket (refused:tok)");
  const size_t configured = log.find("Remove bucket (configured:tok)");
  const size_t peer0 = log.find("Remove bucket (peer0:tok)");
  ASSERT_NE(refused, std::string::npos);
  EXPECT_LT(refused, configured);
  EXPECT_LT(configured, peer0);
  const size_t gone = peers - (kept - 1);
  EXPECT_EQ(log_.Count("Remove bucket (peer"), gone);
  EXPECT_TRUE(log_.Contains("Remove bucket (peer" + std::to_string(gone - 1) + ":tok)"));
  EXPECT_FALSE(log_.Contains("Remove bucket (peer" + std::to_string(gone) + ":tok)"));
  EXPECT_FALSE(log_.Contains("Remove bucket (accepted:tok)"));
  // One warning a pass, of a sixteenth at least: the first took the refused
  // and configured buckets and the oldest peers', each of which held a trace.
  EXPECT_LE(log_.Count("trace buckets dropped"), (gone + 2) / step);
  const std::regex first(
      "(\\d+) trace buckets dropped in 1 pass, (\\d+) of them with \\2 traces and a count of 0 "
      "traces "
      "discarded by sampling \\(peer0:tok, peer1:tok, peer2:tok, \\d+ more\\): the agent keeps "
      "at most " +
      std::to_string(most) + " trace buckets");
  EXPECT_TRUE(std::regex_search(log, first)) << log;

  // Made anew: the defaults.
  ASSERT_TRUE(apm->AddTrace(TraceLines("configured:tok"), &cfg).ok());
  EXPECT_EQ(cfg.AgentConfigVersion, "_default_");
  EXPECT_EQ(cfg.SampleRate, 1.0);
  EXPECT_LE(apm->bucketCount(), most);

  bool delivered = false;
  for (const auto& batch : flushed(*apm, apm->bucketCount()))
    delivered |= batch->Credentials == "accepted:tok";
  EXPECT_TRUE(delivered);
}

// A peer chooses the length of its credentials string, and each of its
// buckets and batches keeps copies of it: what they hold is charged to the
// trace bound, and a string longer than the intake takes is refused, with
// no bucket made. Each trace under a string of its own is its own batch,
// kept in a send queue as the sender keeps those whose upload waits (no
// sender runs and nothing is uploaded; the sender's sweep of dropped
// batches is done here). At every trace the bound's own count stays within
// the bound; every few hundred traces and at the end, so does what the heap
// grew by, as glibc's allocator tells it (not under sanitizers, whose
// allocators tell nothing of it).
TEST_F(APMTest, WhatAPeersLongCredentialsHoldIsChargedToTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their allocators tell nothing of the heap: the bound's count alone, smaller.
  constexpr size_t kBound = 1 << 20;
#else
  constexpr size_t kBound = 4 << 20;
#endif
  // Each row about twice as many batches as the bound holds.
  constexpr int kScale = static_cast<int>(kBound >> 20);
  struct Row {
    size_t id;  // the string's id; its token is "tok"
    int traces;
  } rows[] = {{16, 1000 * kScale}, {kMaxCredentials - 4, 500 * kScale}, {20000, 100}};
  for (const Row& row : rows) {
    const std::string name = fmt::format("ids of {} bytes", row.id);
    log_.Clear();
    auto apm = make(1, hours(100), nullptr, kBound);
    TraceSendQueue queue;
    queue.Init(nullptr, log_.logger(), &clock_, &timers_);
    const auto creds = [&](int i) {
      std::string id = fmt::format("peer{}-", i);
      id.resize(row.id, 'i');
      return id + ":tok";
    };
    ProbeConfig cfg;
    // Each compression task's gzip state is made once, before the count.
    ASSERT_TRUE(apm->AddTrace(TraceLines("warm:up"), &cfg).ok());
    ASSERT_NE(NextBatch(*apm), nullptr);
    // Besides the bound, the records of batches dropped at it that the
    // sweep has not taken yet (their output freed, their copies kept).
    const size_t unswept = (TraceSender::kSweepDropped + 1) * TraceBudget::BatchCost(row.id + 4);
    // The heap in use, as far as glibc's allocator tells it: every thread's
    // arena. The test's own record of the log is no part of it.
    const auto heap = [&] {
      log_.Clear();
      const struct mallinfo2 m = mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    [[maybe_unused]] const auto checkHeap = [&](size_t before, int at) {
      const size_t now = heap();
      EXPECT_LE(now - std::min(now, before), kBound + unswept)
          << name << " at " << at << ": the bound holds "
          << apm->heldTraceBytes() + apm->heldBucketBytes();
    };
    malloc_trim(0);
    [[maybe_unused]] const size_t before = heap();
    size_t refused = 0;
    for (int i = 0; i < row.traces; ++i) {
      const Status st = apm->AddTrace(TraceLines(creds(i)), &cfg);
      if (!st.ok()) {
        ASSERT_EQ(st.message(), fmt::format("Invalid APM payload: 'korvane-auth' may hold at "
                                            "most {} bytes, this one {}",
                                            kMaxCredentials, row.id + 4))
            << name;
        ++refused;
        continue;
      }
      auto batch = NextBatch(*apm);
      ASSERT_NE(batch, nullptr) << name << ": " << i;
      queue.PushRawTrace(std::move(batch));
      // The sender sweeps the records of batches dropped at the bound.
      if (apm->droppedBatchesHeld() > TraceSender::kSweepDropped) {
        queue.Evict([](const TraceBucketQueue&, const TraceQueueEntry& e) {
          return TraceBudget::Dropped(e.TracesBatch);
        });
      }
      ASSERT_LE(apm->heldTraceBytes() + apm->heldBucketBytes(), kBound) << name << ": " << i;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      if ((i + 1) % 256 == 0) checkHeap(before, i);
#endif
    }
    const bool long_ = row.id + 4 > kMaxCredentials;
    EXPECT_EQ(refused, long_ ? static_cast<size_t>(row.traces) : 0) << name;
    // None made for a string refused.
    EXPECT_EQ(apm->bucketCount() == 1, long_) << name;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    checkHeap(before, row.traces);
#endif
  }
}

// Takes the batches off Traces as the daemon does, on a thread of its own,
// and counts their traces by credentials.
class TraceDrain {
 public:
  explicit TraceDrain(APM& apm) : apm_(apm), t_([this] { run(); }) {}
  ~TraceDrain() {
    stop_ = true;
    t_.join();
  }
  // Whether n traces came, waiting a generous bound.
  bool Reached(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return total_ >= n; });
  }
  std::map<std::string, size_t> Counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  void run() {
    while (!stop_) {
      auto b = apm_.Traces.ReceiveFor(std::chrono::milliseconds(50));
      // A batch dropped at the bound before its upload is not uploaded.
      if (!b || TraceBudget::Dropped(*b)) continue;
      const size_t n = Blocks(**b).size();
      std::lock_guard lock(mu_);
      counts_[(*b)->Credentials] += n;
      total_ += n;
      cv_.notify_all();
    }
  }

  APM& apm_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, size_t> counts_;
  size_t total_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// While the buckets are within the cap, none that holds traces goes: as many
// credentials as the cap allows, each tracing steadily, have every trace
// delivered, whether the service accepted them or not. Ahead of the cap only
// buckets that hold nothing go, and never those of accepted credentials.
TEST_F(APMTest, WithinTheCapNoBucketHoldingTracesGoes) {
  struct Row {
    size_t limit;
    bool accepted;
  } rows[] = {{1 << 20, false}, {1 << 20, true}, {256 << 20, false}, {256 << 20, true}};
  for (const Row& row : rows) {
    log_.Clear();
    const std::string name = fmt::format("limit {} MiB, {}", row.limit >> 20,
                                         row.accepted ? "accepted" : "not accepted");
    auto apm = make(2, hours(100), nullptr, row.limit);  // each bucket sends its traces by two
    TraceDrain drain(*apm);
    const size_t n = apm->bucketsMax() - 1;  // and a newcomer's
    ProbeConfig cfg;
    const auto trace = [&](const std::string& creds) {
      clock_.Advance(std::chrono::milliseconds(1));
      Status st = apm->AddTrace(TraceLines(creds), &cfg);
      EXPECT_TRUE(st.ok()) << name << ": " << creds << ": " << st.message();
    };
    bool paced = true;
    for (int round = 0; round < 4 && paced; ++round) {
      // The newcomer's bucket makes room ahead of the cap, when the others
      // hold nothing: they sent theirs in the round before.
      if (round >= 2) trace("newcomer:tok");
      for (size_t i = 0; i < n && paced; ++i) {
        const std::string creds = "env" + std::to_string(i) + ":tok";
        trace(creds);
        if (round == 0 && row.accepted) apm->acceptCredentials(creds);  // its first upload's 2xx
        // Paced as the daemon's uploads are, so that the batches that wait
        // for compression stay few: those sent so far have come.
        if (round % 2 == 1 && i % 128 == 127) {
          paced = drain.Reached((round == 3 ? 2 * n + 2 : 0) + 2 * i);
        }
      }
    }
    const size_t sent = 4 * n + 2;
    (void)drain.Reached(sent);
    const auto counts = drain.Counts();
    size_t delivered = 0;
    for (const auto& [creds, k] : counts) delivered += k;
    EXPECT_EQ(delivered, sent) << name;
    for (size_t i = 0; i < n && !HasFailure(); ++i) {
      const auto it = counts.find("env" + std::to_string(i) + ":tok");
      EXPECT_EQ(it == counts.end() ? 0 : it->second, 4u) << name << ": env" << i;
    }
    EXPECT_LE(apm->bucketCount(), n + 1) << name;
    EXPECT_FALSE(log_.Contains("trace buckets dropped")) << name;
    // Empty buckets of credentials not accepted make the room ahead of the cap.
    EXPECT_EQ(log_.Contains("Remove bucket"), !row.accepted) << name;
  }
}

// A trace within the limits is always taken, however many threads make
// buckets at the cap at once: a bucket does not go before the trace it was
// made (or found) for is in it.
TEST_F(APMTest, AtTheCapEveryTraceWithinTheLimitsIsTaken) {
  for (size_t limit : {size_t{1} << 20, size_t{2} << 20}) {
    APMOptions o;
    o.heldTraceLimit = limit;                // 8 and 16 buckets at most
    o.tracesHandOffWait = Duration::zero();  // nobody takes the batches: they go at once
    // The real clock: room is made on the timers' own thread as the threads trace.
    auto apm = NewAPM(log_.logger(), 100, hours(100), nullptr, o);
    // Sanitizers look for races, not for this race's rare turn: fewer suffice.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kTraces = 250;
#else
    constexpr int kTraces = 1500;
#endif
    constexpr int kPeers = 12, kHonest = 2;
    const std::string fill = "x-fill: " + std::string(8000, 'x');
    std::atomic<int> refused{0};
    std::mutex mu;
    std::string first;
    std::vector<std::thread> threads;
    for (int t = 0; t < kPeers + kHonest; ++t) {
      threads.emplace_back([&, t] {
        ProbeConfig cfg;
        for (int i = 0; i < kTraces; ++i) {
          const std::string creds =
              t < kPeers ? fmt::format("peer{}-{}:tok", t, i) : fmt::format("honest{}:tok", t);
          Status st = apm->AddTrace(TraceLines(creds, {fill}), &cfg);
          if (st.ok()) continue;
          if (refused++ == 0) {
            std::lock_guard lock(mu);
            first = creds + ": " + st.message();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0) << "at " << (limit >> 20) << " MiB, the first: " << first;
    // Past the cap only by buckets the other callers held at once, one each.
    EXPECT_LE(apm->bucketCount(), apm->bucketsMax() + kPeers + kHonest - 1);
  }
}

// At the cap, the buckets that callers hold at that instant, the one being
// made included, count below those of a higher standing: a peer making new
// credentials from several threads has no accepted bucket holding traces go,
// though its own buckets are held by their makers as the passes come, and
// the cap is passed by those alone. So does a bucket the pass finds in use
// as it comes to remove it (a trace came since it was read holding nothing):
// it stays, and the pass takes no accepted bucket in its place. Peers that
// ask for a new string's configuration, then trace under it, leave such
// buckets.
TEST_F(APMTest, APeerMakingBucketsFromThreadsLeavesAcceptedBucketsAtTheCap) {
  struct Row {
    size_t limit, accepted;
    bool configFirst;  // the peer's threads ask for a string's configuration, then trace
    int peers, rounds, sanitized;  // rounds, and under a sanitizer
  } rows[] = {
      // A sixteenth of 8, of 128 a pass.
      {1 << 20, 7, false, 5, 400, 100},
      {1 << 20, 8, false, 5, 400, 100},
      {16 << 20, 128, false, 5, 100, 20},
      // The cap less one: the peer's buckets take every pass.
      {4 << 20, 31, true, 6, 600, 60},
      {16 << 20, 127, true, 6, 600, 60},
  };
  for (const Row& row : rows) {
    const size_t accepted = row.accepted;
    const std::string name =
        fmt::format("{} accepted{}", accepted, row.configFirst ? ", configuration first" : "");
    log_.Clear();
    auto apm = make(2, hours(100), nullptr, row.limit);  // each bucket sends its traces by two
    TraceDrain drain(*apm);
    ProbeConfig cfg;
    const auto honest = [](size_t i) { return "acc" + std::to_string(i) + ":tok"; };
    for (size_t i = 0; i < accepted; ++i) {
      ASSERT_TRUE(apm->AddTrace(TraceLines(honest(i), {"n: 0"}), &cfg).ok());
      apm->acceptCredentials(honest(i));  // its first upload's 2xx
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int kRounds = row.sanitized;  // a race's turn is rarer there: fewer suffice
#else
    const int kRounds = row.rounds;
#endif
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::vector<std::thread> peers;
    for (int t = 0; t < row.peers; ++t) {
      peers.emplace_back([&, t] {
        ProbeConfig c;
        for (int i = 0; !stop; ++i) {
          const std::string creds = fmt::format("peer{}-{}:tok", t, i);
          if (row.configFirst) (void)apm->AddTrace(noop(creds), &c);
          (void)apm->AddTrace(TraceLines(creds), &c);
          ++made;
        }
      });
    }
    size_t refused = 0;
    for (int r = 1; r < kRounds; ++r) {
      for (size_t i = 0; i < accepted; ++i) {
        refused += !apm->AddTrace(TraceLines(honest(i), {"n: " + std::to_string(r)}), &cfg).ok();
      }
      // Each round beside a few of the peer's new buckets.
      const int until = made + (row.configFirst ? 2 : 4) * row.peers;
      while (made < until) std::this_thread::yield();
    }
    stop = true;
    for (auto& t : peers) t.join();
    EXPECT_EQ(refused, 0u) << name;
    ASSERT_TRUE(drain.Reached(accepted * kRounds)) << name;
    const auto counts = drain.Counts();
    for (size_t i = 0; i < accepted; ++i) {
      const auto it = counts.find(honest(i));
      EXPECT_EQ(it == counts.end() ? 0 : it->second, static_cast<size_t>(kRounds))
          << name << ": " << honest(i);
    }
    EXPECT_FALSE(log_.Contains("Remove bucket (acc")) << name;
    // Past the cap by the buckets of the peer's threads held as the last pass
    // came, one each.
    EXPECT_LE(apm->bucketCount(), apm->bucketsMax() + row.peers) << name;
  }
}

// An accepted string's bucket holding traces goes at the cap only for what
// the cap itself needs, whatever the standing of the string making a bucket:
// a string whose bucket went while its first upload's answer was on its way,
// accepted then, comes back as an accepted maker. Had its pass taken a
// sixteenth of the accepted buckets, their strings would come back the same
// way, and turn them over while a peer keeps the count at the cap.
TEST_F(APMTest, AStringAcceptedAfterItsBucketWentTakesNoAcceptedBucketHoldingTraces) {
  for (size_t limit : {size_t{4} << 20, size_t{16} << 20}) {
    log_.Clear();
    auto apm = make(100, hours(100), nullptr, limit);  // no batch before the end
    const size_t most = apm->bucketsMax();
    const std::string name = fmt::format("cap {}", most);
    ProbeConfig cfg;
    int peer = 0;
    const auto trace = [&](const std::string& creds, int mark) {
      clock_.Advance(std::chrono::milliseconds(1));
      ASSERT_TRUE(apm->AddTrace(TraceLines(creds, {"n: " + std::to_string(mark)}), &cfg).ok())
          << name << ": " << creds;
    };
    const auto honest = [](size_t i) { return "acc" + std::to_string(i) + ":tok"; };
    for (size_t i = 0; i + 1 < most; ++i) {
      trace(honest(i), 0);
      apm->acceptCredentials(honest(i));
    }
    trace("late:tok", 0);
    // The peer's new strings push its bucket out, its trace in it.
    while (!log_.Contains("Remove bucket (late:tok)") && peer < 1000) {
      trace(fmt::format("p{}:tok", peer++), 0);
    }
    ASSERT_TRUE(log_.Contains("Remove bucket (late:tok)")) << name;
    apm->acceptCredentials("late:tok");  // its first upload's answer
    constexpr int kRounds = 20;
    for (int r = 1; r < kRounds; ++r) {
      trace("late:tok", r);
      for (size_t i = 0; i + 1 < most; ++i) trace(honest(i), r);
      for (int k = 0; k < 8; ++k) trace(fmt::format("p{}:tok", peer++), r);
    }
    EXPECT_FALSE(log_.Contains("Remove bucket (acc")) << name;
    size_t whole = 0;
    for (const auto& batch : flushed(*apm, apm->bucketCount()))
      whole += batch->Credentials.starts_with("acc") && Blocks(*batch).size() == kRounds;
    EXPECT_EQ(whole, most - 1) << name;
  }
}

// At a cap full of accepted buckets holding traces, a new bucket takes of
// them only what the cap needs, whatever its string's standing: none where
// the maker's own bucket, held, is of a lower standing and can go first,
// one for an accepted maker (not a sixteenth of the cap).
TEST_F(APMTest, AMakerAtEachStandingTakesOfAcceptedBucketsOnlyWhatTheCapNeeds) {
  struct Row {
    const char* standing;
    size_t removed;
  } rows[] = {{"refused", 0}, {"not accepted", 0}, {"accepted", 1}};
  for (const Row& row : rows) {
    log_.Clear();
    auto apm = make(100, hours(100), nullptr, 16 << 20);  // 128 buckets, a sixteenth 8
    ProbeConfig cfg;
    for (size_t i = 0; i < apm->bucketsMax(); ++i) {
      const std::string creds = "acc" + std::to_string(i) + ":tok";
      ASSERT_TRUE(apm->AddTrace(TraceLines(creds), &cfg).ok());
      apm->acceptCredentials(creds);
    }
    const std::string maker = "maker:tok";
    if (row.standing == std::string_view("refused")) {
      apm->banCredentials(maker, clock_.WallNow() + hours(1));
    } else if (row.standing == std::string_view("accepted")) {
      apm->acceptCredentials(maker);  // its bucket went before: the standing stays
    }
    // A refused string's bucket is made, and its trace refused in it.
    EXPECT_EQ(apm->AddTrace(TraceLines(maker), &cfg).ok(),
              row.standing != std::string_view("refused"))
        << row.standing;
    EXPECT_EQ(apm->bucketCount(), apm->bucketsMax() + 1 - row.removed) << row.standing;
    EXPECT_EQ(log_.Count("Remove bucket (acc"), row.removed) << row.standing;
  }
}

// Past the cap, strings that all keep tracing do not turn every bucket over:
// a string that comes back after its bucket went holding traces takes the
// place of another such string, so that the same few take turns and the
// others keep every trace.
TEST_F(APMTest, PastTheCapOnlyAboutTheExcessStringsLoseTraces) {
  struct Row {
    size_t limit, strings, whole;
  } rows[] = {{1 << 20, 9, 7}, {1 << 20, 16, 7}, {16 << 20, 136, 120}, {16 << 20, 256, 120}};
  for (const Row& row : rows) {
    const std::string name = fmt::format("{} strings at {} MiB", row.strings, row.limit >> 20);
    auto apm = make(100, hours(100), nullptr, row.limit);  // no batch before the end
    ProbeConfig cfg;
    constexpr size_t kRounds = 10;
    for (size_t r = 0; r < kRounds; ++r) {
      for (size_t i = 0; i < row.strings; ++i) {
        clock_.Advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(apm->AddTrace(TraceLines(fmt::format("s{}:tok", i)), &cfg).ok());
      }
    }
    size_t whole = 0;
    for (const auto& batch : flushed(*apm, apm->bucketCount()))
      whole += Blocks(*batch).size() == kRounds;
    EXPECT_GE(whole, row.whole) << name;
  }
}

// A new string beside a peer's flood of new credentials keeps its traces as
// long as it traces more often than the peer turns the buckets over, also
// once a pause has cost it a bucket: having lost one does not make it lose
// the next.
TEST_F(APMTest, ANewStringThatLostItsBucketToAFloodKeepsItsNext) {
  auto apm = make(100, hours(100), nullptr, 1 << 20);  // 8 buckets at most
  TraceDrain drain(*apm);
  ProbeConfig cfg;
  int peer = 0;
  const auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(std::chrono::milliseconds(1));
      ASSERT_TRUE(apm->AddTrace(TraceLines(fmt::format("p{}:tok", peer++)), &cfg).ok());
    }
  };
  const auto honest = [&](int mark) {
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(apm->AddTrace(TraceLines("new:tok", {"n: " + std::to_string(mark)}), &cfg).ok());
  };
  flood(20);
  honest(1);
  flood(20);  // a pause: its bucket goes as the idlest, with its trace
  ASSERT_TRUE(log_.Contains("Remove bucket (new:tok)"));
  for (int mark = 2; mark < 12; ++mark) {
    honest(mark);
    flood(3);  // fewer new strings between two traces than the pass keeps
  }
  clock_.Advance(hours(100));
  ASSERT_TRUE(drain.Reached(10));
  EXPECT_EQ(drain.Counts()["new:tok"], 10u);
}

// A ban lasts until its end: no upload is sent during one, so a 2xx that
// comes during it answers an upload sent before the refusal. It does not end
// the ban, in the bucket or once the bucket went.
TEST_F(APMTest, AnAnswerDuringABanDoesNotEndIt) {
  auto apm = make(1, hours(100), nullptr, 1 << 20);  // 8 buckets at most
  ProbeConfig cfg;
  ASSERT_TRUE(apm->AddTrace(TraceLines("x:tok"), &cfg).ok());  // its first upload, slow
  ASSERT_TRUE(apm->AddTrace(TraceLines("x:tok"), &cfg).ok());  // its second, refused at once
  apm->banCredentials("x:tok", std::nullopt);
  apm->acceptCredentials("x:tok");  // the first's 204 comes late
  const std::string banned =
      "bucket is banned until 2023-11-14 22:23:20 +0000 UTC. Check your credentials or that the "
      "APM is enabled for the targeted environment";
  EXPECT_EQ(apm->AddTrace(TraceLines("x:tok"), &cfg).message(), banned);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(apm->AddTrace(TraceLines("new" + std::to_string(i) + ":tok"), &cfg).ok());
  }
  ASSERT_TRUE(log_.Contains("Remove bucket (x:tok)"));
  EXPECT_EQ(apm->AddTrace(TraceLines("x:tok"), &cfg).message(), banned);
  clock_.Advance(minutes(10));
  EXPECT_TRUE(apm->AddTrace(TraceLines("x:tok"), &cfg).ok()) << "the ban ended";
  // An answer after the ban's end counts again: accepted, x keeps its traces
  // at the bound ahead of credentials the service has not accepted.
  apm->acceptCredentials("x:tok");
  EXPECT_TRUE(apm->AddTrace(TraceLines("x:tok"), &cfg).ok());
}

// The passes that make room at the cap come as fast as a peer's new
// credentials; their warnings come once a second at most, each telling every
// pass since the last.
TEST_F(APMTest, WarningsOfRoomAtTheCapComeOnceASecond) {
  auto apm = make(100, hours(100), nullptr, 1 << 20);  // 8 buckets at most, one goes a pass
  ProbeConfig cfg;
  const auto peer = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      clock_.Advance(std::chrono::milliseconds(1));  // each idle a little longer than the next
      ASSERT_TRUE(apm->AddTrace(TraceLines("p" + std::to_string(i) + ":tok"), &cfg).ok()) << i;
    }
  };
  peer(0, 8);
  peer(8, 108);  // 100 passes, each dropping one bucket with its trace
  ASSERT_EQ(log_.Count("trace buckets dropped"), 1u) << log_.text();
  EXPECT_TRUE(log_.Contains(
      "1 trace buckets dropped in 1 pass, 1 of them with 1 traces and a count of 0 traces "
      "discarded by sampling (p0:tok): the agent keeps at most 8 trace buckets"))
      << log_.text();
  clock_.Advance(seconds(1));
  ASSERT_EQ(log_.Count("trace buckets dropped"), 2u);
  EXPECT_TRUE(log_.Contains(
      "99 trace buckets dropped in 99 passes, 99 of them with 99 traces and a count of 0 traces "
      "discarded by sampling (p1:tok, p2:tok, p3:tok, 96 more)"))
      << log_.text();
  clock_.Advance(seconds(10));
  EXPECT_EQ(log_.Count("trace buckets dropped"), 2u) << "nothing more to tell";
  // A second later the next pass is told at once.
  peer(108, 109);
  EXPECT_EQ(log_.Count("trace buckets dropped"), 3u);
  EXPECT_EQ(log_.Count("Remove bucket (p"), 101u) << "each bucket's own line stays";
}

// The warning quotes the labels of the strings whose buckets went: their ids,
// which a peer chooses as long as it likes, are cut.
TEST_F(APMTest, WarningsOfRoomAtTheCapCutLongIds) {
  auto apm = make(100, hours(100), nullptr, 1 << 20);  // 8 buckets at most, one goes a pass
  ProbeConfig cfg;
  const auto id = [](int i) { return std::to_string(i) + std::string(400, 'p'); };
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(apm->AddTrace(TraceLines(id(i) + ":tok"), &cfg).ok()) << i;
  }
  clock_.Advance(seconds(1));
  ASSERT_EQ(log_.Count("trace buckets dropped"), 2u) << log_.text().substr(0, 2000);
  const auto label = [](int i) {
    const std::string d = std::to_string(i);
    return d + std::string(64 - d.size(), 'p') +
           fmt::format("\u2026({} bytes):tok", 400 + d.size());
  };
  EXPECT_TRUE(log_.Contains("discarded by sampling (" + label(0) + "): the agent keeps"))
      << log_.text().substr(0, 2000);
  EXPECT_TRUE(log_.Contains("discarded by sampling (" + label(1) + ", " + label(2) + ", " +
                            label(3) + ", 8 more): the agent keeps"))
      << log_.text().substr(0, 2000);
  // Its own text is long already: the labels add at most three short values.
  for (const std::string& line : text::Split(log_.text(), "\n")) {
    if (line.find("trace buckets dropped") != std::string::npos) {
      EXPECT_LE(line.size(), 1024u);
    }
  }
}

// A bucket goes at the cap or when idle; what the service made of its
// credentials does not go with it. Refused credentials stay banned until the
// ban's end, whatever a peer's new credentials pushed out; accepted ones
// keep their place at the bound in the bucket made again.
TEST_F(APMTest, WhatTheServiceMadeOfCredentialsOutlivesTheirBucket) {
  auto apm = make(2, hours(100), nullptr, 1 << 20);  // 8 buckets at most
  ProbeConfig cfg;
  ASSERT_TRUE(apm->AddTrace(TraceLines("refused:tok"), &cfg).ok());
  apm->banCredentials("refused:tok", std::nullopt);  // an upload's 4xx
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(apm->AddTrace(TraceLines("new" + std::to_string(i) + ":tok"), &cfg).ok());
  }
  ASSERT_TRUE(log_.Contains("Remove bucket (refused:tok)"));
  Status st = apm->AddTrace(TraceLines("refused:tok"), &cfg);
  EXPECT_EQ(st.message(),
            "bucket is banned until 2023-11-14 22:23:20 +0000 UTC. Check your credentials or that "
            "the APM is enabled for the targeted environment");
  clock_.Advance(minutes(10));
  EXPECT_TRUE(apm->AddTrace(TraceLines("refused:tok"), &cfg).ok()) << "the ban ended";

  // Accepted, then idle 12 hours: its bucket goes.
  ASSERT_TRUE(apm->AddTrace(TraceLines("honest:tok"), &cfg).ok());
  ASSERT_TRUE(apm->AddTrace(TraceLines("honest:tok"), &cfg).ok());
  {
    auto uploaded = NextBatch(*apm);  // the only batch so far
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(uploaded->Credentials, "honest:tok");
  }
  apm->acceptCredentials("honest:tok");  // and taken: a 2xx
  clock_.Advance(hours(12) + minutes(5));
  ASSERT_TRUE(log_.Contains("Remove bucket (honest:tok)"));
  // A peer fills the bound under new credentials meanwhile, and goes on once
  // the bucket is made again, holding more than any of the peer's.
  const auto peer = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(apm->AddTrace(TraceLines("peer" + std::to_string(i) + ":tok",
                                             {"x-fill: " + RandomText(20000, 2 * i + k)}),
                                  &cfg)
                        .ok());
      }
    }
  };
  peer(0, 40);
  ASSERT_TRUE(log_.Contains("dropped before its")) << "the bound was not reached";
  ASSERT_TRUE(
      apm->AddTrace(TraceLines("honest:tok", {"n: 1", "x-fill: " + std::string(60000, 'h')}), &cfg)
          .ok());
  peer(40, 80);
  EXPECT_FALSE(log_.Contains("dropped before its compression (honest:tok)")) << log_.text();
  while (apm->Traces.TryReceive()) {
  }
  clock_.Advance(hours(100));
  for (auto b = NextBatch(*apm); b != nullptr; b = NextBatch(*apm)) {
    if (b->Credentials != "honest:tok") continue;
    ASSERT_EQ(Blocks(*b).size(), 1u);
    EXPECT_NE(Blocks(*b)[0].find("\nn: 1\n"), std::string::npos);
    return;
  }
  ADD_FAILURE() << "the honest trace did not arrive";
}

// Compressed batches waiting for their upload count in the same bound until
// they are let go: past it the oldest waiting batch is dropped (its payload
// freed, logged and counted), never one being uploaded.
TEST_F(APMTest, CompressedBatchesCountUntilLetGoAndTheOldestWaitingGoesFirst) {
  constexpr size_t kBound = 16 << 20;
  auto apm = make(1, hours(100), nullptr, kBound);  // each trace its own batch
  ProbeConfig cfg;
  std::vector<std::shared_ptr<http::APMTracesBatch>> batches;  // as the send queue holds them
  const auto add = [&](int i) {
    ASSERT_TRUE(
        apm->AddTrace(TraceLines("a:tok", {"x-fill: " + RandomText(1000000, i)}), &cfg).ok());
    auto batch = NextBatch(*apm);
    ASSERT_NE(batch, nullptr) << i;
    batches.push_back(batch);
    EXPECT_LE(apm->heldTraceBytes(), kBound) << i;
  };
  int n = 0;
  while (log_.Count("dropped") == 0 && n < 24) add(n++);
  ASSERT_GE(n, 16) << "fifteen batches of about 1 MB, compressed or not, fit in 16 MiB";
  EXPECT_GT(apm->heldTraceBytes(), static_cast<size_t>(n - 1) * 700000)
      << "the compressed batches count";
  EXPECT_TRUE(TraceBudget::Dropped(batches[0]));
  EXPECT_EQ(batches[0]->CompressedPayload, "") << "its bytes are freed at once";
  EXPECT_TRUE(log_.Contains("Batch of 1 traces dropped before its upload (a:tok)"));
  EXPECT_TRUE(log_.Contains("Dropped 1 of the oldest traces"));
  {
    // The next oldest is being uploaded: the one after it goes instead.
    const TraceBudget::Upload upload = TraceBudget::StartUpload(batches[1]);
    ASSERT_TRUE(upload);
    add(n++);
    EXPECT_FALSE(TraceBudget::Dropped(batches[1]));
    EXPECT_TRUE(TraceBudget::Dropped(batches[2]));
    EXPECT_FALSE(TraceBudget::StartUpload(batches[2])) << "a dropped batch is not uploaded";
  }
  add(n++);
  EXPECT_TRUE(TraceBudget::Dropped(batches[1])) << "once its upload ended, it waits again";
  for (int i = 3; i < n; ++i) {
    EXPECT_FALSE(TraceBudget::Dropped(batches[i])) << i;
    EXPECT_EQ(Blocks(*batches[i]).size(), 1u) << i;
  }
  EXPECT_EQ(apm->droppedBatchesHeld(), 3u);
  batches.clear();  // uploaded, or evicted
  EXPECT_EQ(apm->heldTraceBytes(), 0u);
  EXPECT_EQ(apm->droppedBatchesHeld(), 0u);
}

// Batches being compressed or uploaded are never dropped, so a few large ones
// could fill the bound, and every trace would then be refused while a slow
// service held them. A bucket sends its traces once they hold a sixteenth of
// the bound: with five uploads that never end, every trace is still taken.
TEST_F(APMTest, BatchesBeingUploadedNeverShutTracesOut) {
  constexpr size_t kBound = 16 << 20;
  auto apm = make(100, hours(100), nullptr, kBound);
  ProbeConfig cfg;
  std::vector<std::shared_ptr<http::APMTracesBatch>> waiting;
  std::vector<TraceBudget::Upload> uploads;
  size_t sent = 0;
  const auto send = [&] {
    const size_t i = sent++;
    ASSERT_TRUE(
        apm->AddTrace(TraceLines("a:tok", {"x-fill: " + RandomText(200000, i % 64)}), &cfg).ok())
        << i;
    EXPECT_LE(apm->heldTraceBytes(), kBound) << i;
    while (auto batch = apm->Traces.TryReceive()) {
      // One may have been dropped while it waited on the queue.
      if (TraceBudget::Upload u = TraceBudget::StartUpload(*batch); u && uploads.size() < 5)
        uploads.push_back(std::move(u));
      waiting.push_back(std::move(*batch));
    }
  };
  // Compression runs apart: traces go on coming until five batches are held
  // by uploads that never end, then as many again as the bound holds.
  while (uploads.size() < 5) {
    ASSERT_LT(sent, 2000u) << "five batches never reached their upload";
    ASSERT_NO_FATAL_FAILURE(send());
  }
  for (int k = 0; k < 100; ++k) ASSERT_NO_FATAL_FAILURE(send());
}

// The count of traces discarded by sampling rides on a bucket's next batch,
// also when every trace of the batch it was to go with was dropped.
TEST_F(APMTest, ASamplingCountOutlivesTracesDroppedAtTheBound) {
  auto apm = make(100, hours(100), nullptr, 16 << 20);
  configure(*apm, "r:tok", R"({"sample_rate":0.5})", "v1");
  ProbeConfig cfg;
  const std::string fill = "x-fill: " + std::string(1000000, 'x');
  setDraws({0, 100000});  // kept (rewritten to "0.5": the largest trace), then discarded
  ASSERT_TRUE(apm->AddTrace(TraceLines("r:tok", {fill}), &cfg).ok());
  ASSERT_TRUE(apm->AddTrace(TraceLines("r:tok"), &cfg).ok());
  for (int k = 0; k < 16; ++k)
    ASSERT_TRUE(apm->AddTrace(TraceLines("env" + std::to_string(k) + ":tok", {fill}), &cfg).ok());
  ASSERT_TRUE(log_.Contains("Trace dropped before its compression (r:tok)")) << log_.text();
  clock_.Advance(hours(100));  // every bucket's time flush
  ASSERT_TRUE(log_.WaitFor("No trace left to send, all dropped at the bound (r:tok)"));
  setDraws({0});
  ASSERT_TRUE(apm->AddTrace(TraceLines("r:tok"), &cfg).ok());
  clock_.Advance(hours(100));
  for (int b = 0; b < 17; ++b) {
    auto batch = NextBatch(*apm);
    ASSERT_NE(batch, nullptr) << b;
    if (batch->Credentials == "r:tok") {
      EXPECT_EQ(batch->DroppedCounter, 1);
      return;
    }
  }
  ADD_FAILURE() << "no batch of r:tok";
}

// A compressed batch dropped at the bound takes its sampling count with it
// unless the count rides on the bucket's next batch.
TEST_F(APMTest, ASamplingCountOutlivesItsCompressedBatchDroppedAtTheBound) {
  constexpr size_t kBound = 16 << 20;
  auto apm = make(1, hours(100), nullptr, kBound);  // each kept trace its own batch
  configure(*apm, "r:tok", R"({"sample_rate":0.5})", "v1");
  ProbeConfig cfg;
  std::vector<std::shared_ptr<http::APMTracesBatch>> waiting;  // as the send queue holds them
  setDraws({100000, 0});  // discarded, then kept with the count
  ASSERT_TRUE(apm->AddTrace(TraceLines("r:tok", {"x-fill: " + RandomText(1000000, 0)}), &cfg).ok());
  ASSERT_TRUE(apm->AddTrace(TraceLines("r:tok", {"x-fill: " + RandomText(1000000, 1)}), &cfg).ok());
  waiting.push_back(NextBatch(*apm));
  ASSERT_NE(waiting[0], nullptr);
  ASSERT_EQ(waiting[0]->DroppedCounter, 1);
  for (int k = 2; !TraceBudget::Dropped(waiting[0]); ++k) {
    ASSERT_LT(k, 24) << "sixteen batches of about 1 MB fill 16 MiB";
    // Strings as long as r:tok's: their batches hold as much as its.
    ASSERT_TRUE(apm->AddTrace(TraceLines(fmt::format("{:c}:tok", 'A' + k),
                                         {"x-fill: " + RandomText(1000000, k)}),
                              &cfg)
                    .ok());
    waiting.push_back(NextBatch(*apm));
    ASSERT_NE(waiting.back(), nullptr) << k;
  }
  ASSERT_TRUE(log_.Contains("Batch of 1 traces dropped before its upload (r:tok)")) << log_.text();
  setDraws({0});
  ASSERT_TRUE(apm->AddTrace(TraceLines("r:tok"), &cfg).ok());
  auto next = NextBatch(*apm);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Credentials, "r:tok");
  EXPECT_EQ(next->DroppedCounter, 1);
}

TEST_F(APMTest, ResamplingAgainstTheServiceRate) {
  auto apm = make(3);
  configure(*apm, "id:tok", R"({"sample_rate":0.5})", "v1");
  ProbeConfig cfg;
  // Bucket rate 0.5, trace rate 1: draws up to 50000 keep the trace at rate 0.5.
  setDraws({50000, 50001, 0, 100000});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(apm->AddTrace(TraceLines("id:tok", {}, "1"), &cfg).ok());
  EXPECT_EQ(cfg.SampleRate, 0.5);
  // Trace rate 0.25 (below the bucket's): kept without a draw, its rate unchanged.
  ASSERT_TRUE(apm->AddTrace(TraceLines("id:tok", {}, "0.25"), &cfg).ok());
  auto batch = NextBatch(*apm);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->DroppedCounter, 2);
  auto blocks = Blocks(*batch);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_NE(blocks[0].find("\nsample-rate: 0.5\n"), std::string::npos);
  EXPECT_NE(blocks[1].find("\nsample-rate: 0.5\n"), std::string::npos);
  EXPECT_NE(blocks[2].find("\nsample-rate: 0.25\n"), std::string::npos);
  EXPECT_EQ(log_.Count("Trace discarded because of its sample rate (id:tok)"), 2u);
  {
    std::lock_guard lock(diceMu_);
    EXPECT_TRUE(draws_.empty());
  }

  // An answer without "sample_rate" sets 0: nearly every trace goes.
  configure(*apm, "id:tok", R"({})", "v2");
  setDraws({1, 1, 0});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(apm->AddTrace(TraceLines("id:tok"), &cfg).ok());
  ASSERT_TRUE(
      apm->AddTrace(TraceLines("id:tok", {}, "0"), &cfg).ok());  // equal rates: kept, no draw
  ASSERT_TRUE(apm->AddTrace(TraceLines("id:tok", {}, "0"), &cfg).ok());
  batch = NextBatch(*apm);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->DroppedCounter, 2);
  EXPECT_NE(Blocks(*batch)[0].find("\nsample-rate: 0\n"), std::string::npos);
}

TEST_F(APMTest, ConfigurationCopyErrorsAndNoop) {
  auto apm = make();
  configure(*apm, "id:tok", R"({"sample_rate":0.7,"browser_key":"bk","span_time_threshold":5,
    "key_pages":[{"id":"kp","profile":true}],
    "languages":{"php":{"fn-args":{"f":"1"},"timespans":["=g"]},"ruby":null}})",
            "v7");
  struct Case {
    std::vector<std::string> lines;
    std::string error;
    size_t fnArgs;
  } cases[] = {
      {TraceLines("id:tok", {"language: php", "config-version: v6"}), "", 1},
      {TraceLines("id:tok", {"language: ruby"}), "", 0},
      {TraceLines("id:tok", {"language: go"}), "", 0},
      {{"korvane-auth: id:tok", "sample-rate: 1", "language: php"},
       "Invalid APM payload: 'timestamp' is required",
       1},
      {{"korvane-auth: id:tok", "capabilities: trace, noop", "language: php"}, "", 1},
  };
  for (const auto& c : cases) {
    ProbeConfig cfg;
    Status st = apm->AddTrace(c.lines, &cfg);
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(cfg.BucketLabel, "id:tok");
    EXPECT_EQ(cfg.AgentConfigVersion, "v7");
    EXPECT_EQ(cfg.SampleRate, 0.7);
    EXPECT_EQ(cfg.BrowserKey, "bk");
    EXPECT_EQ(cfg.SpanTimeThreshold, 5);
    ASSERT_EQ(cfg.KeyPages.Pages.size(), 1u);
    EXPECT_EQ(cfg.FunctionArgs.size(), c.fnArgs);
    EXPECT_EQ(cfg.Timespans.size(), c.fnArgs);
  }
  ProbeConfig cfg;
  ASSERT_TRUE(apm->AddTrace(TraceLines("id:tok", {"config-version: v6"}), &cfg).ok());
  EXPECT_EQ(cfg.ProbeConfigVersion, "v6");
  EXPECT_TRUE(cfg.HasCapability("trace"));
  EXPECT_FALSE(cfg.HasCapability("tra"));

  // A configuration request creates its bucket and files nothing.
  ASSERT_TRUE(apm->AddTrace({"korvane-auth: other:tok", "capabilities: trace, noop"}, &cfg).ok());
  EXPECT_TRUE(cfg.HasCapability("noop"));
  EXPECT_EQ(cfg.AgentConfigVersion, "_default_");
  EXPECT_EQ(cfg.SampleRate, 1.0);
  EXPECT_EQ(apm->bucketCount(), 2u);
  EXPECT_TRUE(log_.Contains("APM configuration requested by the probe"));
}

TEST_F(APMTest, Labels) {
  struct Case {
    std::string creds, label;
    bool warns;
  } cases[] = {
      {"", "default", false},
      {"abc", "abc", true},
      {"secrettoken", "secre", true},
      {"id:tok", "id:tok", false},
      {"id:abcdefgh", "id:abcde", false},
      // An id is the peer's to choose: cut, and its length told.
      {std::string(64, 'i') + ":abcdefgh", std::string(64, 'i') + ":abcde", false},
      {std::string(400, 'i') + ":abcdefgh", std::string(64, 'i') + "\u2026(400 bytes):abcde",
       false},
      // The longest taken, and a byte past it.
      {std::string(kMaxCredentials - 4, 'i') + ":tok",
       std::string(64, 'i') + fmt::format("\u2026({} bytes):tok", kMaxCredentials - 4), false},
      {std::string(kMaxCredentials - 3, 'i') + ":tok",
       std::string(64, 'i') + fmt::format("\u2026({} bytes):tok", kMaxCredentials - 3), false},
      // Past the length taken: refused, and named the same way.
      {std::string(700000, 'i') + ":abcdefgh", std::string(64, 'i') + "\u2026(700000 bytes):abcde",
       false},
      {"\u00e9" + std::string(700000, 'i') + ":tok",
       "\u00e9" + std::string(62, 'i') + "\u2026(700002 bytes):tok", false},
  };
  for (const auto& c : cases) {
    log_.Clear();
    auto apm = make();
    // Without a bucket (an upload's), then with one.
    EXPECT_EQ(apm->getBucketLabelAndVersion(c.creds),
              std::make_pair(c.label, std::string("_default_")));
    ProbeConfig cfg;
    EXPECT_EQ(apm->AddTrace(noop(c.creds), &cfg).ok(), c.creds.size() <= kMaxCredentials);
    EXPECT_EQ(cfg.BucketLabel, c.label);
    EXPECT_EQ(apm->getBucketLabelAndVersion(c.creds),
              std::make_pair(c.label, std::string("_default_")));
    EXPECT_EQ(log_.Count("Bucket's credentials should have an ID and a token."), c.warns ? 1 : 0)
        << c.creds;
    EXPECT_EQ(log_.Contains("secrettoken"), false);
  }
}

TEST_F(APMTest, BanLastsItsTimeAndRefusesTraces) {
  auto apm = make(1);
  ProbeConfig cfg;
  apm->banCredentials("id:tok", std::nullopt);
  EXPECT_TRUE(log_.Contains("Ban APM bucket 'id:tok' until 2023-11-14 22:23:20 +0000 UTC"));
  Status st = apm->AddTrace(TraceLines("id:tok"), &cfg);
  EXPECT_EQ(st.message(),
            "bucket is banned until 2023-11-14 22:23:20 +0000 UTC. Check your credentials or that "
            "the APM is enabled "
            "for the targeted environment");
  EXPECT_EQ(cfg.BucketLabel, "id:tok");
  ASSERT_TRUE(
      apm->AddTrace(TraceLines("other:tok"), &cfg).ok());  // other credentials are not banned
  ASSERT_NE(NextBatch(*apm), nullptr);
  clock_.Advance(minutes(10) - seconds(1));
  EXPECT_FALSE(apm->AddTrace(TraceLines("id:tok"), &cfg).ok());
  clock_.Advance(seconds(1));
  ASSERT_TRUE(apm->AddTrace(TraceLines("id:tok"), &cfg).ok());
  auto batch = NextBatch(*apm);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->DroppedCounter, 0) << "refused traces are not counted as discarded";
  apm->banCredentials("id:tok", clock_.WallNow() + hours(2));
  clock_.Advance(hours(1));
  EXPECT_FALSE(apm->AddTrace(TraceLines("id:tok"), &cfg).ok());
}

TEST_F(APMTest, CollectionOfIdleBuckets) {
  auto apm = make(100, hours(100));  // no time flush during the test
  // Made by a profile-query request, never traced.
  EXPECT_EQ(apm->RequestProfileQuery({"key-page-id: kp", "korvane-auth: never:tok"}), "");
  ProbeConfig cfg;
  ASSERT_TRUE(apm->AddTrace(TraceLines("pending:tok"), &cfg).ok());
  configure(*apm, "dropped:tok", R"({"sample_rate":0.5})", "v1");
  setDraws({100000});
  ASSERT_TRUE(
      apm->AddTrace(TraceLines("dropped:tok"), &cfg).ok());  // discarded: a dropped count, no trace
  ASSERT_TRUE(apm->AddTrace({"korvane-auth: noop:tok", "capabilities: noop"}, &cfg).ok());
  EXPECT_EQ(apm->bucketCount(), 4u);

  clock_.Advance(minutes(5));         // the 5-minute pass
  EXPECT_EQ(apm->bucketCount(), 3u);  // "never" went: it never saw a trace
  EXPECT_TRUE(log_.Contains("Remove bucket (never:tok)"));

  for (int i = 0; i < 12 * 12; ++i) clock_.Advance(minutes(5));
  // More than 12 hours idle: the configuration request's bucket goes; the
  // pending trace and the dropped count keep theirs.
  EXPECT_EQ(apm->bucketCount(), 2u);
  EXPECT_TRUE(log_.Contains("Remove bucket (noop:tok)"));

  // A new bucket for removed credentials starts from the defaults.
  ASSERT_TRUE(apm->AddTrace(TraceLines("noop:tok"), &cfg).ok());
  EXPECT_EQ(cfg.AgentConfigVersion, "_default_");
  EXPECT_EQ(cfg.SampleRate, 1.0);
}

// --- Profiling queries -------------------------------------------------------

http::Signature query(int i, int64_t expires) {
  http::Signature s;
  s.SignatureText = "SIG" + std::to_string(i) + "-0123456789";
  s.QueryString =
      "expires=" + std::to_string(expires) + "&agentIds=a&profileSlot=s" + std::to_string(i);
  s.Expires = std::to_string(expires);
  EXPECT_TRUE(s.Options.UnmarshalJSON(R"({"aggreg_samples":1})").ok());
  return s;
}

std::vector<http::Signature> queries(int n, int64_t expires) {
  std::vector<http::Signature> out;
  for (int i = 0; i < n; ++i) out.push_back(query(i, expires));
  return out;
}

std::vector<std::string> request(const std::string& keyPage, const std::string& creds = "id:tok") {
  std::vector<std::string> l = {"file-format: KorvaneProfileQuery", "uri: /checkout",
                                "method: POST"};
  if (!keyPage.empty()) l.push_back("key-page-id: " + keyPage);
  if (!creds.empty()) l.push_back("korvane-auth: " + creds);
  return l;
}

class ProfileQueryTest : public APMTest {
 protected:
  int64_t now() const {
    return std::chrono::duration_cast<seconds>(clock_.WallNow().time_since_epoch()).count();
  }
  size_t drainRequests(APM& apm) {
    size_t n = 0;
    while (apm.ProfileQueriesRequest.TryReceive()) ++n;
    return n;
  }
};

TEST_F(ProfileQueryTest, KeyPageLockHandsOutOneQueryPerTenMinutes) {
  auto apm = make();
  configure(*apm, "id:tok", R"({"key_pages":[{"id":"kp","profile":true,"timespan_threshold":30},
                                              {"id":"zero","profile":true}]})",
            "v1");
  apm->UpdateProfileQueries("id:tok", queries(12, now() + 7200));
  const std::string first = apm->RequestProfileQuery(request("kp"));
  EXPECT_EQ(
      first,
      "expires=" + std::to_string(now() + 7200) +
          "&agentIds=a&profileSlot=s0&signature=SIG0-0123456789&aggreg_samples=1"
          "&profile_title={\"korvane-metadata\": {\"key-page-id\": \"kp\"}}&timespan_threshold=30")
      << "first";
  EXPECT_FALSE(log_.Contains("SIG0-0123456789")) << "a query never reaches the log whole";
  ProbeConfig cfg;
  ASSERT_TRUE(apm->AddTrace(TraceLines("id:tok"), &cfg).ok());
  EXPECT_FALSE(cfg.KeyPages.Pages[0].CanProfile()) << "locked pages are reported without profile";

  clock_.Advance(minutes(9));
  EXPECT_EQ(apm->RequestProfileQuery(request("kp")), "");
  EXPECT_TRUE(log_.Contains("Do not profile URI '/checkout' with method 'POST' (id:tok)"));
  // A configuration update keeps the lock of a surviving page.
  configure(*apm, "id:tok", R"({"key_pages":[{"id":"kp","profile":true}]})", "v2");
  EXPECT_EQ(apm->RequestProfileQuery(request("kp")), "");
  clock_.Advance(minutes(1));
  EXPECT_TRUE(log_.Contains("Unlocking profiling for key-page 'kp'"));
  const std::string second = apm->RequestProfileQuery(request("kp"));
  EXPECT_NE(second.find("profileSlot=s1&"), std::string::npos) << second;
  EXPECT_EQ(second.find("timespan_threshold"), std::string::npos)
      << "the new page has no threshold";
}

// Credentials longer than the intake takes make no bucket, nor a request
// for their key pages' queries, whether they come with a trace, a
// configuration request or a request for a profile query; one byte less is
// kept whole. Both go through the same steps, a key page with its queries
// set as the service would, so that the longer one's empty answer is the
// refusal's and not a missing page's.
TEST_F(ProfileQueryTest, CredentialsPastTheirLengthMakeNothing) {
  auto apm = make();
  const std::string tooLong = std::string(kMaxCredentials - 3, 'i') + ":tok";  // a byte too long
  const std::string refused =
      fmt::format("Invalid APM payload: 'korvane-auth' may hold at most 511 bytes, this one {}",
                  tooLong.size());
  struct Case {
    std::string creds;
    bool taken;
  };
  for (const Case& c : {Case{tooLong, false}, Case{tooLong.substr(1), true}}) {
    SCOPED_TRACE(c.creds.size());
    ProbeConfig cfg;
    EXPECT_EQ(apm->AddTrace(noop(c.creds), &cfg).message(), c.taken ? "" : refused);
    // What the service would answer a bucket of them: a key page, its queries.
    EnvConfig config;
    ASSERT_TRUE(DecodeEnvConfig(R"({"key_pages":[{"id":"kp","profile":true}]})", &config).ok());
    apm->updateEnvConfig(c.creds, std::move(config), "v1");
    apm->UpdateProfileQueries(c.creds, queries(12, now() + 7200));
    const std::string query = apm->RequestProfileQuery(request("kp", c.creds));
    EXPECT_EQ(apm->AddTrace(TraceLines(c.creds), &cfg).message(), c.taken ? "" : refused);
    std::vector<std::string> asked;
    while (auto a = apm->ProfileQueriesRequest.TryReceive()) asked.push_back(std::move(*a));
    if (!c.taken) {
      EXPECT_EQ(query, "");
      EXPECT_TRUE(log_.Contains("Invalid Profile's token request: " + refused));
      EXPECT_EQ(apm->bucketCount(), 0u);
      EXPECT_TRUE(asked.empty());
      continue;
    }
    EXPECT_NE(query.find("&signature=SIG0-"), std::string::npos) << query;
    EXPECT_EQ(apm->bucketCount(), 1u);
    EXPECT_EQ(asked, std::vector<std::string>{c.creds}) << "one request, for the whole string";
    EXPECT_EQ(apm->getBucketLabelAndVersion(c.creds).second, "v1")
        << "the bucket configured is the whole string's";
    const auto batches = flushed(*apm, 1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]->Credentials, c.creds);
    EXPECT_EQ(Blocks(*batches[0]).size(), 1u);
  }
}

TEST_F(ProfileQueryTest, EmptyAnswers) {
  bool inProgress = false;
  std::string checkedId, checkedToken;
  auto apm = make(100, Duration::zero(), [&](const std::string& id, const std::string& token) {
    checkedId = id;
    checkedToken = token;
    return inProgress;
  });
  configure(*apm, "id:tok",
            R"({"key_pages":[{"id":"kp","profile":true},{"id":"off","profile":false}]})", "v1");
  configure(*apm, "id:empty", R"({"key_pages":[{"id":"kp","profile":true}]})", "v1");
  apm->UpdateProfileQueries("id:tok", queries(12, now() + 7200));
  struct Case {
    std::vector<std::string> lines;
    bool busy;
    std::string log;
  } cases[] = {
      {request(""), false,
       "Invalid Profile's token request: Invalid APM payload: 'key-page-id' is required"},
      {request("kp", "notoken"), false,
       "Invalid Profile's token request: invalid credentials format"},
      {request("kp"), true,
       "Cannot trigger an automatic profile because there is already a profile in progress"},
      {request("missing"), false,
       "Do not profile URI '/checkout' with method 'POST', key-page 'missing' not found (id:tok)"},
      {request("off"), false, "Do not profile URI '/checkout' with method 'POST' (id:tok)"},
      {request("kp", "id:empty"), false,
       "No query available to profile URI '/checkout' with method 'POST' (id:empty)"},
      {{"URI: /x", "Key-Page-Id: kp", "korvane-auth: id:tok"},
       false,
       "Invalid Profile's token request: Invalid APM payload: 'key-page-id' is required"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    inProgress = c.busy;
    EXPECT_EQ(apm->RequestProfileQuery(c.lines), "");
    EXPECT_TRUE(log_.Contains(c.log)) << c.log << "\n" << log_.text();
  }
  EXPECT_EQ(checkedId, "id");
  EXPECT_EQ(checkedToken, "empty");
}

TEST_F(ProfileQueryTest, ProvisioningAsksOnceUntilAnswered) {
  auto apm = make();
  struct Case {
    int held;
    int64_t expiresIn;  // seconds from now; 0: unreadable
    bool needed;
  } cases[] = {
      {9, 7200, true},
      {10, 1800, true},
      {10, 0, true},
      {10, 7200, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string creds = "case" + std::to_string(i++) + ":tok";
    ProbeConfig cfg;
    ASSERT_TRUE(apm->AddTrace(noop(creds), &cfg).ok());  // creation asks once
    EXPECT_EQ(drainRequests(*apm), 1u);
    apm->RequestProfileQuery(request("kp", creds));  // outstanding: no second post
    EXPECT_EQ(drainRequests(*apm), 0u);
    auto list = queries(c.held, now() + c.expiresIn);
    if (c.expiresIn == 0) list[0].Expires = "soon";
    apm->UpdateProfileQueries(creds, list);
    apm->RequestProfileQuery(request("kp", creds));
    EXPECT_EQ(drainRequests(*apm), c.needed ? 1u : 0u) << creds;
  }
  // An empty list (a failed fetch) clears the outstanding mark; the 10-minute tick asks again.
  apm->UpdateProfileQueries("case0:tok", {});
  ProbeConfig cfg;
  ASSERT_TRUE(
      apm->AddTrace({"korvane-auth: case0:tok", "capabilities: noop"}, &cfg).ok());  // stays active
  EXPECT_TRUE(log_.Contains("Cannot update bucket profile queries with an empty list (case0:tok)"));
  clock_.Advance(minutes(10));
  EXPECT_EQ(drainRequests(*apm), 1u);
}

// Each new credentials string asks the service for its key pages' queries. A
// peer makes up strings at will: those the service has not accepted share a
// rate, while accepted ones ask as soon as the service takes their traces.
TEST_F(ProfileQueryTest, CredentialsNotAcceptedAskForQueriesAtASharedRate) {
  auto apm = make();
  ProbeConfig cfg;
  size_t asked = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(apm->AddTrace(TraceLines("peer" + std::to_string(i) + ":tok"), &cfg).ok());
    asked += drainRequests(*apm);
  }
  EXPECT_EQ(asked, static_cast<size_t>(kUnacceptedFetchBurst));
  // Honest credentials the service has not seen yet wait their turn...
  ASSERT_TRUE(apm->AddTrace(TraceLines("honest:tok"), &cfg).ok());
  EXPECT_EQ(drainRequests(*apm), 0u);
  EXPECT_TRUE(log_.Contains("Profile queries not requested yet"));
  // ...and ask once the service takes their traces.
  apm->acceptCredentials("honest:tok");
  auto c = apm->ProfileQueriesRequest.TryReceive();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "honest:tok");
  apm->acceptCredentials("honest:tok");
  EXPECT_EQ(drainRequests(*apm), 0u) << "asked once";
  // The others get a turn an interval apart.
  clock_.Advance(kUnacceptedFetchInterval);
  for (int i = 200; i < 210; ++i) {
    ASSERT_TRUE(apm->AddTrace(TraceLines("peer" + std::to_string(i) + ":tok"), &cfg).ok());
    asked += drainRequests(*apm);
  }
  EXPECT_EQ(asked, static_cast<size_t>(kUnacceptedFetchBurst) + 1);
}

TEST_F(ProfileQueryTest, KeyPageIdIsEscapedInTheTitle) {
  auto apm = make();
  configure(*apm, "", R"({"key_pages":[{"id":"a\"b\\c","profile":true}]})", "v1");
  apm->UpdateProfileQueries("", queries(10, now() + 7200));
  const std::string q = apm->RequestProfileQuery({"key-page-id: a\"b\\c"});
  ASSERT_FALSE(q.empty());
  // The option decodes to valid JSON naming the page.
  const size_t at = q.find("profile_title=");
  ASSERT_NE(at, std::string::npos);
  std::string raw = q.substr(at + 14);
  auto j = http::json::Parse(raw);
  ASSERT_TRUE(j.ok()) << raw;
  EXPECT_EQ((*j)["korvane-metadata"]["key-page-id"], "a\"b\\c");
}

// The agent's timers outlive its trace intake. A bucket's timer that fires
// while the intake goes must find it gone, not run on into the bucket: a
// bucket kept alive by its timer would give its traces back to a budget that
// is no more.
TEST_F(ProfileQueryTest, ABucketTimerFiringWhileTheIntakeGoesDoesNotRun) {
  auto apm = make(2, hours(1));
  configure(*apm, "b:tok", R"({"key_pages":[{"id":"kp","profile":true}]})", "v1");
  apm->UpdateProfileQueries("b:tok", queries(10, now() + 7200));
  ASSERT_NE(apm->RequestProfileQuery(request("kp", "b:tok")), "");  // its unlock in 10 minutes
  ProbeConfig cfg;
  ASSERT_TRUE(apm->AddTrace(TraceLines("b:tok"), &cfg).ok());  // pending in the bucket
  // The intake's end waits for its compression tasks: one is held while it
  // compresses a batch, so that the end is held too, between the buckets'
  // stop and their release.
  korvane::testing::LogGate compressing(*log_.logger(), "Flush 2 bucket's traces (w:tok)");
  korvane::testing::LogGate unlocking(*log_.logger(), "Unlocking profiling for key-page");
  ASSERT_TRUE(apm->AddTrace(TraceLines("w:tok"), &cfg).ok());
  ASSERT_TRUE(apm->AddTrace(TraceLines("w:tok"), &cfg).ok());
  ASSERT_TRUE(compressing.WaitHeld());
  const size_t armed = timers_.pending();
  std::thread ending([&] { apm.reset(); });
  // The buckets' own timers are stopped; the key page's unlock is left.
  while (timers_.pending() > 1) std::this_thread::yield();
  EXPECT_LT(timers_.pending(), armed);
  std::atomic<bool> advanced{false};
  std::thread firing([&] {
    clock_.Advance(minutes(10));
    advanced = true;
    unlocking.Wake();
  });
  const bool ran = unlocking.WaitHeld([&] { return advanced.load(); });
  compressing.Open();
  ending.join();
  unlocking.Open();
  firing.join();
  EXPECT_FALSE(ran) << "the key page's unlock ran while the intake went";
}

}  // namespace
}  // namespace korvane::apm
