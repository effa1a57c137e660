// Copyright korvane authors.

#include "client/graph/tagger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include "testing/growth.h"

namespace korvane::graph {
namespace {

// Each case is the form normalizeCall must give: the called_class value takes the place of the
// class before "::", the argument list and "@N" go, upper-case codes such as "%40" are decoded but
// "%2b" is not, and the two path forms get "()" and forward slashes while "load::index.php" stays
// as it is.
TEST(NormalizeCall, Forms) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"App\\Base::create?called_class=App\\Child", "App\\Child::create"},
      {"App\\Base::create?0=x&called_class=App\\Child&1=y@3", "App\\Child::create"},
      {"run_init::C:\\app\\index.php", "run_init()::C:/app/index.php"},
      {"load::/var/www/a.php", "load()::/var/www/a.php"},
      {"load::index.php", "load::index.php"},
      {"strlen?0=abc@2", "strlen"},
      {"f%40x", "f@x"},
      {"f%2bx", "f%2bx"},
      {"Cls::m?x", "Cls::m?x"},  // no "=": not an argument list
      {"Cls::m%3F", "Cls::m?"},
      {"main()", "main()"},
      {"f?called_class=X", "f"},  // no "::": the called class has no method to take
      {"A::m?a&called_class=1", "1::m"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCall(c.in), c.want) << c.in;
}

// In "f?a&b=1&called_class=Z" the "?" at 1 and the "&" at 3 both pair with the "=" at 5, so both
// values start at 6 and no range ends before it starts; the called_class value is still found.
TEST(ArgPositions, KeyWithAmpersandNeverGivesAReversedRange) {
  std::string_view name = "f?a&b=1&called_class=Z";
  ArgPositions p = extractArgsPositions(name);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], (std::pair<size_t, size_t>{1, 6}));
  EXPECT_EQ(p[1], (std::pair<size_t, size_t>{3, 6}));
  EXPECT_EQ(extractCalledClass(name, p), "Z");
  // With no "=" after the "?", or no "?" at all, there is no argument.
  EXPECT_TRUE(extractArgsPositions("f?x").empty());
  EXPECT_TRUE(extractArgsPositions("f=1").empty());
}

// Every separator before an "=" takes that "=" plus one as its value start: in "f?&&=1" the
// separators at 1, 2 and 3 all map to 5, and a trailing key with no "=", such as "c" or "b", gives
// no pair.
TEST(ArgPositions, ManySeparatorsBeforeOneEqualsSign) {
  struct Case {
    std::string_view name;
    ArgPositions want;
  } cases[] = {
      {"f?&&=1", {{1, 5}, {2, 5}, {3, 5}}},
      {"f?a=1&&b=2&c", {{1, 4}, {5, 9}, {6, 9}}},  // "c" has no "="
      {"f?a=1&b", {{1, 4}}},
  };
  for (const Case& c : cases) EXPECT_EQ(extractArgsPositions(c.name), c.want) << c.name;

  // Work linear in the name: a search per separator would take tens of seconds here.
  std::string name = "f?" + std::string(2 << 20, '&') + "=1";
  // That is 2,097,152 ampersands after the "?", each paired with the single "=" at the end.
  ArgPositions p = extractArgsPositions(name);
  if (testing::growth::kChecks) {
    const double ratio = testing::growth::Of(
        [](size_t n) {
          // The string is shared, so the timed closure only scans it; its n "&" plus the "?" give
          // n + 1 pairs, which is its size minus 3.
          auto big = std::make_shared<std::string>("f?" + std::string(n, '&') + "=1");
          return std::function<void()>(
              [big] { EXPECT_EQ(extractArgsPositions(*big).size(), big->size() - 3); });
        },
        (2 << 20) / 16);
    EXPECT_LT(ratio, testing::growth::kLinearAtSixteen);
  }
  // One pair for the "?" and one for every "&"; the last pair is the final "&" (size - 3) with its
  // value after the "=" (size - 1).
  ASSERT_EQ(p.size(), (2u << 20) + 1);
  EXPECT_EQ(p.back(), (std::pair<size_t, size_t>{name.size() - 3, name.size() - 1}));
  EXPECT_EQ(normalizeCall(name), "f");
}

// Encoding leaves "?" and "%" alone; decoding also turns upper-case "%3F" into "?", while
// lower-case "%2b" and a lone trailing "%" stay.
TEST(ArgEscaping, RoundTripAndCodes) {
  EXPECT_EQ(espaceArgValue("a+b=c@d&e\r\nf?%"), "a%2Bb%3Dc%40d%26e%0D%0Af?%");
  EXPECT_EQ(unespaceArgValue("a%2Bb%3Dc%40d%26e%0D%0Af%3F%2b%"), "a+b=c@d&e\r\nf?%2b%");
  // Replaced text is not scanned again.
  EXPECT_EQ(unespaceArgValue("%2540"), "%2540");
  EXPECT_EQ(espaceArgValue("%40"), "%40");
  // Each of these round trips: "%" is never encoded, and none of them holds a "%" followed by an
  // upper-case code that encoding did not write.
  for (std::string_view s : {"", "+=@&\r\n", "x%y", "100%"})
    EXPECT_EQ(unespaceArgValue(espaceArgValue(s)), s);
}

