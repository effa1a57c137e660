// Copyright korvane authors.
#include "client/graph/sqlparser/ast.h"

#include <gtest/gtest.h>

#include <string>

#include "client/graph/sqlparser/tracked_buffer.h"

namespace korvane::sqlparser {
namespace {

// Prints with a default buffer, so no formatter callback is involved, and returns the text.
std::string plain(const SQLNode& node) {
  TrackedBuffer buf;
  node.Format(buf);
  return buf.String();
}

// Helpers build nodes in arena_, so every node a test makes lives until the fixture is destroyed.
class TreeTest : public ::testing::Test {
 protected:
  // An empty qualifier gives an unqualified column, since ColName::Format prints the qualifier
  // only when it is non-empty.
  ColName* col(std::string_view name, std::string_view qualifier = "") {
    auto* c = arena_.New<ColName>();
    c->Name = SQLName(name);
    c->Qualifier = SQLName(qualifier);
    return c;
  }
  NonStarExpr* item(ValExpr e) {
    auto* n = arena_.New<NonStarExpr>();
    n->Expr = e;
    return n;
  }
  TableName* table(std::string_view name) {
    auto* t = arena_.New<TableName>();
    t->Name = SQLName(name);
    return t;
  }
  AliasedTableExpr* from(std::string_view name) {
    auto* a = arena_.New<AliasedTableExpr>();
    a->Expr = table(name);
    return a;
  }
  Arena arena_;
};

// Name and qualifier are quoted separately when each is a keyword; the mixed-case Order shows the
// keyword check ignores case.
TEST_F(TreeTest, NamesInBackquotesWhenKeywords) {
  EXPECT_EQ(plain(SQLName("select")), "`select`");
  EXPECT_EQ(plain(SQLName("Order")), "`Order`");
  EXPECT_EQ(plain(SQLName("users")), "users");
  EXPECT_EQ(plain(*col("key", "from")), "`from`.`key`");
}

// Each block builds one node type and checks its plain form, changing fields between checks to
// cover the optional parts.
TEST_F(TreeTest, PlainForms) {
  auto* star = arena_.New<StarExpr>();
  EXPECT_EQ(plain(*star), "*");
  star->TableName = SQLName("t");
  EXPECT_EQ(plain(*star), "t.*");

  auto* aliased = from("t");
  auto* as = arena_.New<AsExpr>();
  as->As = SQLName("x");
  as->UseAsFormat = true;
  aliased->As = as;
  auto* hints = arena_.New<IndexHints>();
  hints->Type = "use";
  hints->Indexes.push_back(SQLName("a"));
  hints->Indexes.push_back(SQLName("b"));
  aliased->Hints = hints;
  EXPECT_EQ(plain(*aliased), "t as x use index (a, b)");

  auto* join = arena_.New<JoinTableExpr>();
  join->LeftExpr = from("t1");
  join->Join = "join";
  join->RightExpr = from("t2");
  auto* cols = arena_.New<Columns>();
  cols->items.push_back(item(col("a")));
  join->Using = cols;
  // With no On condition the join falls back to its Using columns, printed in parentheses.
  EXPECT_EQ(plain(*join), "t1 join t2 using (a)");

  auto* limit = arena_.New<Limit>();
  limit->Offset = arena_.New<NumVal>("5");
  limit->Rowcount = arena_.New<NumVal>("10");
  EXPECT_EQ(plain(*limit), " limit 5, 10");
  limit->UseOffsetFormat = true;
  EXPECT_EQ(plain(*limit), " limit 10 offset 5");

  auto* minusB = arena_.New<UnaryExpr>();
  minusB->Operator = '-';
  minusB->Expr = col("b");
  EXPECT_EQ(plain(*minusB), "-b");
  auto* minusMinusB = arena_.New<UnaryExpr>();
  minusMinusB->Operator = '-';
  minusMinusB->Expr = minusB;
  EXPECT_EQ(plain(*minusMinusB), "- -b");

  auto* rename = arena_.New<DDL>();
  rename->Action = "rename";
  rename->Table = SQLName("a");
  rename->NewName = SQLName("b");
  EXPECT_EQ(plain(*rename), "rename table a b");

  EXPECT_EQ(plain(StrVal("i's")), "'i\\'s'");
  // Nine input bytes: each special one is escaped, and the trailing x is ordinary and passes
  // through.
  EXPECT_EQ(plain(StrVal(std::string_view("\0\"\b\n\r\t\x1a\\x", 9))),
            "'\\0\\\"\\b\\n\\r\\t\\Z\\\\x'");

  auto* sel = arena_.New<Select>();
  auto* exprs = arena_.New<SelectExprs>();
  exprs->items.push_back(item(arena_.New<NumVal>("1")));
  sel->SelectExprs = exprs;
  EXPECT_EQ(plain(*sel), "select 1");
  auto* tables = arena_.New<TableExprs>();
  sel->From = tables;
  EXPECT_EQ(plain(*sel), "select 1") << "an empty from clause counts as none";
  tables->items.push_back(from("t"));
  sel->Lock = " for update";
  // Lock carries its own leading blank, so it follows the table name directly.
  EXPECT_EQ(plain(*sel), "select 1 from t for update");

  auto* fn = arena_.New<FuncExpr>();
  fn->Name = "now";
  EXPECT_EQ(plain(*fn), "now()");
  auto* when = arena_.New<When>();
  auto* cmp = arena_.New<ComparisonExpr>();
  cmp->Operator = "=";
  cmp->Left = col("a");
  cmp->Right = arena_.New<NullVal>();
  when->Cond = cmp;
  when->Val = arena_.New<ValArg>(":v");
  auto* kase = arena_.New<CaseExpr>();
  kase->Whens.push_back(when);
  kase->Else = arena_.New<StrVal>("x");
  // No case operand and a single when; a comparison with null is printed as written.
  EXPECT_EQ(plain(*kase), "case when a = null then :v else 'x' end");
  EXPECT_EQ(plain(Other()), "other");
}

// A formatter callback takes over printing for every node reached through %v, including the
// operands of each or link in the chain.
TEST_F(TreeTest, FormatterReachesEveryLevelAndArgsAreTracked) {
  // a = 1 or b = :p or c in ::ids, printed with every column name marked.
  auto cmp = [&](std::string_view name, std::string_view op, ValExpr right) {
    auto* c = arena_.New<ComparisonExpr>();
    c->Operator = op;
    c->Left = col(name);
    c->Right = right;
    return c;
  };
  auto* or1 = arena_.New<OrExpr>();
  or1->Left = cmp("a", "=", arena_.New<NumVal>("1"));
  or1->Right = cmp("b", "=", arena_.New<ValArg>(":p"));
  auto* or2 = arena_.New<OrExpr>();
  or2->Left = or1;
  or2->Right = cmp("c", "in", arena_.New<ListArg>("::ids"));
  // Non-column nodes fall back to Format on the same buffer, whose nested %v calls come back
  // through this callback; that is how columns deep inside the comparisons get brackets.
  TrackedBuffer buf([](TrackedBuffer& b, const SQLNode& node) {
    if (node.kind() == NodeKind::kColName) {
      b.Printf("[%s]", {static_cast<const ColName&>(node).Name.text});
    } else {
      node.Format(b);
    }
  });
  buf.Printf("%v", {or2});
  EXPECT_EQ(buf.String(), "[a] = 1 or [b] = :p or [c] in ::ids");
  // Only the two placeholders are tracked; the number 1 and the column names are written without a
  // bind location.
  ASSERT_EQ(buf.bindLocations().size(), 2u);
  EXPECT_EQ(buf.String().substr(buf.bindLocations()[0].offset, buf.bindLocations()[0].length),
            ":p");
  EXPECT_EQ(buf.String().substr(buf.bindLocations()[1].offset, buf.bindLocations()[1].length),
            "::ids");
}

TEST_F(TreeTest, PrintfVerbs) {
  TrackedBuffer buf = NewTrackedBuffer(nullptr);
  // Covers each verb: %c for a char and for a wide character written as UTF-8, %s for text, %v for
  // a node, %a for a tracked argument, and %v of a null node writing nothing.
  buf.Printf("%c%c-%s-%v-%a-%v.",
             {'x', U'\u00e9', "text", col("n"), ":arg", static_cast<const SQLNode*>(nullptr)});
  EXPECT_EQ(buf.String(), "x\xc3\xa9-text-n-:arg-.");
  ASSERT_EQ(buf.bindLocations().size(), 1u);
  // The argument starts after x (1 byte), the two-byte UTF-8 form of the accented e, and -text-n-
  // (8 bytes): 1 + 2 + 8 = 11, and :arg is 4 bytes long.
  EXPECT_EQ(buf.bindLocations()[0].offset, 11);
  EXPECT_EQ(buf.bindLocations()[0].length, 4);
}

TEST(FuncExpr, IsAggregateComparesExactly) {
  FuncExpr f;
  for (std::string_view name : {"avg", "count", "group_concat", "stddev", "variance", "bit_xor"}) {
    f.Name = name;
    EXPECT_TRUE(f.IsAggregate()) << name;
  }
  // Uppercase and empty names are rejected, confirming the lookup is exact.
  for (std::string_view name : {"COUNT", "coalesce", "now", ""}) {
    f.Name = name;
    EXPECT_FALSE(f.IsAggregate()) << name;
  }
}

// Covers a missing clause, numbers in other bases and with digit separators, placeholders, and
// every failure path with its exact message.
TEST_F(TreeTest, LimitsReadsNumbersAndPlaceholders) {
  auto limit = [&](ValExpr offset, ValExpr rowcount) {
    auto* l = arena_.New<Limit>();
    l->Offset = offset;
    l->Rowcount = rowcount;
    return l;
  };
  auto num = [&](std::string_view t) { return arena_.New<NumVal>(t); };

  auto none = Limits(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none->offset));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none->rowcount));

  auto hex = Limits(limit(nullptr, num("0x10")));
  ASSERT_TRUE(hex.ok());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(hex->offset));
  EXPECT_EQ(std::get<int64_t>(hex->rowcount), 16);

  auto args = Limits(limit(arena_.New<ValArg>(":a"), arena_.New<ValArg>(":b")));
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(std::get<std::string>(args->offset), ":a");
  EXPECT_EQ(std::get<std::string>(args->rowcount), ":b");

  // 010 is read as octal, giving 8, and the underscore is accepted as a digit separator, giving
  // 1000.
  auto both = Limits(limit(num("010"), num("1_000")));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(std::get<int64_t>(both->offset), 8);
  EXPECT_EQ(std::get<int64_t>(both->rowcount), 1000);

  struct Failure {
    const Limit* limit;
    std::string_view message;
  };
  // Negative values fail after parsing and name what; malformed or overflowing numbers pass on the
  // parser's message; wrong node kinds and a null row count name the field.
  const Failure failures[] = {
      {limit(nullptr, num("-1")), "negative limit: -1"},
      {limit(num("-3"), num("1")), "negative offset: -3"},
      {limit(nullptr, num("1.5")), "invalid number \"1.5\": invalid syntax"},
      {limit(nullptr, num("99999999999999999999")),
       "invalid number \"99999999999999999999\": value out of range"},
      {limit(col("a"), num("1")), "unexpected node for offset: &ColName{a}"},
      {limit(nullptr, arena_.New<StrVal>("x")), "unexpected node for rowcount: &StrVal{'x'}"},
      {limit(nullptr, nullptr), "unexpected node for rowcount: <nil>"},
  };
  for (const Failure& f : failures) {
    auto r = Limits(f.limit);
    ASSERT_FALSE(r.ok()) << f.message;
    EXPECT_EQ(r.status().message(), f.message);
  }
}

}  // namespace
}  // namespace korvane::sqlparser
