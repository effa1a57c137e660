// Copyright korvane authors.
//
// What anonymisation costs: every edge of a generated ~10 MB profile (one call
// line at a time, as the trace intake does, and the whole-graph pass that runs
// before upload), and single values of growing length, which must cost time
// in proportion to their length (quotes and numbers everywhere).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/graph/anonymizer.h"
#include "client/graph/decoder.h"
#include "client/graph/profile.h"
#include "client/graph/tagger.h"
#include "client/graph/value_lexer.h"

namespace korvane::graph {
namespace {

// Call names as the extension writes them: plain functions and methods, and
// calls whose arguments carry SQL, URLs, paths, keys and free text.
std::string callName(size_t i) {
  size_t n = i * 7919 % 100003;
  std::string v;
  switch (i % 8) {
    case 0:
      v = "PDO::query?0=SELECT u.id, u.name FROM users u JOIN orders o ON o.user_id = u.id WHERE "
          "u.id = " +
          std::to_string(n) + " AND o.status = 'paid' ORDER BY o.created_at DESC LIMIT 10";
      break;
    case 1:
      v = "PDOStatement::execute?0=INSERT INTO audit (user_id, action, at) VALUES (" +
          std::to_string(n) + ", 'login', '2026-12-14 10:00:00')";
      break;
    case 2:
      v = "curl_exec?0=https://api.example.org/v1/items?id=" + std::to_string(n) +
          "&page=" + std::to_string(n % 17) + "&sort=desc";
      break;
    case 3:
      v = "file_get_contents?0=/var/www/app/var/cache/" + std::to_string(n) + "/data.json";
      break;
    case 4:
      v = "Memcached::get?0=session:" + std::to_string(n) + "&1=user " + std::to_string(n) +
          " cart";
      break;
    case 5:
      v = "App\\Service\\Handler" + std::to_string(n % 500) +
          "::handle?called_class=App\\Service\\Child";
      break;
    default:
      v = "App\\Domain\\Model" + std::to_string(n % 3000) + "::method" + std::to_string(i % 13);
      break;
  }
  if (espaceArgValue(v) != v) {
    size_t q = v.find('?');
    size_t eq = v.find('=', q);
    v = v.substr(0, eq + 1) + espaceArgValue(v.substr(eq + 1));
  }
  return v;
}

// About 10 MB of profile text: edges between generated callers and callees.
const std::string& generatedProfile() {
  static const std::string text = [] {
    std::string t =
        "file-format: KorvaneProbe\ncost-dimensions: wt cpu mu pmu\n\n==>main()//1 100000 90000 "
        "2048 4096\n";
    for (size_t i = 0; t.size() < 10u << 20; i++) {
      std::string caller = i % 5 == 0 ? "main()" : callName(i / 5 * 3 + 11);
      t += caller + "==>" + callName(i) + "//" + std::to_string(i % 9 + 1) + " " +
           std::to_string(i % 997) + " " + std::to_string(i % 991) + " " +
           std::to_string(i % 4093) + " " + std::to_string(i % 8191) + "\n";
    }
    return t;
  }();
  return text;
}

std::vector<std::string_view> callLines() {
  const std::string& t = generatedProfile();
  std::vector<std::string_view> lines;
  size_t start = t.find("\n\n") + 2;
  while (start < t.size()) {
    size_t end = t.find('\n', start);
    lines.push_back(std::string_view(t).substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void BM_AnonymizeEdgeEveryLine(benchmark::State& state) {
  std::vector<std::string_view> lines = callLines();
  size_t bytes = 0;
  for (std::string_view l : lines) bytes += l.size() + 1;
  for (auto _ : state) {
    for (std::string_view l : lines) benchmark::DoNotOptimize(AnonymizeEdge(l));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["edges"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_AnonymizeEdgeEveryLine)->Unit(benchmark::kMillisecond);

void BM_TransformGraph(benchmark::State& state) {
  const std::string& text = generatedProfile();
  anonymizerTransformer anonymizer;
  size_t nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = NewProfile(nullptr, "Linux bench");
    (void)UnmarshallReader(text, p.get(), nullptr);
    nodes = p->Graph.nodes().size();
    state.ResumeTiming();
    benchmark::DoNotOptimize(anonymizer.TransformGraph(&p->Graph));
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_TransformGraph)->Unit(benchmark::kMillisecond);

// One escaped argument of about n bytes in one of the shapes below.
std::string longValue(size_t n, int shape) {
  static const char* units[] = {
      "name = 'x' and id = 42, ",   // free text with quotes and numbers
      "CALL p('a', \"b\", 'c'), ",  // a stored-procedure call over and over
      "'",                          // quotes that never close
      "/* c */ -- d -- 1.5 ",       // comments and decimals
  };
  std::string v;
  if (shape == 4) {  // SQL: one insert with many rows
    v = "INSERT INTO t (a, b) VALUES ";
    for (size_t i = 0; v.size() < n; i++)
      v += (i ? ", (" : "(") + std::to_string(i) + ", 'v" + std::to_string(i) + "')";
  } else if (shape == 5) {  // URL: a long query
    v = "/search?";
    for (size_t i = 0; v.size() < n; i++)
      v += "k" + std::to_string(i % 50) + "=" + std::to_string(i) + "&";
  } else {
    while (v.size() < n) v += units[shape];
    v.resize(n);
  }
  return espaceArgValue(v);
}

const char* kShapeNames[] = {"text", "call", "quotes", "comments", "sql_insert", "url_query"};

void BM_AnonymizeArgumentLength(benchmark::State& state) {
  int shape = static_cast<int>(state.range(1));
  std::string v = longValue(static_cast<size_t>(state.range(0)), shape);
  for (auto _ : state) benchmark::DoNotOptimize(AnonymizeArgument(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
  state.SetLabel(kShapeNames[shape]);
}
BENCHMARK(BM_AnonymizeArgumentLength)
    ->ArgsProduct({{1 << 10, 10 << 10, 100 << 10, 1 << 20}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMicrosecond);

// The value route alone, with a linear fit over the lengths: a small RMS
// against O(N) shows that the cost grows with the length and no faster.
void BM_AnonymizeValuesLength(benchmark::State& state) {
  std::string v = unespaceArgValue(longValue(static_cast<size_t>(state.range(0)), 1));
  for (auto _ : state) benchmark::DoNotOptimize(anonymizeValues(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AnonymizeValuesLength)
    ->Arg(1 << 10)
    ->Arg(10 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvane::graph
