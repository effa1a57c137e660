// Copyright korvane authors.
//
// Trace intake: AddTrace of realistic trace messages from 8 threads into 1,000
// buckets (traces/s), the batch build and gzip of 1,000 traces, and the memory
// a queued trace holds (pending in its bucket, and compressed in a batch).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/apm/apm.h"
#include "client/apm/bucket.h"
#include "client/apm/trace.h"
#include "client/apm/trace_budget.h"
#include "client/apm/trace_queue.h"

namespace {

using korvane::apm::APM;

constexpr int kBuckets = 1000;

// What the extension writes for one ordinary request; `timespans` adds the
// timespan lines of an extended sample.
std::vector<std::string> message(int i, const std::string& creds, int timespans = 0) {
  std::vector<std::string> l = {
      "file-format: KorvaneApm",
      "capabilities: trace, profile",
      "trace-id: 4bf92f3577b34da6a3ce929d0e0e" + std::to_string(4736 + i % 1000),
      "controller-name: App\\Controller\\ProductController::show",
      "file: /index.php",
      "http-host: shop.example.com",
      "korvane-auth: " + creds,
      "uri: /products/" + std::to_string(i % 5000) + "?color=red&size=" + std::to_string(i % 12) +
          "&utm_source=news",
      "framework: symfony",
      "config-version: _default_",
      "method: GET",
      "response-code: 200",
      "sample-rate: 1.000000",
      "timestamp: 1700000000." + std::to_string(100000 + i % 900000),
      "os: Linux",
      "mu: " + std::to_string(2097152 + i % 65536),
      "pmu: " + std::to_string(4194304 + i % 65536),
      "language: php",
      "runtime: PHP 8.0.3 (fpm-fcgi)",
      "host: web-03",
      "version: 1.54.0",
      "wt: " + std::to_string(35000 + i % 20000),
      "stdout: " + std::to_string(18000 + i % 3000),
  };
  for (int t = 0; t < timespans; ++t) {
    l.push_back("timespan-" + std::to_string(t) + "-start: //1700000000123456 0 0 0 0 0 0 0 0 0 0");
    l.push_back("timespan-" + std::to_string(t) +
                "-end: App\\Repository\\ProductRepository::find==>PDO::query//1700000000125456 "
                "2000 1500 0 0 4096 "
                "8192 0 0 0 0");
  }
  return l;
}

std::vector<std::string> credentials() {
  std::vector<std::string> c;
  for (int i = 0; i < kBuckets; ++i)
    c.push_back("env" + std::to_string(i) + ":token" + std::to_string(i * 7919));
  return c;
}

// One intake shared by the benchmark's threads; a drain thread plays the sender.
struct Intake {
  std::shared_ptr<APM> apm;
  std::thread drain;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> batches{0};

