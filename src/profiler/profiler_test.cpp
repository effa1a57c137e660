// Copyright korvane authors.

#include "src/profiler/profiler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/profiler/builtin_lists.h"
#include "src/profiler/fast_clock.h"

namespace korvane::ext {
namespace {

uint64_t g_memory = 0;

uint64_t FakeUsage() { return g_memory; }
uint64_t FakePeak() { return g_memory * 2; }

kvn_call_info Call(const char* name, int64_t flags = KVN_FRAME_RECURSION) {
  kvn_call_info info = kvn_function_create_dup(name, flags);
  info.id = HashBytes(name, info.length);  // stands in for the engine's name hash
  return info;
}

void Enter(const char* name, int64_t flags = KVN_FRAME_RECURSION) {
  begin_profiling(Call(name, flags));
}
void Leave() { end_profiling(kvn_call_info{}); }

std::map<std::string, uint32_t> EdgeCounts() {
  std::map<std::string, uint32_t> out;
  for (const kvn_edge* e = kvn_prof.edges.first; e != nullptr; e = e->next) {
    out[std::string(e->key, e->key_length)] = e->count;
  }
  return out;
}

std::vector<std::string> EdgeOrder() {
  std::vector<std::string> out;
  for (const kvn_edge* e = kvn_prof.edges.first; e != nullptr; e = e->next)
    out.emplace_back(e->key);
  return out;
}

class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvn_prof.memory = MemorySource{FakeUsage, FakePeak};
    g_memory = 1000;
    kvn_profile_init();
  }
  void TearDown() override {
    kvn_profile_close();
    kvn_profile_clean();
    kvn_prof.own_state = KVN_STATE_CLEAN;
  }
  void Start(uint32_t flags = KVN_FLAG_CPU | KVN_FLAG_MEMORY, uint64_t request_start = 0) {
    kvn_profile_start(flags, 0, request_start);
  }
};

TEST_F(ProfilerTest, RecursionLevelsNameEdges) {
  Start();
  Enter("f");
  Enter("f");
  Enter("f");
  Leave();
  Leave();
  Leave();
  Enter("f");  // levels start again at 0 once the recursion has unwound
  Leave();
  kvn_profile_stop();
  EXPECT_EQ(EdgeCounts(), (std::map<std::string, uint32_t>{
                              {"main()", 1}, {"main()==>f", 2}, {"f==>f@1", 1}, {"f@1==>f@2", 1}}));
  EXPECT_EQ(kvn_prof.recursion.DepthForTest(HashBytes("f", 1)), -1);
}

TEST_F(ProfilerTest, EdgesKeepFirstSeenOrderAndAggregate) {
  Start();
  for (int i = 0; i < 3; i++) {
    Enter("a");
    Enter("b");
    Leave();
    Leave();
  }
  Enter("b");
  Leave();
  kvn_profile_stop();
  EXPECT_EQ(EdgeOrder(), (std::vector<std::string>{"a==>b", "main()==>a", "main()==>b", "main()"}));
  EXPECT_EQ(EdgeCounts()["a==>b"], 3u);
}

TEST_F(ProfilerTest, OneEdgePerKeyTextWhateverTheNameAddresses) {
  Start();
  char copy[] = "same";  // a name that was not interned: another address, same text
  for (int i = 0; i < 3; i++) {
    Enter("same");
    Leave();
    begin_profiling(kvn_call_info{copy, 4, HashBytes(copy, 4), KVN_FRAME_RECURSION, 0});
    Leave();
    Enter("other");  // the caller's last callee changes between the two
    Leave();
  }
  EXPECT_EQ(EdgeCounts()["main()==>same"], 6u);
  EXPECT_EQ(kvn_prof.edges.size, 2u);
}