// The error names the cause: an empty pattern, an unknown first character, or an expression RE2
// cannot compile, whether under "/" or "!".
TEST(NewTaggerFunc, RejectsBadPatterns) {
  EXPECT_EQ(NewTaggerFunc("t", "", nullptr).status().message(),
            "Pattern length must be at least one character");
  EXPECT_EQ(NewTaggerFunc("t", "~abc", nullptr).status().message(),
            "Unrecognized pattern matching function: ~");
  auto re = NewTaggerFunc("t", "/[", nullptr);
  ASSERT_FALSE(re.ok());
  EXPECT_THAT(re.status().message(), ::testing::HasSubstr("missing ]"));
  EXPECT_FALSE(NewTaggerFunc("t", "!(", nullptr).ok());
}

// Child reaches Base only through its second parent, Middle, since its first parent, Iface, has no
// entry.
TEST(NewTaggerFunc, Kinds) {
  auto hierarchy = std::make_shared<const Hierarchy>(Hierarchy{
      {"App\\Child", {"Iface", "App\\Middle"}},
      {"App\\Middle", {"App\\Base"}},
  });
  struct Case {
    std::string_view pattern, name;
    bool match;
  } cases[] = {
      {"^PDO::", "PDO::exec", true},
      {"^PDO::", "XPDO::exec", false},
      {"^", "anything", true},
      {"=PDO::exec", "PDO::exec", true},
      {"=PDO::exec", "PDO::exec2", false},
      {"/^Redis(Cluster)?::", "RedisCluster::get", true},
      {"/get$", "Redis::getx", false},
      {"/et", "Redis::get", true},  // unanchored
      {"!^Redis", "Memcached::get", true},
      {"!^Redis", "Redis::get", false},
      {"|App\\Base::handle", "App\\Child::handle", true},
      {"|App\\Base::handle", "App\\Base::handle", true},
      {"|App\\Base::handle", "App\\Child::other", false},
      {"|App\\Base::handle", "Unknown::handle", false},
      {"|App\\Base", "App\\Base", true},
  };
  for (const Case& c : cases) {
    auto f = NewTaggerFunc("tag", c.pattern, hierarchy);
    ASSERT_TRUE(f.ok()) << c.pattern;
    EXPECT_EQ((*f)(c.name), c.match ? "tag" : "") << c.pattern << " on " << c.name;
  }
}

TEST(NewTaggerFunc, InstanceOfEndsOnCyclesAndDeepHierarchies) {
  // A lists itself and B, and B lists A: the walk must stop once each name has been tried.
  auto cyclic = std::make_shared<const Hierarchy>(Hierarchy{{"A", {"A", "B"}}, {"B", {"A"}}});
  EXPECT_EQ((*NewTaggerFunc("t", "|Z::m", cyclic))("A::m"), "");

  // A chain far deeper than any call stack could hold.
  constexpr int kDepth = 100000;
  Hierarchy deep;
  // C0 -> C1 -> ... -> C100000, so C0::m matches only after 100000 steps.
  for (int i = 0; i < kDepth; ++i) deep["C" + std::to_string(i)] = {"C" + std::to_string(i + 1)};
  auto h = std::make_shared<const Hierarchy>(deep);
  EXPECT_EQ((*NewTaggerFunc("t", "|C" + std::to_string(kDepth) + "::m", h))("C0::m"), "t");
  // A parent name holding "::" makes every name walk the hierarchy.
  deep["odd"] = {"a::b"};
  h = std::make_shared<const Hierarchy>(std::move(deep));
  EXPECT_EQ((*NewTaggerFunc("t", "|C" + std::to_string(kDepth) + "::m", h))("C0::m"), "t");
  // Same deep hierarchy, but no class reaches Other, so the whole chain is walked without a match.
  EXPECT_EQ((*NewTaggerFunc("t", "|Other::m", h))("C0::m"), "");
}

// The instance-of walk as written: every name tried once, parents in order.
bool walkInstanceOf(const std::string& name, const std::string& operand, const Hierarchy& h,
                    std::set<std::string>* visited) {
  // Each name is tried once, which ends the walk on cycles such as A listing A.
  if (!visited->insert(name).second) return false;
  if (name == operand) return true;
  // Without "::" a name matches only by equality, never through parents.
  size_t sep = name.find("::");
  if (sep == std::string::npos) return false;
  std::string rest = name.substr(sep + 2);
  // The method is the text up to the next "::", so "G::m::z" gives class G and method m, and the
  // parent names tried are "<parent>::m".
  std::string method = rest.substr(0, rest.find("::"));
  auto it = h.find(name.substr(0, sep));
  if (it == h.end()) return false;
  for (const std::string& parent : it->second) {
    // Parents are tried depth first in list order, and the first hit ends the walk.
    if (walkInstanceOf(parent + "::" + method, operand, h, visited)) return true;
  }
  return false;
}