  Intake() {
    auto logger = std::make_shared<korvane::log::Logger>("bench");
    apm = korvane::apm::NewAPM(logger, 100, std::chrono::seconds(20), nullptr);
    drain = std::thread([this] {
      while (!stop) {
        if (apm->Traces.ReceiveFor(std::chrono::milliseconds(50))) ++batches;
      }
    });
  }
  ~Intake() {
    stop = true;
    drain.join();
  }
};

Intake* sharedIntake() {
  static Intake* intake = new Intake();  // lives for the process: threads share it across runs
  return intake;
}

void BM_AddTrace(benchmark::State& state) {
  Intake* in = sharedIntake();
  const int timespans = static_cast<int>(state.range(0));
  const auto creds = credentials();
  // Messages made up front: the intake's cost only.
  std::vector<std::vector<std::string>> msgs;
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
  for (int i = 0; i < 4096; ++i) msgs.push_back(message(i, creds[rng() % creds.size()], timespans));
  korvane::apm::ProbeConfig cfg;
  size_t i = 0;
  for (auto _ : state) {
    korvane::Status st = in->apm->AddTrace(msgs[i++ & 4095], &cfg);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddTrace)->Arg(0)->Arg(5)->Threads(1)->Threads(8)->UseRealTime();

// Parsing and anonymising one message, without the buckets.
void BM_ParseTrace(benchmark::State& state) {
  const auto creds = credentials();
  const auto msg = message(1, creds[0], static_cast<int>(state.range(0)));
  for (auto _ : state) {
    korvane::apm::Trace t;
    korvane::Status st = korvane::apm::newTrace(msg, &t);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTrace)->Arg(0)->Arg(5);

std::vector<std::string> traces(int n) {
  const auto creds = credentials();
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    korvane::apm::Trace t;
    (void)korvane::apm::newTrace(message(i, creds[i % creds.size()]), &t);
    out.push_back(korvane::apm::RenderTraceBlock(t));
  }
  return out;
}

void BM_BatchBuildAndGzip(benchmark::State& state) {
  const auto ts = traces(static_cast<int>(state.range(0)));
  size_t compressed = 0;
  for (auto _ : state) {
    auto body = korvane::apm::buildBatchBody(ts);
    compressed = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["compressed_bytes_per_trace"] =
      static_cast<double>(compressed) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_BatchBuildAndGzip)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Heap held per trace pending in a bucket (parsed, before the flush).
void BM_MemoryPerPendingTrace(benchmark::State& state) {
  constexpr int kTraces = 20000;
  const auto creds = credentials();
  std::vector<std::vector<std::string>> msgs;
  for (int i = 0; i < kTraces; ++i) msgs.push_back(message(i, creds[i % 100]));
  double perTrace = 0;
  for (auto _ : state) {
    auto logger = std::make_shared<korvane::log::Logger>("bench");
    // A threshold above the count and a long period: everything stays pending.
    auto apm = korvane::apm::NewAPM(logger, 1000000, std::chrono::hours(1), nullptr);
    korvane::apm::ProbeConfig cfg;
    (void)apm->AddTrace(msgs[0], &cfg);
    for (int b = 0; b < 100; ++b)
      (void)apm->AddTrace({"korvane-auth: " + creds[b], "capabilities: noop"}, &cfg);
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    for (int i = 1; i < kTraces; ++i) (void)apm->AddTrace(msgs[i], &cfg);
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    perTrace = static_cast<double>(after - before) / (kTraces - 1);
  }
  state.counters["bytes_per_pending_trace"] = perTrace;
}
BENCHMARK(BM_MemoryPerPendingTrace)->Iterations(1)->Unit(benchmark::kMillisecond);

// A trace under each of count credentials strings of `length` bytes.
std::vector<std::vector<std::string>> TracesUnderStringsOfLength(int count, size_t length) {
  std::vector<std::vector<std::string>> msgs;
  for (int i = 0; i < count; ++i) {
    std::string id = "env" + std::to_string(i) + "-";
    id.resize(length - 6, 'i');  // and ":token"
    msgs.push_back({"file-format: KorvaneApm", "korvane-auth: " + id + ":token",
                    "timestamp: 1700000000.5", "sample-rate: 1", "uri: /index.php"});
  }
  return msgs;
}

// Heap held per bucket (its record, configuration, timers, its trace list
// once it sent a batch, and its place in the trace budget), by the length of
// its credentials string: what the bucket cap's flat charge per bucket must
// cover. Each bucket sent one batch, which is let go.
void BM_MemoryPerBucket(benchmark::State& state) {
  constexpr int kCount = 2000;
  const auto length = static_cast<size_t>(state.range(0));
  const auto msgs = TracesUnderStringsOfLength(kCount, length);
  double perBucket = 0;
  for (auto _ : state) {
    auto logger = std::make_shared<korvane::log::Logger>("bench");
    korvane::FakeClock clock;
    korvane::TimerService timers(&clock);
    korvane::apm::APMOptions o;
    o.timers = &timers;
    o.heldTraceLimit = size_t{1} << 30;  // room for every bucket
    auto apm = korvane::apm::NewAPM(logger, 100, std::chrono::seconds(20), nullptr, o);
    const auto sendAll = [&] {
      clock.Advance(std::chrono::seconds(20));  // every bucket's time flush
      while (apm->Traces.ReceiveFor(std::chrono::milliseconds(200))) {
      }
    };
    korvane::apm::ProbeConfig cfg;
    (void)apm->AddTrace(msgs[0], &cfg);
    sendAll();
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    for (int i = 1; i < kCount; ++i) (void)apm->AddTrace(msgs[i], &cfg);
    sendAll();
    malloc_trim(0);
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    perBucket = static_cast<double>(after - before) / (kCount - 1);
    state.counters["buckets"] = static_cast<double>(apm->bucketCount());
  }
  state.counters["bytes_per_bucket"] = perBucket;
  state.counters["charged"] = static_cast<double>(korvane::apm::TraceBudget::kBucketCost);
}
BENCHMARK(BM_MemoryPerBucket)
    ->Arg(16)
    ->Arg(101)
    ->Arg(256)
    ->Arg(511)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Heap held per compressed batch waiting in the sender's queue, each of a
// credentials string of its own (a peer's most numerous batches: one trace
// each), by the length of the string, beside what the trace budget charges
// for it. The buckets are gone by then, as at the cap.
void BM_MemoryPerQueuedBatch(benchmark::State& state) {
  constexpr int kCount = 2000;
  const auto length = static_cast<size_t>(state.range(0));
  const auto msgs = TracesUnderStringsOfLength(kCount, length);
  double perBatch = 0, charged = 0;
  for (auto _ : state) {
    auto logger = std::make_shared<korvane::log::Logger>("bench");
    korvane::FakeClock clock;  // the buckets' idle time passes at once
    korvane::TimerService timers(&clock);
    korvane::apm::APMOptions o;
    o.timers = &timers;
    o.heldTraceLimit = size_t{1} << 30;  // room for every batch
    auto apm = korvane::apm::NewAPM(logger, 1, std::chrono::hours(100), nullptr, o);
    korvane::apm::TraceSendQueue queue;
    queue.Init(nullptr, logger);
    korvane::apm::ProbeConfig cfg;
    const auto take = [&](int n) {
      for (int i = 0; i < n; ++i) {
        auto b = apm->Traces.ReceiveFor(std::chrono::seconds(10));
        if (!b) break;
        queue.PushRawTrace(std::move(*b));
      }
    };
    (void)apm->AddTrace(msgs[0], &cfg);
    take(1);
    clock.Advance(std::chrono::hours(13));
    apm->runGC();  // no bucket left: the batches alone
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    const size_t chargedBefore = apm->heldTraceBytes();
    for (int i = 1; i < kCount; ++i) {
      (void)apm->AddTrace(msgs[i], &cfg);
      take(1);
    }
    // What the buckets hold is not the batches'.
    const size_t buckets = apm->bucketCount();
    clock.Advance(std::chrono::hours(13));
    apm->runGC();
    malloc_trim(0);
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    perBatch = static_cast<double>(after - before) / (kCount - 1);
    charged = static_cast<double>(apm->heldTraceBytes() - chargedBefore) / (kCount - 1);
    state.counters["buckets_before_collection"] = static_cast<double>(buckets);
    state.counters["queued"] = static_cast<double>(queue.Len());
  }
  state.counters["bytes_per_batch"] = perBatch;
  state.counters["charged_per_batch"] = charged;
}
BENCHMARK(BM_MemoryPerQueuedBatch)
    ->Arg(16)
    ->Arg(101)
    ->Arg(511)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Heap held per standing kept apart from buckets (what the service made of a
// credentials string), the bound at the default settings full.
void BM_MemoryPerStanding(benchmark::State& state) {
  double perStanding = 0;
  for (auto _ : state) {
    auto logger = std::make_shared<korvane::log::Logger>("bench");
    auto budget = std::make_shared<korvane::apm::TraceBudget>(size_t{256} << 20, logger, nullptr);
    const size_t n = budget->StandingsMax();
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    for (size_t i = 0; i < n; ++i) {
      (void)budget->Accept("env" + std::to_string(i) + ":token-of-the-environment", {});
    }
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    perStanding = static_cast<double>(after - before) / static_cast<double>(n);
    state.counters["standings"] = static_cast<double>(budget->StandingsKept());
  }
  state.counters["bytes_per_standing"] = perStanding;
}
BENCHMARK(BM_MemoryPerStanding)->Iterations(1)->Unit(benchmark::kMillisecond);

// A trace under new credentials, at the default bound with its 2048 buckets
// full: most make a bucket; every 128th also makes room among the buckets (a
// pass that looks them over, and retires a sixteenth). The time of each, and
// the slowest (what a dialogue on the same event loop waits for). Arg 1: the
// buckets that fill the cap are of strings the service accepted, each holding
// a trace; a new string's bucket pushes none of them out, so each makes a
// pass of its own, which retires the new strings' buckets left since the last.
void BM_TraceUnderNewCredentialsAtTheBucketCap(benchmark::State& state) {
  auto logger = std::make_shared<korvane::log::Logger>("bench");
  korvane::apm::APMOptions o;
  o.heldTraceLimit = size_t{256} << 20;
  auto apm = korvane::apm::NewAPM(logger, 100, std::chrono::hours(1), nullptr, o);
  korvane::apm::ProbeConfig cfg;
  const auto trace = [&](const std::string& creds) {
    return apm->AddTrace(
        {"file-format: KorvaneApm", "korvane-auth: " + creds, "timestamp: 1700000000.5",
         "sample-rate: 1", "x-fill: " + std::string(100, 'p')},
        &cfg);
  };
  int64_t i = 0;
  while (apm->bucketCount() < apm->bucketsMax()) {
    const std::string creds = (state.range(0) ? "acc" : "peer") + std::to_string(++i) + ":token";
    (void)trace(creds);
    if (state.range(0)) apm->acceptCredentials(creds);
  }
  double slowest = 0;
  for (auto _ : state) {
    const std::string creds = "peer" + std::to_string(++i) + ":token";
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(trace(creds));
    slowest = std::max(
        slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  while (apm->Traces.TryReceive()) {
  }
  state.counters["slowest_ms"] = slowest;
  state.counters["buckets"] = static_cast<double>(apm->bucketCount());
}
BENCHMARK(BM_TraceUnderNewCredentialsAtTheBucketCap)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