TEST_F(ProfilerTest, CostsAndCollectorDeltasGoToTheEdge) {
  Start();
  Enter("alloc");
  g_memory += 500;
  kvn_profile_collector_ran(kvn_gc_totals{7, 7, 0, 0, 0}, 2, 20);
  Leave();
  const kvn_edge* e = kvn_prof.edges.Find("main()==>alloc");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mu, 500);
  EXPECT_EQ(e->pmu, 1000);
  EXPECT_EQ(e->gc_ct, 2u);
  EXPECT_EQ(e->gc_num_obj, 20u);
  EXPECT_EQ(e->gc_wt, 7);
  EXPECT_GE(e->wt, 0);
  EXPECT_LE(e->cpu, e->wt + 1);  // CPU never exceeds wall by more than clock jitter
}

// A collector run counts on the frames open during it, on every stack (a suspended
// fiber's frames were open too), and on none that began after it.
TEST_F(ProfilerTest, CollectorRunsCountOnTheFramesOpenDuringThem) {
  int main_ctx, fiber_ctx;
  Start();
  Enter("outer");
  kvn_profile_fiber_switch(&main_ctx, &fiber_ctx, false);
  Enter("task");
  kvn_profile_fiber_switch(&fiber_ctx, &main_ctx, false);
  Enter("collects");
  kvn_profile_collector_ran(kvn_gc_totals{5, 5, 0, 0, 0}, 1, 3);
  Leave();
  Enter("after");
  Leave();
  kvn_profile_collector_ran(kvn_gc_totals{2, 2, 0, 0, 0}, 1, 4);
  Leave();  // outer
  kvn_profile_fiber_switch(&main_ctx, &fiber_ctx, false);
  Leave();  // task
  kvn_profile_fiber_switch(&fiber_ctx, &main_ctx, true);
  kvn_profile_stop();
  struct Want {
    const char* key;
    uint32_t runs, objects;
    int64_t wall;
  };
  for (const Want& want :
       {Want{"outer==>collects", 1, 3, 5}, Want{"outer==>after", 0, 0, 0},
        Want{"main()==>outer", 2, 7, 7}, Want{"task", 2, 7, 7}, Want{"main()", 2, 7, 7}}) {
    const kvn_edge* e = kvn_prof.edges.Find(want.key);
    ASSERT_NE(e, nullptr) << want.key;
    EXPECT_EQ(e->gc_ct, want.runs) << want.key;
    EXPECT_EQ(e->gc_num_obj, want.objects) << want.key;
    EXPECT_EQ(e->gc_wt, want.wall) << want.key;
  }
  Start();  // frames from the pool carry nothing over
  Enter("fresh");
  Leave();
  kvn_profile_stop();
  EXPECT_EQ(kvn_prof.edges.Find("main()==>fresh")->gc_ct, 0u);
}

TEST_F(ProfilerTest, NoProfileAndLeaveOpenFlags) {
  Start();
  Enter("skipped", KVN_FRAME_RECURSION | KVN_FRAME_NO_PROFILE);
  EXPECT_STREQ(kvn_prof.top->name, "main()");
  Enter("g");
  end_profiling(kvn_call_info{nullptr, 0, 0, KVN_FRAME_LEAVE_OPEN});  // skipped: g stays open
  EXPECT_STREQ(kvn_prof.top->name, "g");
  Leave();  // the next end closes the frame left open
  EXPECT_STREQ(kvn_prof.top->name, "main()");
  kvn_profile_stop();
  EXPECT_EQ(EdgeCounts().count("main()==>skipped"), 0u);
  EXPECT_EQ(EdgeCounts()["main()==>g"], 1u);
}

TEST_F(ProfilerTest, StopClosesOpenFramesAndCloseCleans) {
  Start();
  Enter("a");
  Enter("b");
  EXPECT_TRUE(kvn_profile_running());
  EXPECT_FALSE(kvn_prof.own_state & KVN_STATE_CLEAN);
  kvn_profile_stop();
  EXPECT_EQ(kvn_prof.top, nullptr);
  EXPECT_EQ(EdgeCounts(),
            (std::map<std::string, uint32_t>{{"main()", 1}, {"main()==>a", 1}, {"a==>b", 1}}));
  kvn_profile_close();
  EXPECT_FALSE(kvn_profile_running());
  EXPECT_TRUE(kvn_prof.own_state & KVN_STATE_CLEAN);
  EXPECT_EQ(kvn_prof.own_flags, 0u);
  Start();  // a second profile in the same request starts from empty tables
  kvn_profile_stop();
  EXPECT_EQ(EdgeCounts(), (std::map<std::string, uint32_t>{{"main()", 1}}));
}

