// Copyright korvane authors.

#include "client/graph/cost.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvane::graph {
namespace {

std::vector<std::string_view> V(std::initializer_list<std::string_view> l) { return l; }

// Each case with an empty err must parse to want; any other case must fail with exactly that text.
// The error quotes only what follows the sign, so "-x" reports "x", and because the magnitude
// 9223372036854775808 exceeds the int64 maximum, the int64 minimum cannot be written as text at
// all.
TEST(ParseInt, AcceptsSignedDecimalAndNamesTheFailure) {
  struct Case {
    std::string_view in;
    int64_t want;
    std::string err;
  } cases[] = {
      {"+", 0, ""},
      {"-", 0, ""},
      {"-12", -12, ""},
      {"+7", 7, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"9223372036854775808", 0,
       "Graph.parseInt: parsing \"9223372036854775808\": value out of range"},
      // The magnitude is checked before the sign is applied.
      {"-9223372036854775808", 0,
       "Graph.parseInt: parsing \"9223372036854775808\": value out of range"},
      {"1 2", 0, "Graph.parseInt: parsing \"1 2\": invalid syntax"},
      {"1.5", 0, "Graph.parseInt: parsing \"1.5\": invalid syntax"},
      {"0x10", 0, "Graph.parseInt: parsing \"0x10\": invalid syntax"},
      {"", 0, "Graph.parseInt: parsing \"\": invalid syntax"},
      {"-x", 0, "Graph.parseInt: parsing \"x\": invalid syntax"},
      {"\xd9\xa4", 0, "Graph.parseInt: parsing \"\xd9\xa4\": invalid syntax"},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    auto r = parseInt(c.in);
    // ASSERT leaves the test at the first case whose outcome differs, so *r is only read after a
    // success.
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), c.err);
    }
  }
}

