// Copyright korvane authors.
//
// The agent over real unix sockets.
// - BM_TraceRoundTrip/N: N client threads each connect, send a 10-line trace,
//   read the reply and close; connections per second and p50/p99 latency.
// - BM_Ingest/MB: one 1-sample profile of that size from connect until its
//   ProfileRequest is queued, with the stream read, parse, transform and write
//   timed apart, and the peak memory growth against the sample's size. The
//   *_cpu figures are CPU time (the agent's threads only for the end to end:
//   the process's CPU time less the probe's), steadier than wall time on a
//   loaded machine.
// - BM_ConcurrentIngest/N/MB: N samples of that size sent at once, each
//   profile taken off the queue as it comes: the agent's peak memory growth
//   against the bound of its stream budget and workers.
// - BM_TraceBesideBusySlot: trace latency with 1 client while 64 connections
//   wait on one slot whose lock a probe holds.
// - BM_TraceAgainstInline/N: the agent against a minimal one-thread replier
//   that answers the same dialogue inline, in alternating rounds of one run
//   (the machine may be loaded): both medians, their ratio, and the agent's
//   dialogues per second from N clients.
// - BM_ProbeBesideIdleConnections/N: N connections that never send a byte,
//   then one trace dialogue: its latency (or 5000 ms when unanswered) and the
//   process's threads before and with the idle connections.
// The trace intake is a stand-in that answers a fixed configuration, so the
// figures are the agent's own.

#include <benchmark/benchmark.h>
#include <time.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/graph/profile_gen.h"
#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/probe/agent.h"
#include "testing/php_side.h"
#include "tools/signer/signer.h"

namespace korvane::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FixedIntake final : public TraceIntake {
 public:
  Added AddTrace(const std::vector<std::string>&) override {
    Added a;
    a.config.AgentConfigVersion = "1";
    a.config.ProbeConfigVersion = "1";
    return a;
  }
  std::string RequestProfileQuery(const std::vector<std::string>&) override { return ""; }
};

struct Harness {
  Harness() {
    char tmpl[] = "/tmp/kvnbenchXXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/agent.sock";
    auto spec = std::make_shared<clientapp::SpecConfig>();
    spec->Languages["php"] = std::make_shared<clientapp::LanguageConfig>();
    spec->DefaultPrunerRatio = 0.1;
    clientapp::PublicKeys keys;
    keys.Keys = {http::PublicKey{key.PublicText(), "", "20991231"}};
    keys.FetchedAt = std::chrono::system_clock::now();
    keys.MaxAge = 24h;
    AgentOptions opts;
    opts.intake = [](auto, auto, auto, auto) { return std::make_shared<FixedIntake>(); };
    logger = std::make_shared<log::Logger>("bench");
    agent = NewAgent({"agent-1"}, spec, keys, nullptr, logger, opts);
    if (!agent->Listen(Source("unix://" + path)).ok()) abort();
    acceptor = std::thread([a = agent] { a->Accept(); });
  }
  ~Harness() {
    (void)agent->Close();
    acceptor.join();
    std::filesystem::remove_all(dir);
  }
  std::string Query(const std::string& slot, int samples) {
    const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            3600;
    std::string signedPart =
        "agentIds=agent-1&profileSlot=" + slot + "&expires=" + std::to_string(expires);
    return signedPart + "&signature=" + key.Sign(signedPart) +
           "&aggreg_samples=" + std::to_string(samples);
  }

  signer::KeyPair key;
  std::string dir, path;
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<Agent> agent;
  std::thread acceptor;
};

const std::string kTrace =
    "file-format: KorvaneApm\nkorvane-auth: id:token\ntimestamp: 1700000000\nsample-rate: 1\n"
    "capabilities: trace, profile\nconfig-version: 1\nuri: /checkout?a=1\nmethod: "
    "GET\nresponse-code: 200\n"
    "wall-time: 123456\n\n";

// One trace dialogue; returns its latency, or nothing when no reply came
// within the time limit.
std::optional<Clock::duration> traceWithin(const std::string& path, Clock::duration limit) {
  const auto start = Clock::now();
  testing::PhpSide php(path, limit);
  if (!php.Write(kTrace).ok()) return std::nullopt;
  Status ended;
  if (php.Rest(&ended).empty() || !ended.ok()) return std::nullopt;
  return Clock::now() - start;
}

