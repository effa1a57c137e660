// Copyright korvane authors.
//
// Reading, merging, pruning and writing of a generated profile of about 10 MB
// (50,000 distinct edges, 5 dimensions), and the pruner on 100,000 nodes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "bench/graph/profile_gen.h"
#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/graph/threshold_headers_transformer.h"
#include "client/graph/threshold_transformer.h"

namespace korvane::graph {
namespace {

// Built once on first use and kept for the process, so generation never falls inside a timed
// region. With the defaults not set here (seed 1, four cost dimensions after ct, trailing
// headers), it gives 25,000 names and 50,000 distinct caller/callee lines.
const std::string& sample() {
  static const std::string text = benchgraph::GenerateProfile({.nodes = 25000, .edges = 50000});
  return text;
}

// The 100,000-node text for the pruner uses its own seed. Its 120,000 pairs are the 99,999 tree
// edges plus 20,001 random extra ones.
const std::string& bigGraph() {
  static const std::string text =
      benchgraph::GenerateProfile({.nodes = 100000, .edges = 120000, .seed = 7});
  return text;
}

// Reads a whole text into a fresh profile. Any failed status aborts the process, so no benchmark
// goes on timing a partly read profile.
std::unique_ptr<Profile> readProfile(const std::string& text) {
  auto p = NewProfile(nullptr, "Linux bench");
  Status st = UnmarshallReader(text, p.get(), nullptr);
  if (!st.ok()) abort();
  return p;
}

// Hands out 64 KiB at a time, as a socket would.
class MemoryReader final : public io::Reader {
 public:
  // Holds only a view, so the text must outlive the reader. The static strings from sample() and
  // bigGraph() do.
  explicit MemoryReader(std::string_view text) : text_(text) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once every byte has been handed out, each further call reports end of stream instead of zero
    // bytes. An empty text hits this on the first call.
    if (pos_ == text_.size()) return Status(StatusCode::kEndOfStream, "EOF");
    // Each read is capped by the caller's buffer, the bytes left and 64 KiB. For example, a
    // 10,000,000-byte text read into a large buffer takes 153 reads: 152 full ones and a last one
    // of 38,528 bytes.
    size_t k = std::min({n, text_.size() - pos_, size_t{64 * 1024}});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Freeing a profile is not part of reading it.
void dropUntimed(benchmark::State& state, std::unique_ptr<Profile>* p) {
  state.PauseTiming();
  p->reset();
  state.ResumeTiming();
}

void BM_ReadInMemory(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    auto p = readProfile(text);
    benchmark::DoNotOptimize(p.get());
    dropUntimed(state, &p);
  }
  // Throughput is counted as the input text size per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Reports the input size in decimal megabytes next to the time.
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadInMemory)->Unit(benchmark::kMillisecond);

void BM_ReadStreamed(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    auto p = NewProfile(nullptr, "Linux bench");
    MemoryReader r(text);
    // This goes through the reader overload, so the decoder sees the input in 64 KiB pieces rather
    // than as one string.
    if (!UnmarshallReader(&r, p.get(), nullptr).ok()) abort();
    benchmark::DoNotOptimize(p.get());
    dropUntimed(state, &p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStreamed)->Unit(benchmark::kMillisecond);

// A second sample of the same profile read into it under locked headers: every
// line lands on an existing edge.
void BM_ReadSecondSample(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    state.PauseTiming();
    auto p = readProfile(text);
    // The first read and the lock are set up while timing is paused, so only the second read is
    // measured.
    p->HeadersLocked = true;
    state.ResumeTiming();
    if (!UnmarshallReader(text, p.get(), nullptr).ok()) abort();
    benchmark::DoNotOptimize(p.get());
    dropUntimed(state, &p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSecondSample)->Unit(benchmark::kMillisecond);

void BM_Aggregate(benchmark::State& state) {
  // The profile merged in is read once. Each iteration merges it into a freshly read copy, because
  // Aggregate changes the profile it is called on.
  auto other = readProfile(sample());
  for (auto _ : state) {
    state.PauseTiming();
    auto p = readProfile(sample());
    state.ResumeTiming();
    p->Aggregate(*other);
    benchmark::DoNotOptimize(p.get());
    dropUntimed(state, &p);
  }
  // The rate of merging a profile of that text size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample().size()));
}
BENCHMARK(BM_Aggregate)->Unit(benchmark::kMillisecond);

void BM_Marshall(benchmark::State& state) {
  auto p = readProfile(sample());
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = Marshall(*p);
    // Keeps the size of the last output, which assumes every iteration encodes the same bytes.
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Marshall)->Unit(benchmark::kMillisecond);

void BM_HeaderFilter(benchmark::State& state) {
  auto p = readProfile(sample());
  auto filter = NewThresholdHeadersTransformer(5);
  for (auto _ : state) {
    state.PauseTiming();
    // The headers are copied before the filter and restored after it, untimed. This way each
    // iteration filters the same full header set instead of what the previous run left.
    HeaderMap saved = p->Header;
    state.ResumeTiming();
    if (!filter->TransformProfile(p.get()).ok()) abort();
    state.PauseTiming();
    p->Header = std::move(saved);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HeaderFilter)->Unit(benchmark::kMicrosecond);

void BM_Prune100kNodes(benchmark::State& state) {
  auto pruner = NewThresholdTransformer(0.5, {"Magento\\Checkout\\"});
  size_t nodes = 0, deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = readProfile(bigGraph());
    // The node count is taken before pruning and outside the timed region.
    nodes = p->Graph.nodes().size();
    state.ResumeTiming();
    (void)pruner->TransformGraph(&p->Graph);
    state.PauseTiming();
    deleted = 0;
    // Counts the nodes the pruner flagged as Deleted, without timing it. Freeing the large profile
    // on the next line is kept out of the timing too.
    for (const Node& node : p->Graph.nodes()) deleted += node.Deleted;
    p.reset();
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["pruned"] = static_cast<double>(deleted);
}
BENCHMARK(BM_Prune100kNodes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane::graph