TEST_F(ProfilerTest, FramesAreReusedFromThePool) {
  Start();
  Enter("warm");
  Leave();
  size_t usage = kvn_alloc_heap_get_usage(*kvn_prof.frame_arena);
  for (int i = 0; i < 10000; i++) {
    Enter("x");
    Enter("y");
    Leave();
    Leave();
  }
  EXPECT_EQ(kvn_alloc_heap_get_usage(*kvn_prof.frame_arena), usage);
  size_t profile_usage = kvn_alloc_heap_get_usage(*kvn_prof.profile_arena);
  for (int i = 0; i < 1000; i++) {
    Enter("x");
    Leave();
  }
  // Names and edges are interned: repeating calls adds nothing to the arena.
  EXPECT_EQ(kvn_alloc_heap_get_usage(*kvn_prof.profile_arena), profile_usage);
}

TEST_F(ProfilerTest, ManyDistinctEdgesGrowTheTable) {
  Start();
  char name[32];
  for (int i = 0; i < 20000; i++) {
    snprintf(name, sizeof(name), "fn%d", i);
    Enter(name);
    Leave();
  }
  Enter("fn12345");
  Leave();
  EXPECT_EQ(kvn_prof.edges.size, 20000u);
  EXPECT_EQ(kvn_prof.edges.Find("main()==>fn12345")->count, 2u);
}

TEST_F(ProfilerTest, ExtendedSampleRecordsTimespansButNoEdges) {
  kvn_prof.own_state |= KVN_STATE_EXTENDED_SAMPLE;
  Start(KVN_FLAG_TIMESPANS);
  Enter("caller");
  Enter("picked", KVN_FRAME_RECURSION | KVN_FRAME_TIMESPAN);
  Leave();
  Leave();
  kvn_prof.own_state &= ~KVN_STATE_EXTENDED_SAMPLE;
  EXPECT_EQ(kvn_prof.edges.size, 0u);
  ASSERT_NE(kvn_prof.timespan_first, nullptr);
  EXPECT_EQ(kvn_prof.timespan_first->count, 2u);
  ASSERT_NE(kvn_prof.timespan_first->next, nullptr);
  EXPECT_STREQ(kvn_prof.timespan_first->next->key, "caller==>picked");
  EXPECT_EQ(kvn_prof.timespan_first->next->count, 4u);
  EXPECT_EQ(kvn_prof.timespan_first->next->next, nullptr);
}

TEST_F(ProfilerTest, ThresholdRecordsSlowFramesOnly) {
  kvn_profile_start(KVN_FLAG_TIMESPANS | KVN_FLAG_THRESHOLD, 1000, 0);  // 1 ms
  Enter("fast");
  Leave();
  Enter("slow");
  kvn_prof.top->measure.wall -= 2000;  // began 2 ms ago
  Leave();
  ASSERT_NE(kvn_prof.timespan_first, nullptr);
  EXPECT_STREQ(kvn_prof.timespan_first->next->key, "main()==>slow");
  EXPECT_EQ(kvn_prof.timespan_first->next->next, nullptr);
}

TEST_F(ProfilerTest, DirectCalleesOfTheFrameworkRequestHandlerAreTimespans) {
  static const char kHandleRaw[] = "Symfony\\Component\\HttpKernel\\HttpKernel::handleRaw";
  kvn_prof.handle_raw_id = HashBytes(kHandleRaw, sizeof(kHandleRaw) - 1);
  Start(KVN_FLAG_TIMESPANS);
  Enter(kHandleRaw);
  Enter("Controller::index");
  Enter("Repository::find");  // a grandchild is not
  Leave();
  Leave();
  Leave();
  kvn_prof.handle_raw_id = 0;
  std::vector<std::string> ends;
  for (const kvn_edge* e = kvn_prof.timespan_first; e != nullptr; e = e->next) {
    if (e->count == 4) ends.emplace_back(e->key);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{std::string(kHandleRaw) + "==>Controller::index"}));
}

