// Copyright korvane authors.
//
// Time to build and gzip the multipart body of a profile upload: 10 MB at the
// default level, 25 MB at the best level (the size at which uploads switch).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "client/http/agent_service.h"
#include "log/logger.h"

namespace {

// Profile-like text: call edges with varied names and costs, so that gzip
// sees realistic redundancy.
std::string profileText(size_t size) {
  std::mt19937_64 rng(42);
  std::string out = "file-format: Korvane\ncost-dimensions: wt cpu mu pmu\n\n";
  while (out.size() < size) {
    out += "App\\Service\\Handler" + std::to_string(rng() % 500) + "::run==>PDO::execute//" +
           std::to_string(rng() % 40) + " " + std::to_string(rng() % 100000) + " " +
           std::to_string(rng() % 90000) + " " + std::to_string(rng() % 4096) + " " +
           std::to_string(rng() % 8192) + "\n";
  }
  out.resize(size);
  return out;
}

void BM_BuildProfileBody(benchmark::State& state) {
  const std::string text = profileText(static_cast<size_t>(state.range(0)));
  korvane::log::Logger logger("bench");
  for (auto _ : state) {
    auto req = korvane::http::NewProfileRequest(text, "slot", "collab", "sig", "", "user", "1", "",
                                                "", {"a"}, "q", "", "", "");
    auto body = korvane::http::BuildProfileBody(req.get(), &logger);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildProfileBody)
    ->Arg(10 * 1000 * 1000)
    ->Arg(25 * 1000 * 1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
