// Copyright korvane authors.
//
// Console markup rendering: plain text (the common log line), tag-heavy text,
// and one console log line end to end (line formatter, markup, one write).

#include <benchmark/benchmark.h>

#include "console/formatter/formatter.h"
#include "console/sentry_log_handler.h"
#include "console/startup.h"

namespace korvane {
namespace {

class NullWriter final : public io::Writer {
 public:
  Status Write(std::string_view d) override {
    benchmark::DoNotOptimize(d.data());
    return Status::OK();
  }
};

void BM_FormatPlain(benchmark::State& state) {
  formatter::OutputFormatter f;
  NullWriter w;
  std::string in(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) f.Format(in, w);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FormatPlain)->Arg(100)->Arg(1 << 20);

void BM_FormatTags(benchmark::State& state) {
  formatter::OutputFormatter f;
  NullWriter w;
  std::string in;
  while (in.size() < static_cast<size_t>(state.range(0)))
    in += "<info>ok</info> <fg=red;options=bold>x</> ";
  for (auto _ : state) f.Format(in, w);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_FormatTags)->Arg(100)->Arg(1 << 20);

void BM_ConsoleLogLine(benchmark::State& state) {
  console::Startup();
  console::DisableSentry();
  setenv("SHLVL", "1", 1);
  console::RemapOutput(std::make_shared<NullWriter>(), std::make_shared<NullWriter>());
  auto logger = console::DefaultLogger();
  for (auto _ : state) logger->Error("profile upload failed: connection refused");
}
BENCHMARK(BM_ConsoleLogLine)->Threads(1)->Threads(4);

}  // namespace
}  // namespace korvane