// Empty texts read as 0. This count-mismatch message has no final period, while the one AddValues
// returns has one; both texts are pinned here.
TEST(Cost, NewFromTextsTreatsEmptyAsZeroAndChecksTheCount) {
  Dimensions d = MakeDimensions({"ct", "wt", "cpu"});
  auto c = NewCostDimensionsValues(d, V({"", "3", ""}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->values(), (std::vector<int64_t>{0, 3, 0}));
  EXPECT_TRUE(c->IsInit());

  auto bad = NewCostDimensionsValues(d, V({"1", "2"}));
  EXPECT_EQ(bad.status().message(),
            "Number of values and dimensions mismatch. Got 3 dimensions and 2 values");
  // A bad number's error is parseInt's message, passed through unchanged.
  auto badNumber = NewCostDimensionsValues(d, V({"1", "y", "2"}));
  EXPECT_EQ(badNumber.status().message(), "Graph.parseInt: parsing \"y\": invalid syntax");
}

// AddValues checks the count, then the dimension names, and only then parses the texts; each of
// the three failures must leave the values at {1, 2, 3}.
TEST(Cost, AddValuesFailsWithoutChangingTheVector) {
  Dimensions d = MakeDimensions({"ct", "wt", "cpu"});
  cost c = *NewCostDimensionsValues(d, V({"1", "2", "3"}));

  EXPECT_EQ(c.AddValues(d, V({"1", "2"})).message(),
            "Number of values and dimensions mismatch. Got 3 dimensions and 2 values.");
  EXPECT_EQ(c.AddValues(MakeDimensions({"ct", "wt", "mu"}), V({"1", "2", "3"})).message(),
            "Dimensions mismatch. Got 3 dimensions to add and 3 values in existing cost.");
  EXPECT_FALSE(c.AddValues(d, V({"1", "x", "2"})).ok());
  EXPECT_EQ(c.values(), (std::vector<int64_t>{1, 2, 3}));

  // An equal list that is another object is accepted.
  ASSERT_TRUE(c.AddValues(MakeDimensions({"ct", "wt", "cpu"}), V({"1", "", "-5"})).ok());
  // Names are compared by content, so the fresh list is accepted: {1, 2, 3} + {1, 0, -5} = {2, 2,
  // -2}.
  EXPECT_EQ(c.values(), (std::vector<int64_t>{2, 2, -2}));
}

// Only wt, cpu and mu vote. For a against b: 1<2, 1<2 and 5>1 give two of three, so the result is
// true, and ct 9 against 0 is ignored. Reversed, the vote is one of three. For x and y the wt and
// cpu votes split 1-1, and a tie is false both ways.
TEST(Cost, LessThanIsAMajorityVoteWithoutCallCount) {
  Dimensions d4 = MakeDimensions({"ct", "wt", "cpu", "mu"});
  cost a = *NewCostDimensionsValues(d4, V({"9", "1", "1", "5"}));
  cost b = *NewCostDimensionsValues(d4, V({"0", "2", "2", "1"}));
  EXPECT_TRUE(a.LessThan(b));
  EXPECT_FALSE(b.LessThan(a));

  Dimensions d3 = MakeDimensions({"ct", "wt", "cpu"});
  cost x = *NewCostDimensionsValues(d3, V({"0", "1", "5"}));
  cost y = *NewCostDimensionsValues(d3, V({"0", "2", "4"}));
  EXPECT_FALSE(x.LessThan(y));  // tie
  EXPECT_FALSE(y.LessThan(x));
}

// Six dimensions exceed kInlineValues, so the values here sit on the heap. Set changes the first
// "wt" and ignores an unknown name, and Get of an unknown name reads 0.
TEST(Cost, AccessorsAndArithmetic) {
  Dimensions d = MakeDimensions({"ct", "wt", "cpu", "mu", "pmu", "wt"});
  cost c = NewCostDimensions(d);
  EXPECT_TRUE(c.IsZero());
  c.Set("wt", 5);  // the first of two dimensions of that name
  c.Set("nope", 9);
  EXPECT_EQ(c.values(), (std::vector<int64_t>{0, 5, 0, 0, 0, 0}));
  EXPECT_EQ(c.WT(), 5);
  EXPECT_EQ(c.Get("nope"), 0);
  EXPECT_FALSE(c.SetString("mu", "z").ok());
  ASSERT_TRUE(c.SetString("mu", "-40").ok());
  EXPECT_EQ(c.MU(), -40);
  EXPECT_EQ(c.AbsMU(), 40);
  EXPECT_EQ(c.AbsGet("mu"), 40);
  EXPECT_EQ(c.GetByIndex(99), 0);

  cost copy = c.Copy();
  copy.Apply(3);
  EXPECT_EQ(c.WT(), 5);  // the copy owns its values
  EXPECT_EQ(copy.WT(), 15);
  // After Apply(3) the copy holds wt 15 and mu -120. Two subtractions of c give 5 and -40, which
  // equal c, and adding c again gives wt 10.
  copy.Subtract(c).Subtract(c);
  EXPECT_TRUE(copy.Equals(c));
  copy.Add(c);
  EXPECT_FALSE(copy.Equals(c));
  EXPECT_FALSE(cost().Equals(cost()));  // vectors without dimensions never compare equal
  EXPECT_TRUE(cost().IsZero());
  EXPECT_FALSE(cost().IsInit());
  EXPECT_TRUE(cost().Copy().IsInit());
  EXPECT_TRUE(c.Copy().IsInit());
}

// kMax + 1 wraps to kMin, and negating kMin wraps back to kMin, so AbsGet returns it. kMin * 2
// wraps to 0, and kMax - (-1) wraps to kMin.
TEST(Cost, OverflowWrapsAround) {
  Dimensions d = MakeDimensions({"ct", "wt"});
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  cost c = *NewCostDimensionsValues(d, V({"0", "9223372036854775807"}));
  ASSERT_TRUE(c.AddValues(d, V({"0", "1"})).ok());
  EXPECT_EQ(c.WT(), kMin);
  EXPECT_EQ(c.AbsGet("wt"), kMin);
  c.Apply(2);
  EXPECT_EQ(c.WT(), 0);
  c.Set("wt", kMax);
  c.Subtract(*NewCostDimensionsValues(d, V({"0", "-1"})));
  EXPECT_EQ(c.WT(), kMin);
}

// A null list matches nothing, not even another null list; two empty lists match; order counts.
TEST(Cost, CompareDimensions) {
  EXPECT_FALSE(compareDimensions(nullptr, nullptr));
  EXPECT_FALSE(compareDimensions(MakeDimensions({}), nullptr));
  EXPECT_TRUE(compareDimensions(MakeDimensions({}), MakeDimensions({})));
  EXPECT_FALSE(compareDimensions(MakeDimensions({"ct", "wt"}), MakeDimensions({"wt", "ct"})));
}

}  // namespace
}  // namespace korvane::graph