Clock::duration traceOnce(const std::string& path) {
  auto d = traceWithin(path, 10s);
  if (!d) abort();
  return *d;
}

// The least a server can do per dialogue: one thread that accepts, reads up
// to the blank line, writes a fixed reply and closes.
class InlineReplier {
 public:
  explicit InlineReplier(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0)
      abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~InlineReplier() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    static constexpr char kReply[] = "status: success=true&update_config=false\n\n";
    char buf[4096];
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      for (;;) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (in.find("\n\n") != std::string::npos) {
          (void)!::write(c, kReply, sizeof kReply - 1);
          break;
        }
      }
      ::close(c);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double percentile(std::vector<Clock::duration>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return std::chrono::duration<double, std::micro>(v[i]).count();
}

// Runs `clients` threads for `per` dialogues each; fills latencies.
double runTraces(const std::string& path, int clients, int per, std::vector<Clock::duration>* lat) {
  std::vector<std::vector<Clock::duration>> each(clients);
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      each[i].reserve(per);
      for (int k = 0; k < per; ++k) each[i].push_back(traceOnce(path));
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& e : each) lat->insert(lat->end(), e.begin(), e.end());
  return secs;
}

void BM_TraceRoundTrip(benchmark::State& state) {
  Harness h;
  const int clients = static_cast<int>(state.range(0));
  const int per = std::max(20000 / clients, 100);
  std::vector<Clock::duration> lat;
  double secs = 0;
  int64_t conns = 0;
  for (auto _ : state) {
    secs += runTraces(h.path, clients, per, &lat);
    conns += static_cast<int64_t>(clients) * per;
  }
  state.counters["conn_per_s"] = static_cast<double>(conns) / secs;
  state.counters["p50_us"] = percentile(lat, 0.50);
  state.counters["p99_us"] = percentile(lat, 0.99);
}
BENCHMARK(BM_TraceRoundTrip)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TraceAgainstInline(benchmark::State& state) {
  Harness h;
  InlineReplier inl(h.dir + "/inline.sock");
  const int clients = static_cast<int>(state.range(0));
  const int per = std::max(4000 / clients, 50);
  std::vector<Clock::duration> agentLat, inlineLat;
  double agentSecs = 0, inlineSecs = 0;
  int64_t conns = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      agentSecs += runTraces(h.path, clients, per, &agentLat);
      inlineSecs += runTraces(h.dir + "/inline.sock", clients, per, &inlineLat);
      conns += static_cast<int64_t>(clients) * per;
    }
  }
  const double agentP50 = percentile(agentLat, 0.50), inlineP50 = percentile(inlineLat, 0.50);
  state.counters["agent_p50_us"] = agentP50;
  state.counters["inline_p50_us"] = inlineP50;
  state.counters["ratio_p50"] = agentP50 / inlineP50;
  state.counters["agent_p99_us"] = percentile(agentLat, 0.99);
  state.counters["inline_p99_us"] = percentile(inlineLat, 0.99);
  state.counters["agent_conn_per_s"] = static_cast<double>(conns) / agentSecs;
  state.counters["inline_conn_per_s"] = static_cast<double>(conns) / inlineSecs;
}
BENCHMARK(BM_TraceAgainstInline)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int64_t statusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  }
  return 0;
}

void BM_ProbeBesideIdleConnections(benchmark::State& state) {
  Harness h;
  const int idle = static_cast<int>(state.range(0));
  const int64_t threadsBefore = statusField("Threads");
  std::vector<std::unique_ptr<net::Conn>> held;
  held.reserve(static_cast<size_t>(idle));
  for (int i = 0; i < idle; ++i) {
    auto c = net::Dial("unix", h.path, Clock::now() + 10s);
    if (!c.ok()) break;
    held.push_back(std::move(*c));
  }
  double probeMs = 0;
  for (auto _ : state) {
    auto d = traceWithin(h.path, 5s);
    probeMs = d ? std::chrono::duration<double, std::milli>(*d).count() : 5000;
  }
  state.counters["idle_connections"] = static_cast<double>(held.size());
  state.counters["probe_ms"] = probeMs;
  state.counters["threads_before"] = static_cast<double>(threadsBefore);
  state.counters["threads_with_idle"] = static_cast<double>(statusField("Threads"));
  for (auto& c : held) c->Close();
  held.clear();
}
BENCHMARK(BM_ProbeBesideIdleConnections)
    ->Arg(4000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int64_t peakRssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}