// The real function must agree with walkInstanceOf on every random hierarchy, operand and name.
TEST(NewTaggerFunc, InstanceOfAgreesWithTheWalkOnRandomHierarchies) {
  // Class names that split oddly at "::" are among them, on purpose.
  const std::vector<std::string> classes = {"A", "B", "C", "D", "", ":", "E:", ":F", "G::m"};
  const std::vector<std::string> methods = {"m", "n", "", ":m", "m::z"};
  // A fixed seed makes any failing round repeatable.
  std::mt19937 rng(7);
  auto pick = [&rng](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto randomName = [&] {
    // One name in four has no "::"; the rest are a class plus a method.
    switch (rng() % 4) {
      case 0:
        return pick(classes);
      default:
        return pick(classes) + "::" + pick(methods);
    }
  };
  int reachedThroughParents = 0;
  for (int round = 0; round < 10000; ++round) {
    Hierarchy h;
    bool plain = round % 2 == 0;  // half the hierarchies without odd parent names
    // Up to five entries (repeated picks merge) with up to two parents each; plain rounds use only
    // the single letters A to D as parents.
    for (int k = 0, n = static_cast<int>(rng() % 6); k < n; ++k) {
      std::vector<std::string>& parents = h[pick(classes)];
      for (int j = 0, m = static_cast<int>(rng() % 3); j < m; ++j)
        parents.push_back(plain ? std::string(1, static_cast<char>('A' + rng() % 4))
                                : pick(classes));
    }
    std::string operand = randomName();
    auto f = NewTaggerFunc("t", "|" + operand, std::make_shared<const Hierarchy>(h));
    ASSERT_TRUE(f.ok());
    for (int i = 0; i < 8; ++i) {
      std::string name = randomName();
      std::set<std::string> visited;
      bool want = walkInstanceOf(name, operand, h, &visited);
      EXPECT_EQ((*f)(name) == "t", want)
          << "round " << round << ": " << name << " against " << operand;
      reachedThroughParents += want && name != operand;
    }
  }
  // Makes sure the random hierarchies reach the parent walk often enough to test it.
  EXPECT_GT(reachedThroughParents, 150);
}

TEST(NewTaggerFunc, InstanceOfOverManyNamesAndADeepHierarchy) {
  // Each name's class is at the bottom of a long chain: matching must not walk
  // the chain once per name.
  auto chain = [](size_t depth) {
    Hierarchy h;
    for (size_t i = 0; i < depth; ++i) h["C" + std::to_string(i)] = {"C" + std::to_string(i + 1)};
    return std::make_shared<const Hierarchy>(std::move(h));
  };
  // Every name of the chain, each matched once by a new tagger (a tagger may
  // remember what it matched).
  auto matchAll = [](const std::shared_ptr<const Hierarchy>& h, size_t depth) {
    // The operand is the top of the chain, so every Ci::m with i below depth matches.
    auto f = NewTaggerFunc("t", "|C" + std::to_string(depth) + "::m", h);
    EXPECT_TRUE(f.ok());
    size_t matched = 0;
    if (f.ok()) {
      for (size_t i = 0; i < depth; ++i) matched += (*f)("C" + std::to_string(i) + "::m") == "t";
      // Method n differs from the operand's m, so no class in the chain helps.
      EXPECT_EQ((*f)("C0::n"), "");
    }
    return matched;
  };
  constexpr size_t kDepth = 20000;
  EXPECT_EQ(matchAll(chain(kDepth), kDepth), kDepth);
  if (testing::growth::kChecks) {
    // The same growth check as for argument positions, over chain depths.
    const double ratio = testing::growth::Of(
        [&](size_t n) {
          auto h = chain(n);
          return std::function<void()>([=] { EXPECT_EQ(matchAll(h, n), n); });
        },
        kDepth / 16);
    EXPECT_LT(ratio, testing::growth::kLinearAtSixteen);
  }
}

TEST(Tagger, NormalisesOnceAndKeepsEveryResultInOrder) {
  auto prefix = *NewTaggerFunc("sql", "^PDO::", nullptr);
  auto equal = *NewTaggerFunc("sql", "=PDO::exec", nullptr);
  auto other = *NewTaggerFunc("cache", "^Redis", nullptr);
  std::vector<TaggerFunc> list{prefix, other, equal};
  auto t = NewTagger(list);
  list.clear();  // the tagger holds its own copy
  // The name is normalized to "PDO::exec", so both "sql" functions match and both results stay, in
  // list order; the empty result of the Redis rule is dropped.
  EXPECT_EQ(t->Tag("PDO::exec?0=DELETE FROM t@3"), (Tags{"sql", "sql"}));
  // When every function gives "", the tags are empty.
  EXPECT_TRUE(t->Tag("strlen").empty());

  EXPECT_EQ(other.Tag("strlen"), (Tags{""}));  // a single function always gives one member
}

}  // namespace
}  // namespace korvane::graph
