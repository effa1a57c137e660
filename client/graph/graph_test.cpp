// Copyright korvane authors.

#include "client/graph/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::graph {
namespace {

// Its views point at string literals, which live for the whole program.
std::vector<std::string_view> V(std::initializer_list<std::string_view> l) { return l; }

// Only a suffix after the last '@' counts, and only a positive decimal without a leading zero that
// fits in int64: "a@1@x" ends in "x", and "foo@0" and "foo@01" are refused.
TEST(RecursionSuffix, OnlyAWellFormedLastSuffixCounts) {
  struct Case {
    std::string_view in, name;
    int64_t level;
  } cases[] = {
      {"foo@2", "foo", 2},
      {"a@b@12", "a@b", 12},
      {"a@1@x", "a@1@x", 0},
      {"foo@0", "foo@0", 0},
      {"foo@01", "foo@01", 0},
      {"foo@", "foo@", 0},
      {"@pruned@3", "@pruned", 3},
      {"@pruned", "@pruned", 0},
      {"f?0=x@y@7", "f?0=x@y", 7},
      {"f@99999999999999999999", "f@99999999999999999999", 0},  // does not fit
      {"f@1a", "f@1a", 0},
  };
  for (const Case& c : cases) {
    auto [name, level] = splitNameAndRecursionLevel(c.in);
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(level, c.level) << c.in;
    // newNode makes the same split when it sets RecursionLevel.
    EXPECT_EQ(newNode(std::string(c.in), cost()).RecursionLevel, c.level) << c.in;
  }
}

TEST(Graph, NewGraphDefaults) {
  Graph g;
  EXPECT_EQ(g.rootID(), "main()");
  EXPECT_EQ(*g.dimensions(), (std::vector<std::string>{"ct", "wt", "cpu", "mu", "pmu"}));
  // The two graphs share one list, so their pointers compare equal.
  EXPECT_EQ(g.dimensions(), Graph().dimensions());  // one shared list
  EXPECT_TRUE(g.nodes().empty());
}

TEST(Graph, CallLinesSumIntoEdgeAndCalleeInclusiveCost) {
  Graph g;
  g.setDimensions(MakeDimensions({"ct", "wt"}));
  ASSERT_TRUE(g.AddValues("a", "b", V({"1", "1"})).ok());
  ASSERT_TRUE(g.AddValues("a", "b", V({"1", "2"})).ok());
  Node* a = g.GetNode("a");
  Node* b = g.GetNode("b");
  // Worked sums: wt is 1 + 2 = 3 and ct is 1 + 1 = 2.
  EXPECT_EQ(a->Callees.at("b").WT(), 3);
  EXPECT_EQ(b->InclusiveCost.WT(), 3);
  EXPECT_EQ(b->InclusiveCost.CT(), 2);
  EXPECT_TRUE(a->InclusiveCost.IsZero());
  EXPECT_EQ(b->Called, 2);
  EXPECT_EQ(a->Called, 0);

  // A refused line leaves both sums alone, but its nodes exist.
  EXPECT_FALSE(g.AddValues("a", "b", V({"1", "x"})).ok());
  // One value for two dimensions is refused, yet c and d are made before the check and gain no
  // edge.
  EXPECT_FALSE(g.AddValues("c", "d", V({"1"})).ok());
  EXPECT_EQ(a->Callees.at("b").WT(), 3);
  EXPECT_EQ(b->InclusiveCost.WT(), 3);
  EXPECT_EQ(b->Called, 2);
  EXPECT_TRUE(g.HasNode("c"));
  EXPECT_TRUE(g.HasNode("d"));
  EXPECT_FALSE(g.GetNode("c")->Callees.contains("d"));
}

TEST(Graph, MovingACallKeepsTheTotal) {
  Graph g;
  ASSERT_TRUE(g.AddValues("", "main()", V({"1", "100", "90", "10", "20"})).ok());
  ASSERT_TRUE(g.AddValues("main()", "f", V({"3", "40", "30", "5", "6"})).ok());
  Node* main = g.GetNode("main()");
  cost c = main->Callees.at("f");

  // Passes a reference into the edge map itself; c above is a separate copy for moving the call
  // later.
  ASSERT_TRUE(g.RemoveCall(main, "f", main->Callees.at("f")).ok());
  ASSERT_TRUE(main->Callees.contains("f"));  // a zero edge stays
  EXPECT_TRUE(main->Callees.at("f").IsZero());
  EXPECT_TRUE(g.GetNode("f")->InclusiveCost.IsZero());
  // Called falls from 1 to 0.
  EXPECT_EQ(g.GetNode("f")->Called, 0);

  ASSERT_TRUE(g.AddCall("main()", "@pruned", c, false).ok());
  EXPECT_TRUE(main->Callees.at("@pruned").Equals(c));
  EXPECT_TRUE(g.GetNode("@pruned")->InclusiveCost.Equals(c));
  EXPECT_EQ(g.GetNode("@pruned")->Called, 1);

  // With the flag, the caller's inclusive cost grows instead of the callee's.
  ASSERT_TRUE(g.AddCall("x", "y", c, true).ok());
  EXPECT_TRUE(g.GetNode("x")->InclusiveCost.Equals(c));
  EXPECT_TRUE(g.GetNode("y")->InclusiveCost.IsZero());
}

TEST(Graph, InclusiveCostOfTheProfile) {
  Graph g;
  EXPECT_TRUE(g.InclusiveCost().IsZero());
  // "x" is not the root caller "", so the root's own inclusive cost of 7 is used.
  ASSERT_TRUE(g.AddValues("x", "main()", V({"1", "7", "0", "0", "0"})).ok());
  EXPECT_EQ(g.InclusiveCost().WT(), 7);  // no root caller: the root's own inclusive cost
  ASSERT_TRUE(g.AddValues("", "other", V({"1", "1", "0", "0", "0"})).ok());
  // The root caller's edge alone decides, and it has none to "main()", so main()'s 7 is ignored.
  EXPECT_TRUE(g.InclusiveCost().IsZero());  // a root caller without an edge to the root
  ASSERT_TRUE(g.AddValues("", "main()", V({"1", "50", "0", "0", "0"})).ok());
  EXPECT_EQ(g.InclusiveCost().WT(), 50);
}

TEST(Graph, HasNodeIgnoresDeletedNodes) {
  Graph g;
  EXPECT_FALSE(g.HasNode("f"));
  g.GetNode("f")->Deleted = true;
  EXPECT_FALSE(g.HasNode("f"));
  g.GetNode("f")->Deleted = false;
  EXPECT_TRUE(g.HasNode("f"));
}

TEST(Graph, EachNameIsOneNodeWhoseTextStaysPut) {
  Graph g;
  // Enough text to fill several of the arena's blocks, huge ones included.
  const std::string pad(300, 'x');
  constexpr int kNames = 20000;
  std::vector<Node*> made;
  for (int i = 0; i < kNames; ++i) made.push_back(g.GetNode(pad + std::to_string(i)));
  ASSERT_EQ(g.nodes().size(), static_cast<size_t>(kNames));
  for (int i = 0; i < kNames; ++i) {
    const std::string name = pad + std::to_string(i);
    // Checked after every insert is done, so growth of the table must not have moved any node.
    ASSERT_EQ(g.GetNode(name), made[i]) << i;
    ASSERT_EQ(made[i]->Name, name);
    ASSERT_EQ(made[i]->id(), static_cast<uint32_t>(i));
    ASSERT_EQ(&g.nodes()[i], made[i]);
  }
  EXPECT_EQ(g.nodes().size(), static_cast<size_t>(kNames));
  // A string_view literal and an empty std::string name the same root caller.
  EXPECT_EQ(g.GetNode(""), g.GetNode(std::string()));
}

TEST(Node, EdgesStayFoundThroughGrowthAndErasures) {
  // A node in a graph (edge arrays from the graph's arena) and one outside
  // (from the heap); enough callees to pass from scanning to the index.
  Graph g;
  Node outside = newNode("outside", cost());
  for (Node* caller : {g.GetNode("caller"), &outside}) {
    std::vector<Node*> callees;
    for (int i = 0; i < 100; ++i) callees.push_back(g.GetNode("f" + std::to_string(i)));
    auto edge = [](int i) {
      return costFromParsed(defaultDimensions(), std::vector<int64_t>(5, i).data());
    };
    for (int i = 0; i < 100; ++i) caller->AddCallee(callees[i], edge(i), false);
    // Erases i = 0, 3, …, 99 (34 edges) and re-adds the multiples of 9 (12 edges), all of which
    // were erased, so 100 − 34 + 12 = 78 edges remain.
    for (int i = 0; i < 100; i += 3) ASSERT_EQ(caller->Callees.erase(callees[i]), 1u);
    for (int i = 0; i < 100; i += 9) caller->AddCallee(callees[i], edge(i), false);  // back again
    size_t want = 0;
    for (int i = 0; i < 100; ++i) {
      const bool there = i % 3 != 0 || i % 9 == 0;
      want += there;
      ASSERT_EQ(caller->Callees.contains(callees[i]), there) << i;
      // Looks up by name as well as by pointer, and both must agree.
      ASSERT_EQ(caller->Callees.contains("f" + std::to_string(i)), there) << i;
      if (there) {
        ASSERT_EQ(caller->Callees.at(callees[i]).WT(), i) << i;
      }
    }
    EXPECT_EQ(caller->Callees.size(), want);
    size_t walked = 0;
    for (const auto& [callee, c] : caller->Callees)
      walked += c.WT() == std::stoi(std::string(callee->Name.substr(1)));
    EXPECT_EQ(walked, want);
  }
}

TEST(Node, VirtualNameAndArgs) {
  Node n = newNode("PDO::query@2", cost());
  EXPECT_EQ(n.VirtualName(), "");
  n.Tags = {"sql", "cache"};
  // Tags are sorted, joined with '+' and prefixed with '@', then the recursion level is added;
  // with no tags the result is empty.
  EXPECT_EQ(n.VirtualName(), "@cache+sql@2");
  EXPECT_EQ(n.Tags, (Tags{"cache", "sql"}));  // sorted in place
  n.RecursionLevel = 0;
  EXPECT_EQ(n.VirtualName(), "@cache+sql");

  EXPECT_TRUE(newNode("f?0=1", cost()).HasArgs());
  EXPECT_TRUE(newNode("f?x&y=1", cost()).HasArgs());
  EXPECT_FALSE(newNode("f?x", cost()).HasArgs());
  // Judging by these cases, args need an '=' somewhere after the '?'.
  EXPECT_FALSE(newNode("f=1?x", cost()).HasArgs());
}

}  // namespace
}  // namespace korvane::graph