TEST_F(ProfilerTest, LateStartOpensPreControllerDetection) {
  kvn_prof.own_state |= KVN_STATE_LATE_START;
  Start(KVN_FLAG_TIMESPANS, TimeOfDayMicros() - 5000);
  EXPECT_FALSE(kvn_prof.own_state & KVN_STATE_LATE_START);
  // The start measure kept for the timeline is main()'s, moved back too.
  EXPECT_GE(FastClockMicros() - kvn_prof.main_start.wall, 5000u);
  EXPECT_EQ(kvn_prof.main_start.wall, kvn_prof.off_cpu.last_increase);
  const kvn_edge* e = kvn_prof.edges.Find("main()==>pre-controller-detection");
  ASSERT_NE(e, nullptr);
  EXPECT_GE(e->wt, 5000);
  kvn_profile_stop();
  EXPECT_GE(kvn_prof.edges.Find("main()")->wt, 5000);
}

TEST_F(ProfilerTest, FiberSwitchKeepsEachStackOnItsOwnEdges) {
  int main_ctx, fiber_ctx;
  Start();
  Enter("resume");  // main: Fiber::start
  kvn_profile_fiber_switch(&main_ctx, &fiber_ctx, false);
  Enter("task");  // fiber: its own root
  Enter("step");
  kvn_profile_fiber_switch(&fiber_ctx, &main_ctx, false);  // suspend inside step
  Leave();                                                 // main closes resume
  Enter("other");
  kvn_profile_fiber_switch(&main_ctx, &fiber_ctx, false);
  Leave();  // fiber closes step
  Leave();  // and task
  kvn_profile_fiber_switch(&fiber_ctx, &main_ctx, true);
  Leave();  // main closes other
  kvn_profile_stop();
  EXPECT_EQ(EdgeCounts(), (std::map<std::string, uint32_t>{{"main()", 1},
                                                           {"main()==>resume", 1},
                                                           {"main()==>other", 1},
                                                           {"task", 1},
                                                           {"task==>step", 1}}));
}

TEST_F(ProfilerTest, StopInsideAFiberClosesEveryStack) {
  int main_ctx, fiber_ctx;
  Start();
  Enter("resume");
  kvn_profile_fiber_switch(&main_ctx, &fiber_ctx, false);
  Enter("task");
  kvn_profile_stop();
  EXPECT_EQ(kvn_prof.top, nullptr);
  EXPECT_EQ(kvn_prof.parked_count, 0u);
  EXPECT_EQ(EdgeCounts(),
            (std::map<std::string, uint32_t>{{"main()", 1}, {"main()==>resume", 1}, {"task", 1}}));
}

TEST(FastClock, AgreesWithTheMonotonicRawClock) {
  FastClockInit();
  FastClockAnchor();
  const uint64_t anchored = MonotonicRawMicros();
  for (int i = 0; i < 3; i++) {
    uint64_t before = MonotonicRawMicros();
    uint64_t fast = FastClockMicros();
    uint64_t after = MonotonicRawMicros();
    // A calibration on a busy virtual machine is off by up to about a percent;
    // a wrong rate (a unit or a factor off) is far outside this bound.
    const uint64_t slack = 50 + (after - anchored) / 20;
    EXPECT_GE(fast + slack, before);
    EXPECT_LE(fast, after + slack);
    uint64_t spin_until = after + 2000;  // 2 ms apart, so a wrong rate would show
    while (MonotonicRawMicros() < spin_until) {
    }
  }
}