int64_t rssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string sampleOfMB(int mb) {
  // About 205 bytes per edge with these options.
  const int edges = mb == 0 ? 50 : mb * 5100;
  return "file-format: KorvaneProbe\n" +
         benchgraph::GenerateProfile(
             {.nodes = edges / 2, .edges = edges, .seed = static_cast<uint64_t>(mb)})
             .substr(std::string("file-format: KorvaneProbe\n").size());
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double threadCpuMs() { return cpuMs(CLOCK_THREAD_CPUTIME_ID); }
double processCpuMs() { return cpuMs(CLOCK_PROCESS_CPUTIME_ID); }

// One sample from connect until its ProfileRequest is queued.
// One sample's dialogue: request, reply and header section, then the text;
// returns once the agent has closed the connection.
void sendSample(Harness& h, const std::string& text, const std::string& slot) {
  testing::PhpSide php(h.path, 600s);
  if (php.Begin(h.Query(slot, 1)).rfind("Korvane-Response", 0) != 0) abort();
  (void)php.HeaderSection();
  if (!php.Write(text).ok()) abort();
  (void)php.Finish();
}

// One sample from connect until its ProfileRequest is queued.
void ingestOnce(Harness& h, const std::string& text, const std::string& slot) {
  sendSample(h, text, slot);
  auto req = h.agent->Profiles.ReceiveFor(120s);
  if (!req) abort();
}

// Wall and CPU time (of the calling thread) spent in one part.
struct Spent {
  double wallMs = 0, cpuMs = 0;
  template <typename F>
  void add(F&& part) {
    const auto w0 = Clock::now();
    const double c0 = threadCpuMs();
    part();
    cpuMs += threadCpuMs() - c0;
    wallMs += ms(Clock::now() - w0);
  }
};

void BM_Ingest(benchmark::State& state) {
  const std::string text = sampleOfMB(static_cast<int>(state.range(0)));
  Harness h;
  // The agent's code and its threads' first memory are in place after its
  // first profile, as in a daemon that has been running: a small one first.
  ingestOnce(h, sampleOfMB(0), "warm-up");
  Spent read, parse, transform, write;
  double totalMs = 0, totalCpu = 0;
  int64_t peakGrowthKB = 0;
  int n = 0;
  for (auto _ : state) {
    // Parts, each on its own.
    {
      auto pair = net::SocketPair();
      auto& [a, b] = *pair;
      std::thread w([&, conn = a.get()] {
        (void)conn->Write(text);
        (void)conn->CloseWrite();
      });
      // The socket's bytes into blocks, as a stream's are held before parsing.
      net::BufferedReader br(b.get());
      io::ChunkedBuffer buf;
      read.add([&] { (void)br.ReadToEnd(&buf); });
      w.join();
      auto config = configuration::New();
      config->build(h.agent->probeSpec(), "php", h.logger, false, false);
      auto p = graph::NewProfile(config->Transformer, "Linux bench");
      parse.add([&] {
        if (!graph::UnmarshallReader(std::move(buf), p.get(), nullptr).ok()) abort();
      });
      transform.add([&] { (void)p->Transform(); });
      Result<std::string> out = std::string();
      write.add([&] { out = graph::Marshall(*p); });
      benchmark::DoNotOptimize(out);
    }
    // End to end through the agent.
    const int64_t base = rssKB();
    resetPeak();
    const auto t0 = Clock::now();
    const double process0 = processCpuMs(), probe0 = threadCpuMs();
    ingestOnce(h, text, "s" + std::to_string(n++));
    totalMs += ms(Clock::now() - t0);
    totalCpu += (processCpuMs() - process0) - (threadCpuMs() - probe0);
    peakGrowthKB = std::max(peakGrowthKB, peakRssKB() - base);
  }
  const double iters = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(text.size()) / 1e6;
  state.counters["sample_MB"] = mb;
  for (const auto& [name, part] : {std::pair<std::string, Spent*>{"read", &read},
                                   {"parse", &parse},
                                   {"transform", &transform},
                                   {"write", &write}}) {
    state.counters[name + "_ms"] = part->wallMs / iters;
    state.counters[name + "_cpu_ms"] = part->cpuMs / iters;
  }
  state.counters["end_to_end_ms"] = totalMs / iters;
  state.counters["end_to_end_MBps"] = mb / (totalMs / iters / 1000);
  state.counters["end_to_end_cpu_ms"] = totalCpu / iters;
  state.counters["end_to_end_cpu_MBps"] = mb / (totalCpu / iters / 1000);
  state.counters["peak_over_sample"] =
      static_cast<double>(peakGrowthKB) * 1024 / static_cast<double>(text.size());
}
BENCHMARK(BM_Ingest)->Arg(1)->Arg(20)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// N samples of MB each sent at once; each finished profile is taken off the
// queue at once (as a fast service would), so the figure is the agent's own:
// its peak memory growth against the bound the README gives (budget + workers
// x (window + a graph of about twice the sample)).
void BM_ConcurrentIngest(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = sampleOfMB(static_cast<int>(state.range(1)));
  Harness h;
  ingestOnce(h, sampleOfMB(0), "warm-up");
  int64_t peakGrowthKB = 0;
  double secs = 0;
  for (auto _ : state) {
    const int64_t base = rssKB();
    resetPeak();
    const auto t0 = Clock::now();
    std::thread consumer([&] {
      for (int i = 0; i < n; ++i) {
        if (!h.agent->Profiles.ReceiveFor(600s)) abort();
      }
    });
    std::vector<std::thread> probes;
    for (int i = 0; i < n; ++i) {
      probes.emplace_back([&, i] { sendSample(h, text, "c" + std::to_string(i)); });
    }
    for (auto& p : probes) p.join();
    consumer.join();
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    peakGrowthKB = std::max(peakGrowthKB, peakRssKB() - base);
  }
  const double mb = static_cast<double>(text.size()) / (1 << 20);
  const double workers = h.agent->Workers();
  state.counters["workers"] = workers;
  state.counters["sent_MB"] = mb * n;
  state.counters["peak_MB"] = static_cast<double>(peakGrowthKB) / 1024;
  state.counters["bound_MB"] = static_cast<double>(AgentOptions::kDefaultProfileBufferLimit +
                                                   kStreamWindow * h.agent->Workers()) /
                                   (1 << 20) +
                               workers * 2 * mb;
  state.counters["seconds"] = secs;
}
BENCHMARK(BM_ConcurrentIngest)
    ->Args({64, 100})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TraceBesideBusySlot(benchmark::State& state) {
  Harness h;
  const std::string q = h.Query("busy", 5);
  // The holder takes the slot and keeps its lock: it never sends its stream.
  testing::PhpSide holder(h.path, 1h);
  if (!holder.ok()) abort();
  (void)holder.Begin(q);
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 64; ++i) {
    waiters.emplace_back([&] {
      while (!stop) {
        testing::PhpSide waiter(h.path, 10s);
        if (!waiter.ok()) continue;
        (void)waiter.Request(q);
        (void)waiter.Rest();
      }
    });
  }
  std::this_thread::sleep_for(200ms);  // the waiters are queued on the slot
  std::vector<Clock::duration> lat;
  double secs = 0;
  for (auto _ : state) secs += runTraces(h.path, 1, 5000, &lat);
  stop = true;
  holder.conn()->Close();
  for (auto& t : waiters) t.join();
  state.counters["conn_per_s"] = static_cast<double>(lat.size()) / secs;
  state.counters["p50_us"] = percentile(lat, 0.50);
  state.counters["p99_us"] = percentile(lat, 0.99);
}
BENCHMARK(BM_TraceBesideBusySlot)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane::probe
