// Copyright korvane authors.

#include "client/graph/threshold_transformer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/graph/threshold_headers_transformer.h"
#include "testing/testing.h"

namespace korvane::graph {
namespace {

// Loads a file from the testdata directory of this package.
std::string readFixture(const std::string& name) {
  return korvane::testing::ReadFixture("client/graph/testdata/" + name);
}

// The profile has no transformer chain, so only explicit TransformGraph calls change it. A parse
// failure is recorded as a test failure, but the profile is still returned so later assertions
// show what is missing.
std::unique_ptr<Profile> read(const std::string& text) {
  auto p = NewProfile(nullptr, "Linux test");
  Status st = UnmarshallReader(text, p.get(), nullptr);
  EXPECT_TRUE(st.ok()) << st.message();
  return p;
}

// main() with a cost of 800 in every dimension, and n-2 more nodes in all
// (root caller and root included), each called from main() with cost 100.
std::string graphOf(int n, const std::string& extraLines = "") {
  std::string text = "file-format: KorvaneProbe\ncost-dimensions: wt cpu\n\nmain()//1 800 800\n";
  // Adds n-2 callees of main(); with "" and main() the graph has n nodes. For example,
  // graphOf(100) gives big0 to big97.
  for (int i = 0; i < n - 2; ++i) text += "main()==>big" + std::to_string(i) + "//1 100 100\n";
  return text + extraLines;
}

// The fixture is tagged sql and cache by name prefix, then pruned at 1% with minNodes 0, so even a
// small fixture is pruned. The marshalled result must equal the hand-written file.
TEST(Pruner, FixtureGivesTheHandWrittenGraph) {
  auto p = read(readFixture("prune_input.txt"));
  p->Tag(*NewTagger(
      {*NewTaggerFunc("sql", "^PDO::", nullptr), *NewTaggerFunc("cache", "^Redis::", nullptr)}));
  ASSERT_TRUE(NewThresholdTransformer(1, {"keepme::"}, 0)->TransformGraph(&p->Graph).ok());
  EXPECT_EQ(*Marshall(*p), readFixture("prune_expected.txt"));
  EXPECT_EQ(p->Graph.GetNode("@pruned")->InclusiveCost.values(),
            (std::vector<int64_t>{4, 151, 61}));
  EXPECT_EQ(p->Graph.GetNode("@sql")->InclusiveCost.values(), (std::vector<int64_t>{4, 90, 30}));
  EXPECT_EQ(p->Graph.GetNode("big2")->InclusiveCost.values(), (std::vector<int64_t>{1, 200, 100}));
  for (const char* gone : {"tiny1", "tiny2", "PDO::query", "Redis::get@2", "???_op?0=1"}) {
    EXPECT_TRUE(p->Graph.GetNode(gone)->Deleted) << gone;
  }
}

// Under the default minNodes of 100, a 99-node graph is left untouched and a 100-node graph is
// pruned. A ratio of zero or below leaves even a 100-node graph untouched.
TEST(Pruner, LeavesSmallGraphsAndNonPositiveRatiosAlone) {
  std::string small = "main()==>tiny//1 1 1\n";
  struct Case {
    int nodes;
    double ratio;
    bool pruned;
  } cases[] = {
      {99, 1, false}, {100, 1, true}, {100, 0, false}, {100, -1, false}, {100, 1e300, true}};
  for (const Case& c : cases) {
    // graphOf contributes c.nodes-1 nodes and "tiny" adds the last one.
    auto p = read(graphOf(c.nodes - 1, small));  // "tiny" is the last node
    ASSERT_EQ(p->Graph.nodes().size(), static_cast<size_t>(c.nodes));
    ASSERT_TRUE(NewThresholdTransformer(c.ratio, {})->TransformGraph(&p->Graph).ok());
    EXPECT_EQ(p->Graph.GetNode("tiny")->Deleted, c.pruned) << c.nodes << " " << c.ratio;
    // A "@pruned" summary node exists only when something was actually folded into it.
    EXPECT_EQ(p->Graph.nodes().contains("@pruned"), c.pruned);
  }
}

// Root cost is 1 call and 800 per dimension. At 0.5% that gives 800*0.5/100 = 4 for wt and cpu,
// and 1*0.5/100 truncated to 0 for the call count.
TEST(Pruner, ThresholdsComeFromTheRootCostOfEachGraph) {
  auto p = read(graphOf(100));
  thresholdTransformer t(0.5, {}, 100);
  thresholdTransformer ready = t.init(p->Graph);
  EXPECT_EQ(ready.thresholds(), (std::vector<int64_t>{0, 4, 4}));
  // init returns a configured copy, so the shared transformer is never written during a run.
  EXPECT_TRUE(t.thresholds().empty());  // the stored transformer is not changed

  struct Case {
    std::string name, values;
    bool marked;
  } cases[] = {
      {"atLimit", "1000 4 4", true},  // the call count does not count
      {"negative", "1 -4 -3", true},  // absolute values
      {"wtAbove", "1 5 0", false},
      {"cpuAbove", "1 0 -5", false},
  };
  // Each case is a one-node graph, so flagNode sees exactly the listed values. Magnitudes are
  // compared with 4: "1 -4 -3" is marked because 4 and 3 are at most 4, while "1 0 -5" is kept
  // because 5 exceeds 4.
  for (const Case& c : cases) {
    Graph g;
    g.setDimensions(p->Graph.dimensions());
    // AddValues takes views, so the split strings must stay alive in texts while it runs.
    std::vector<std::string> texts = text::Split(c.values, " ");
    std::vector<std::string_view> views(texts.begin(), texts.end());
    ASSERT_TRUE(g.AddValues("x", c.name, views).ok());
    EXPECT_EQ(ready.flagNode(*g.GetNode(c.name)), c.marked) << c.name;
    EXPECT_EQ(g.GetNode(c.name)->Deleted, c.marked);
  }

  // The same transformer on a graph ten times larger uses that graph's root cost.
  auto big = read("file-format: KorvaneProbe\ncost-dimensions: wt cpu\n\nmain()//1 8000 8000\n");
  // 8000*0.5/100 = 40; thresholds follow the graph passed to init, not one seen earlier.
  EXPECT_EQ(t.init(big->Graph).thresholds(), (std::vector<int64_t>{0, 40, 40}));
}

// Every extra node costs zero, so it passes every threshold and only isPrunable decides its fate.
TEST(Pruner, NodesThatAreNeverPruned) {
  auto p = read(
      graphOf(100,
              "main()==>f?0=1//1 0 0\nmain()==>???_op?0=1//1 0 0\nmain()==>Keep\\Me::x//1 0 0\n"
              "main()==>App\\A::x?called_class=Keep\\Me//1 0 0\nmain()==>@sql//1 0 0\n"
              "main()==>plain//1 0 0\n"));
  // A configured copy is built directly so isPrunable can be asked about single nodes.
  thresholdTransformer t = thresholdTransformer(1, {"Keep\\Me::"}, 100).init(p->Graph);
  struct Case {
    std::string name;
    bool prunable;
  } cases[] = {
      {"", false},          {"main()", false},      {"f?0=1", false},
      {"???_op?0=1", true}, {"Keep\\Me::x", false}, {"App\\A::x?called_class=Keep\\Me", false},
      {"@sql", false},      {"plain", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(t.isPrunable(*p->Graph.GetNode(c.name)), c.prunable) << c.name;

  // The full run must delete exactly the prunable nodes, since zero cost always falls under the
  // thresholds.
  ASSERT_TRUE(NewThresholdTransformer(1, {"Keep\\Me::"})->TransformGraph(&p->Graph).ok());
  for (const Case& c : cases) EXPECT_EQ(p->Graph.GetNode(c.name)->Deleted, c.prunable) << c.name;
}

// The threshold here is 1% of 800 = 8. s1, s2 and s3 are untagged and small, r@1 sits at recursion
// level 1, and q is tagged sql at level 2.
TEST(Pruner, SmallCallsFoldIntoSummaryNodes) {
  auto p =
      read(graphOf(100,
                   "main()==>s1//1 1 1\nmain()==>s2//2 2 2\n"  // two untagged: one @pruned call
                   "main()==>K//1 500 500\nK==>q@2//1 3 3\n"   // tagged sql, level 2
                   "main()==>s3//1 1 1\ns3==>K//1 50 50\n"     // small caller of a kept node
                   "main()==>r@1//1 1 1\n"));                  // untagged, level 1
  p->Tag(*NewTagger({*NewTaggerFunc("sql", "^q", nullptr)}));
  ASSERT_TRUE(NewThresholdTransformer(1, {})->TransformGraph(&p->Graph).ok());
  const Node* root = p->Graph.GetNode("");
  // Summing s1, s2 and s3 per dimension gives 1+2+1 = 4 each. r@1 goes to the separate level-1
  // summary "@pruned@1".
  EXPECT_EQ(root->Callees.at("@pruned").values(), (std::vector<int64_t>{4, 4, 4}));
  EXPECT_EQ(root->Callees.at("@pruned@1").values(), (std::vector<int64_t>{1, 1, 1}));
  const Node* main = p->Graph.GetNode("main()");
  for (const char* gone : {"s1", "s2", "s3", "r@1"})
    EXPECT_FALSE(main->Callees.contains(gone)) << gone;
  // q@2 (cost 3, at most 8) folds into K's call to "@sql@2", keeping its level suffix, while K
  // (cost 500) survives.
  EXPECT_EQ(p->Graph.GetNode("K")->Callees.at("@sql@2").values(), (std::vector<int64_t>{1, 3, 3}));
  EXPECT_FALSE(p->Graph.GetNode("K")->Callees.contains("q@2"));
  // The call s3==>K keeps its data (1 50 50), but its caller becomes the summary node.
  EXPECT_EQ(p->Graph.GetNode("@pruned")->Callees.at("K").values(),
            (std::vector<int64_t>{1, 50, 50}));
  // K is reached by two calls: 500 from main() and 50 via @pruned, giving 2 calls and 550.
  EXPECT_EQ(p->Graph.GetNode("K")->InclusiveCost.values(), (std::vector<int64_t>{2, 550, 550}));

  std::string out = *Marshall(*p);
  // In the output the kept node is called from "@pruned", and s3's name has vanished entirely.
  EXPECT_NE(out.find("\n@pruned==>K//1 50 50\n"), std::string::npos);
  EXPECT_EQ(out.find("s3"), std::string::npos);
}

TEST(Pruner, CallsAmongPrunedAndGroupedNodes) {
  // g1 and g2 are small and tagged; p1 is small and untagged.
  auto p = read(graphOf(100,
                        "main()==>g1//1 2 2\ng1==>g2//1 1 1\ng1==>g1//1 1 1\n"
                        "main()==>p1//1 2 2\np1==>g1//1 1 1\np1==>p1//1 1 1\n"));
  p->Tag(*NewTagger({*NewTaggerFunc("t", "^g", nullptr)}));
  ASSERT_TRUE(NewThresholdTransformer(1, {})->TransformGraph(&p->Graph).ok());
  const Node* t = p->Graph.GetNode("@t");
  // g1==>g2 and g1==>g1 become calls of g1's target to itself; p1==>g1, a call
  // into a grouped node, becomes a call of p1's target to itself; p1==>p1 goes
  // away with p1.
  EXPECT_EQ(t->Callees.at("@t").values(), (std::vector<int64_t>{2, 2, 2}));
  EXPECT_EQ(p->Graph.GetNode("@pruned")->Callees.at("@pruned").values(),
            (std::vector<int64_t>{1, 1, 1}));
  // main()==>g1 keeps its numbers (1 2 2) under the group name.
  EXPECT_EQ(p->Graph.GetNode("main()")->Callees.at("@t").values(), (std::vector<int64_t>{1, 2, 2}));
}

// A single chain and tagger are shared by all runs, while each run builds its own profile. Every
// one of 4 threads × 20 runs must reproduce the serial result byte for byte.
TEST(Pruner, OneChainAndTaggerServeSeveralThreads) {
  const std::string input = readFixture("prune_input.txt");
  auto chain = NewMultiTransformer(
      {NewThresholdHeadersTransformer(100), NewThresholdTransformer(1, {"keepme::"}, 0)});
  auto tagger = NewTagger(
      {*NewTaggerFunc("sql", "^PDO::", nullptr), *NewTaggerFunc("cache", "/^Redis::", nullptr)});
  auto run = [&] {
    auto p = NewProfile(chain, "Linux test");
    if (!UnmarshallReader(input, p.get(), nullptr).ok()) return std::string("read failed");
    p->Tag(*tagger);
    if (!p->Transform().ok()) return std::string("transform failed");
    return *Marshall(*p);
  };
  // The serial run must also match the fixture, so the headers step leaves the fixture's pruned
  // output unchanged.
  const std::string want = run();
  ASSERT_EQ(want, readFixture("prune_expected.txt"));
  // The vector is sized before any thread starts, so the references handed to threads stay valid.
  // Each thread writes only its own slot, so no lock is needed.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::string& out : got) {
    threads.emplace_back([&run, &out] {
      for (int i = 0; i < 20; ++i) out = run();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& out : got) EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace korvane::graph