TEST(BuiltinLists, AreComplete) {
  EXPECT_EQ(kDefaultIgnoredFunctionCount, 13u);
  EXPECT_EQ(kNoCpuBuiltinCount, 1143u);
  EXPECT_STREQ(kNoCpuBuiltins[0], "bcadd");
  EXPECT_STREQ(kNoCpuBuiltins[kNoCpuBuiltinCount - 1], "zlib_get_coding_type");
}

TEST(RecursionTable, LevelsCountOpenFramesPerId) {
  RecursionTable t;
  t.Init(8);  // small: ids collide and the table grows
  for (uint64_t id = 1; id <= 3; id++) EXPECT_EQ(t.Enter(id), 0u);
  for (int round = 0; round < 100; round++) {
    uint64_t id = 1000 + round;
    EXPECT_EQ(t.Enter(id), 0u);
    EXPECT_EQ(t.Enter(id), 1u);
    EXPECT_EQ(t.Enter(id), 2u);
    t.Leave(id);
    t.Leave(id);
    t.Leave(id);
    EXPECT_EQ(t.DepthForTest(id), -1);
    EXPECT_EQ(t.Enter(id), 0u);  // unwound: counting starts again
    t.Leave(id);
  }
  for (uint64_t id = 1; id <= 3; id++) EXPECT_EQ(t.DepthForTest(id), 0);
  t.Leave(2);
  EXPECT_EQ(t.DepthForTest(2), -1);
  EXPECT_EQ(t.DepthForTest(1), 0);
  t.Leave(2);  // more leaves than enters stay at "absent"
  EXPECT_EQ(t.Enter(2), 0u);
  t.Destroy();
}

}  // namespace
}  // namespace korvane::ext

namespace korvane::ext {
namespace {

std::map<std::string, std::pair<int64_t, int64_t>> EdgeNetwork() {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  for (const kvn_edge* e = kvn_prof.edges.first; e != nullptr; e = e->next) {
    out[std::string(e->key, e->key_length)] = {e->nw_in, e->nw_out};
  }
  return out;
}

// Plain sockets count on the frames open during the transfer; TLS sockets count
// pending bytes that the next closing frame takes and passes on to its callers
// (but not when that frame moved plain bytes of its own); no flag, no bytes.
TEST_F(ProfilerTest, NetworkBytesReachTheFramesThatMovedThem) {
  Start(KVN_FLAG_NETWORK);
  Enter("outer");
  Enter("plain");
  kvn_prof.nw_in += 100;
  kvn_prof.nw_out += 10;
  Leave();
  Enter("tls");
  Enter("tls_read");
  kvn_prof.nw_in_pending += 7;
  kvn_prof.nw_out_pending += 3;
  Leave();
  Leave();
  Enter("mixed");
  kvn_prof.nw_in += 5;
  kvn_prof.nw_in_pending += 50;
  Leave();
  Leave();
  kvn_profile_stop();
  auto nw = EdgeNetwork();
  EXPECT_EQ(nw["outer==>plain"], std::make_pair(int64_t{100}, int64_t{10}));
  EXPECT_EQ(nw["tls==>tls_read"], std::make_pair(int64_t{7}, int64_t{3}));
  EXPECT_EQ(nw["outer==>tls"], std::make_pair(int64_t{7}, int64_t{3}));
  EXPECT_EQ(nw["outer==>mixed"], std::make_pair(int64_t{5}, int64_t{0}));
  EXPECT_EQ(nw["main()==>outer"], std::make_pair(int64_t{112}, int64_t{13}));
  EXPECT_EQ(kvn_prof.nw_in_pending, 0u);
  kvn_profile_close();

  Start(KVN_FLAG_CPU);
  EXPECT_EQ(kvn_prof.nw_in, 0u);  // a new profile starts from zero
  Enter("f");
  kvn_prof.nw_in += 9;
  Leave();
  kvn_profile_stop();
  EXPECT_EQ(EdgeNetwork()["main()==>f"], std::make_pair(int64_t{0}, int64_t{0}));
}

}  // namespace
}  // namespace korvane::ext
