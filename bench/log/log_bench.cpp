// Copyright korvane authors.
//
// What logging costs on the paths that run all the time: a DEBUG call that no
// handler takes (the common case in production), and one formatted line.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "log/formatter.h"
#include "log/logger.h"

namespace {

size_t g_allocs = 0;

}  // namespace

void* operator new(size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace korvane::log {
namespace {

void BM_DebugFnNotTaken(benchmark::State& state) {
  Logger logger("korvane");
  std::string sink;
  logger.PushHandler(NewWriteCloserHandler(NewStringWriteCloser(&sink), Severity::kError));
  int n = 0;
  size_t before = g_allocs;
  for (auto _ : state) {
    logger.DebugFn([&] { return std::string("value ") + std::to_string(++n); });
  }
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(g_allocs - before),
                                                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DebugFnNotTaken);

void BM_LineToMemory(benchmark::State& state) {
  Logger logger("korvane");
  std::string sink;
  auto h = NewWriteCloserHandler(NewStringWriteCloser(&sink), Severity::kDebug);
  h->SetFormatter(std::make_shared<LineFormatter>(
      "%datetime% %level_name_padded% %channel_padded% %message%%context%%extra%\n",
      kTimeDayMonth));
  logger.PushHandler(h);
  for (auto _ : state) {
    logger.Infof("Profile {} uploaded in {} ms", "8f1d9c2e-slot", 42);
    if (sink.size() > (1 << 20)) sink.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineToMemory);

}  // namespace
}  // namespace korvane::log
