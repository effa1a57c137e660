// Copyright korvane authors.
#include "client/graph/sqlparser/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "client/graph/sqlparser/ast.h"
#include "client/graph/sqlparser/tracked_buffer.h"

namespace korvane::sqlparser {
namespace {

std::string plain(const SQLNode* node) {
  TrackedBuffer buf;
  buf.PrintNode(node);
  return buf.String();
}

// The canonical text of a statement, or "ERROR: <message>".
std::string parsePrint(std::string_view sql) {
  // parsed owns the Arena until this function returns, so the tree is still alive while plain()
  // copies its text into a std::string.
  auto parsed = Parse(sql);
  if (!parsed.ok()) return "ERROR: " + parsed.status().message();
  return plain(parsed->statement().get());
}

// The grouping of operators as nested lists; other nodes as their plain text.
std::string grouping(const SQLNode* n) {
  // An absent operand shows as "_" instead of being dereferenced.
  if (n == nullptr) return "_";
  // two() renders an operator node in prefix form, "(op left right)", recursing into both sides so
  // nesting shows the parser's grouping; for example "a - b - c" becomes "(- (- a b) c)", which
  // shows left association.
  auto two = [](std::string_view op, const SQLNode* l, const SQLNode* r) {
    return "(" + std::string(op) + " " + grouping(l) + " " + grouping(r) + ")";
  };
  // Only operator, set-operator, join and tuple nodes are taken apart. Everything else falls to
  // plain(), so a RangeCond such as "x between 1 and 2" appears as its flat text inside the
  // grouping.
  switch (n->kind()) {
    case NodeKind::kAndExpr: {
      // The static_cast is valid only because the case label has already checked kind(); each case
      // casts to the type that matches its NodeKind.
      auto* e = static_cast<const AndExpr*>(n);
      return two("and", e->Left.get(), e->Right.get());
    }
    case NodeKind::kOrExpr: {
      auto* e = static_cast<const OrExpr*>(n);
      return two("or", e->Left.get(), e->Right.get());
    }
    case NodeKind::kNotExpr:
      return "(not " + grouping(static_cast<const NotExpr*>(n)->Expr.get()) + ")";
    case NodeKind::kComparisonExpr: {
      auto* e = static_cast<const ComparisonExpr*>(n);
      return two(e->Operator, e->Left.get(), e->Right.get());
    }
    case NodeKind::kBinaryExpr: {
      auto* e = static_cast<const BinaryExpr*>(n);
      return two(e->Operator, e->Left.get(), e->Right.get());
    }
    case NodeKind::kUnaryExpr: {
      auto* e = static_cast<const UnaryExpr*>(n);
      // A UnaryExpr's operator is a single char and no space is added, so "- a" groups as "(-a)".
      return "(" + std::string(1, e->Operator) + grouping(e->Expr.get()) + ")";
    }
    case NodeKind::kUnion: {
      auto* e = static_cast<const Union*>(n);
      // The set operator's own text ("union", "union all", "minus", ...) serves as the prefix.
      return two(e->Type, e->Left.get(), e->Right.get());
    }
    case NodeKind::kJoinTableExpr: {
      auto* e = static_cast<const JoinTableExpr*>(n);
      std::string s = "(" + std::string(e->Join) + " " + grouping(e->LeftExpr.get()) + " " +
                      grouping(e->RightExpr.get());
      // The ON condition is added only when present, so a join without ON prints as "(join l r)".
      if (e->On) s += " on " + grouping(e->On.get());
      return s + ")";
    }
    case NodeKind::kValTuple: {
      // A ValTuple, such as a parenthesised expression or an IN list, is shown in brackets so that
      // explicit parentheses stay distinct from grouping. For example, "(a + b) * c" gives "(* [(+
      // a b)] c)".
      std::string s = "[";
      for (const ValExpr& v : static_cast<const ValTuple*>(n)->items) {
        // s.size() > 1 is true once an item follows "[", so spaces go only between items.
        s += (s.size() > 1 ? " " : "") + grouping(v.get());
      }
      return s + "]";
    }
    default:
      return plain(n);
  }
}

// Returns null both on a parse failure (after EXPECT_TRUE has recorded it) and when the statement
// is not a Select, because As checks the kind.
const Select* parseSelect(std::string_view sql) {
  // The vector owns each ParsedStatement until the program ends, so the returned raw node pointers
  // outlive this call. Growing the vector moves only the unique_ptr to each Arena, never the
  // nodes, so earlier pointers stay valid.
  static std::vector<ParsedStatement> keep;  // trees outlive the test body
  auto parsed = Parse(sql);
  EXPECT_TRUE(parsed.ok()) << sql << ": " << parsed.status().message();
  if (!parsed.ok()) return nullptr;
  keep.push_back(std::move(parsed).value());
  return keep.back().statement().As<Select>();
}

std::string firstSelectExpr(std::string_view sql) {
  const Select* s = parseSelect(sql);
  if (s == nullptr) return "";
  // Takes the inner expression of the first select item, which is how the precedence table below
  // reads one expression at a time.
  const auto* e = s->SelectExprs->items[0].As<NonStarExpr>();
  return grouping(e->Expr.get());
}

// The table fixes the canonical form. Keywords are lower-cased. Unquoted column names are
// lower-cased, while qualifiers, table names and table aliases keep their case. Double-quoted
// names are lower-cased, and so are column aliases. Comments before the statement or after its end
// are dropped. DDL collapses to a verb plus a table ("create index ... on t" becomes "alter table
// t"), and show, describe and explain print as "other".
TEST(Parse, CanonicalText) {
  struct Case {
    std::string_view sql;
    std::string_view text;
  };
  const Case cases[] = {
      {"SELECT * FROM users u WHERE id = 5 LIMIT 1", "select * from users u where id = 5 limit 1"},
      {"SELECT 1", "select 1"},
      {"select a from t limit 10 offset 20", "select a from t limit 10 offset 20"},
      {"select a from t limit 20, 10", "select a from t limit 20, 10"},
      {"select * from t where a = ? and b = $1 and c = :x and d in ::ids",
       "select * from t where a = ? and b = $1 and c = :x and d in ::ids"},
      {"select A.B from T", "select A.b from T"},
      {"select \"X\".y", "select x.y"},
      {"select a.\"Q\" from t", "select a.q from t"},
      {"select a AS Total from t AS T1", "select a as total from t as T1"},
      {"select a Total from t T1", "select a total from t T1"},
      {"select - -5, -a, +7, - - a, ~b, -0x1", "select 5, -a, 7, - -a, ~b, -0x1"},
      {"insert into t set a = 1, b = 2", "insert into t(a, b) values (1, 2)"},
      {"insert into t (a, b) values (1, 2)", "insert into t(a, b) values (1, 2)"},
      {"insert /* c */ into db.t select * from u on duplicate key update a = values(a)",
       "insert /* c */ into db.t select * from u on duplicate key update a = values(a)"},
      {"select /* x */ distinct a from t /* y */", "select /* x */ distinct a from t"},
      {"/* x */ select 1", "select 1"},
      {"select /* a */ /* b */ -- c\n 1", "select /* a */ /* b */ -- c\n 1"},
      {"select case when a = 1 then 1 end", "select case when a = 1 then 1 end"},
      {"select case a when b = 1 then 'x' else 'it''s' end from t",
       "select case a when b = 1 then 'x' else 'it\\'s' end from t"},
      {"show 'abc", "other"},
      {"describe t", "other"},
      {"explain select", "other"},
      {"create table t (a int)", "create table t"},
      // Every table of a schema is its own node, not one per schema.
      {"create table db1.t1 (a int)", "create table db1.t1"},
      {"create table if not exists db1.\"T2\" like db1.t1", "create table db1.t2"},
      {"create table db1.`t3`", "create table db1.t3"},
      {"create table if not exists \"T\" (a int)", "create table t"},
      {"create unique index i using btree on t (a)", "alter table t"},
      {"create view V as select 1", "create table v"},
      {"alter table t add column x int", "alter table t"},
      {"alter ignore table t rename to u", "rename table t u"},
      {"alter view v as select 2", "alter table v"},
      {"rename table a to b", "rename table a b"},
      {"drop table if exists t", "drop table t"},
      {"drop index i on t", "alter table t"},
      {"drop view if exists v cascade", "drop table v"},
      {"analyze table t", "alter table t"},
      {"select `order` from `select`", "select `order` from `select`"},
      {"select COUNT(*) from t", "select count(*) from t"},
      {"select count(distinct a), now(), if(a, 1, 2), f(a b)",
       "select count(distinct a), now(), if(a, 1, 2), f(a b)"},
      {"select t.* from t use index (a, b) join u force index (c) on t.x = u.y",
       "select t.* from t use index (a, b) join u force index (c) on t.x = u.y"},
      {"select * from t1 left outer join t2 using (id) natural join t3 straight_join t4",
       "select * from t1 left join t2 using (id) natural join t3 straight_join t4"},
      {"select * from (a join b) inner join (select 1) as s cross join c right join d on 1 = 1",
       "select * from (a join b) join (select 1) as s cross join c right join d on 1 = 1"},
      {"select a from t where x between 1 and 2 and y not between 3 and 4",
       "select a from t where x between 1 and 2 and y not between 3 and 4"},
      {"select a from t where a is null or b is not null or c not like 'x' or d <> 1 or e <=> f",
       "select a from t where a is null or b is not null or c not like 'x' or d != 1 or e <=> f"},
      {"select a from t where exists (select 1) and not keyrange(1, 'b')",
       "select a from t where exists (select 1) and not keyrange(1, 'b')"},
      {"select a, count(*) from t group by a, b having count(*) > 1 order by a desc, b limit 1 for "
       "update",
       "select a, count(*) from t group by a, b having count(*) > 1 order by a desc, b asc limit 1 "
       "for update"},
      {"select a from t lock in SHARE MODE", "select a from t lock in share mode"},
      {"update t set a = 1 where b = 2 order by c limit 3",
       "update t set a = 1 where b = 2 order by c asc limit 3"},
      {"delete from t where a in (1, 2)", "delete from t where a in (1, 2)"},
      {"set @@x = 1, names = 'utf8'", "set @@x = 1, names = 'utf8'"},
      {"select 1 union all select 2 except select 3",
       "select 1 union all select 2 except select 3"},
      {"select x from t where (a, b) in ((1, 2), (3, 4))",
       "select x from t where (a, b) in ((1, 2), (3, 4))"},
      {"select \"a\\tb\\0\"", "select 'a\\tb\\0'"},
      // Every set operator, join kind, alter verb and comparison reads back as itself.
      {"select 1 from t union select 2 from u minus select 3 intersect select 4 except select 5",
       "select 1 from t union select 2 from u minus select 3 intersect select 4 except select 5"},
      {"select * from a right outer join b on 1 = 1 right join c on 2 = 2 left join d using (x) "
       "cross join e inner join f",
       "select * from a right join b on 1 = 1 right join c on 2 = 2 left join d using (x) "
       "cross join e join f"},
      {"alter table t alter column a set default 1", "alter table t"},
      {"alter table t default charset x", "alter table t"},
      {"alter table t order by a", "alter table t"},
      {"alter table t drop column a", "alter table t"},
      {"alter table t rename u", "rename table t u"},
      {"create index i on t (a)", "alter table t"},
      {"select a from t ignore index (i) where a < 1 and b > 2 and c <= 3 and d >= 4 and e = null "
       "and f not in (1) and g like 'x' and h in (select 1) order by a asc",
       "select a from t ignore index (i) where a < 1 and b > 2 and c <= 3 and d >= 4 and e = null "
       "and f not in (1) and g like 'x' and h in (select 1) order by a asc"},
  };
  // Each failing case reports its input so that one bad row does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(parsePrint(c.sql), c.text) << "sql: " << c.sql;
}

// Expected texts are exactly what the tokenizer's Error builds, including the position and the
// "near" token. Some cases carry a message other than "syntax error", such as "expecting share" or
// "expecting mode".
TEST(Parse, ErrorTextsAndPositions) {
  struct Case {
    std::string_view sql;
    std::string_view error;
  };
  const Case cases[] = {
      {"select # from t", "syntax error at position 9 near '#'"},
      {"select 1;", "syntax error at position 10"},
      {"", "syntax error at position 2"},
      {"select", "syntax error at position 8"},
      {"drop table t cascade", "syntax error at position 21 near 'cascade'"},
      {"alter table t rename to u extra", "syntax error at position 32 near 'extra'"},
      {"select a from t lock in exclusive mode", "expecting share at position 39 near 'mode'"},
      {"select a from t lock in share row", "expecting mode at position 34 near 'row'"},
      {"select case when a then 1 end", "syntax error at position 24 near 'then'"},
      {"select order from t", "syntax error at position 13 near 'order'"},
      {"select 'abc", "syntax error at position 13 near 'abc'"},
      {"select /* abc", "syntax error at position 14 near '/* abc'"},
      {"select a = b = c", "syntax error at position 15"},
      {"select 08", "syntax error at position 10 near '08'"},
      {"select a from t where (a)", "syntax error at position 27"},
      {"grant all", "syntax error at position 6 near 'grant'"},
      {"select `a", "syntax error at position 10 near 'a'"},
  };
  // parsePrint prefixes "ERROR: ", so it is added to the expected text here too.
  for (const Case& c : cases)
    EXPECT_EQ(parsePrint(c.sql), std::string("ERROR: ") + std::string(c.error)) << c.sql;
}

// A statement that would print one of its values as text must not parse (the
// anonymiser then hides every quoted text and number): single-quoted strings
// in a name's place (MySQL reads them only as values) and executable comments,
// which are SQL, literals included, that a comment would carry out verbatim.
TEST(Parse, RefusesStatementsThatWouldPrintAValue) {
  const std::string_view cases[] = {
      "SELECT * FROM 'secret6'",
      "select 'secret'.y from t",
      "select a.'secret' from t",
      "select * from db.'secret'",
      "create table 'secret' (a int)",
      "create table db.'secret' (a int)",
      "SELECT /*!99999 'secret9' */ a FROM t",
      "insert /*!40000 'secret' */ into t values (1)",
  };
  for (std::string_view sql : cases) {
    // rfind(prefix, 0) == 0 is a starts-with test. On failure the output is printed, so whatever
    // text was produced is visible.
    EXPECT_EQ(parsePrint(sql).rfind("ERROR: ", 0), 0u) << sql << " gives " << parsePrint(sql);
  }
  // Double-quoted names and plain comments are still read.
  EXPECT_EQ(parsePrint("select /* tag */ a from \"T\""), "select /* tag */ a from t");
}

// Absent optional clauses show up as null node references or, for Distinct and Lock, as empty
// strings. An alias written without AS leaves UseAsFormat false.
TEST(Parse, SelectFieldsOfSimpleQuery) {
  const Select* s = parseSelect("SELECT * FROM users u WHERE id = 5 LIMIT 1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Comments, nullptr);
  EXPECT_EQ(s->Distinct, "");
  ASSERT_EQ(s->SelectExprs->items.size(), 1u);
  ASSERT_NE(s->SelectExprs->items[0].As<StarExpr>(), nullptr);
  EXPECT_TRUE(s->SelectExprs->items[0].As<StarExpr>()->TableName.empty());
  ASSERT_EQ(s->From->items.size(), 1u);
  const auto* from = s->From->items[0].As<AliasedTableExpr>();
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(from->Expr.As<TableName>()->Name.text, "users");
  EXPECT_EQ(from->As->As.text, "u");
  EXPECT_FALSE(from->As->UseAsFormat);
  EXPECT_EQ(from->Hints, nullptr);
  ASSERT_NE(s->Where, nullptr);
  EXPECT_EQ(s->Where->Type, "where");
  const auto* cmp = s->Where->Expr.As<ComparisonExpr>();
  ASSERT_NE(cmp, nullptr);
  EXPECT_EQ(cmp->Operator, "=");
  EXPECT_EQ(cmp->Left.As<ColName>()->Name.text, "id");
  EXPECT_EQ(cmp->Right.As<NumVal>()->text, "5");
  EXPECT_EQ(s->GroupBy, nullptr);
  EXPECT_EQ(s->Having, nullptr);
  EXPECT_EQ(s->OrderBy, nullptr);
  EXPECT_EQ(s->Limit->Rowcount.As<NumVal>()->text, "1");
  EXPECT_FALSE(s->Limit->Offset);
  EXPECT_EQ(s->Lock, "");

  const Select* one = parseSelect("SELECT 1");
  ASSERT_NE(one, nullptr);
  // A select with no FROM clause leaves From null rather than holding an empty list.
  EXPECT_EQ(one->From, nullptr);
  EXPECT_EQ(one->SelectExprs->items[0].As<NonStarExpr>()->Expr.As<NumVal>()->text, "1");
}

TEST(Parse, LimitAliasPlaceholderAndNameFields) {
  // Both LIMIT spellings fill Rowcount and Offset the same way, and only UseOffsetFormat records
  // which one was written. So "limit 20, 10" stores Offset 20 and Rowcount 10.
  const Select* off = parseSelect("select a from t limit 10 offset 20");
  const Select* comma = parseSelect("select a from t limit 20, 10");
  ASSERT_TRUE(off && comma);
  EXPECT_TRUE(off->Limit->UseOffsetFormat);
  EXPECT_EQ(off->Limit->Rowcount.As<NumVal>()->text, "10");
  EXPECT_EQ(off->Limit->Offset.As<NumVal>()->text, "20");
  EXPECT_FALSE(comma->Limit->UseOffsetFormat);
  EXPECT_EQ(comma->Limit->Rowcount.As<NumVal>()->text, "10");
  EXPECT_EQ(comma->Limit->Offset.As<NumVal>()->text, "20");

  const Select* args =
      parseSelect("select * from t where a = ? and b = $1 and c = :x and d in ::ids");
  ASSERT_NE(args, nullptr);
  // AND chains nest to the left, ((p and q) and r) and s. The Right of the top AndExpr is
  // therefore the last condition, "d in ::ids".
  EXPECT_EQ(grouping(args->Where->Expr.get()),
            "(and (and (and (= a ?) (= b $1)) (= c :x)) (in d ::ids))");
  const auto* last = args->Where->Expr.As<AndExpr>()->Right.As<ComparisonExpr>();
  // "::ids" is read as a list placeholder (ListArg), not as a single value argument.
  EXPECT_NE(last->Right.As<ListArg>(), nullptr);

  const Select* names = parseSelect("select A.B, \"X\".y from T");
  ASSERT_NE(names, nullptr);
  const auto* ab = names->SelectExprs->items[0].As<NonStarExpr>()->Expr.As<ColName>();
  // The qualifier keeps its case ("A") while the column name is lowered ("b"). The double-quoted
  // qualifier "X" is lowered to "x", and the unquoted table name T keeps its case.
  EXPECT_EQ(ab->Qualifier.text, "A");
  EXPECT_EQ(ab->Name.text, "b");
  EXPECT_EQ(names->SelectExprs->items[1].As<NonStarExpr>()->Expr.As<ColName>()->Qualifier.text,
            "x");
  EXPECT_EQ(names->From->items[0].As<AliasedTableExpr>()->Expr.As<TableName>()->Name.text, "T");

  const Select* alias = parseSelect("select a AS Total from t AS T1");
  ASSERT_NE(alias, nullptr);
  const AsExpr* col = alias->SelectExprs->items[0].As<NonStarExpr>()->As;
  // A column alias is lowered ("Total" becomes "total") but a table alias keeps its case ("T1").
  // Writing AS sets UseAsFormat in both.
  EXPECT_EQ(col->As.text, "total");
  EXPECT_TRUE(col->UseAsFormat);
  const AsExpr* tab = alias->From->items[0].As<AliasedTableExpr>()->As;
  EXPECT_EQ(tab->As.text, "T1");
  EXPECT_TRUE(tab->UseAsFormat);

  const Select* fn = parseSelect("select COUNT(*), count(distinct a) from t");
  ASSERT_NE(fn, nullptr);
  const auto* count = fn->SelectExprs->items[0].As<NonStarExpr>()->Expr.As<FuncExpr>();
  // The function name is lower-cased, and count(*) holds its star as a StarExpr item of Exprs.
  EXPECT_EQ(count->Name, "count");
  EXPECT_FALSE(count->Distinct);
  EXPECT_NE(count->Exprs->items[0].As<StarExpr>(), nullptr);
  EXPECT_TRUE(fn->SelectExprs->items[1].As<NonStarExpr>()->Expr.As<FuncExpr>()->Distinct);

  // The literal is split so that the letters after the hex escape are not read as more hex digits.
  // The quoted names hold non-ASCII bytes, so they take the Unicode lowering path rather than the
  // ASCII one.
  const Select* unicode = parseSelect(
      "select * from \"\xc3\x84"
      "Bc\".\"X\xff\"");
  ASSERT_NE(unicode, nullptr);
  const auto* tn = unicode->From->items[0].As<AliasedTableExpr>()->Expr.As<TableName>();
  EXPECT_EQ(tn->Qualifier.text,
            "\xc3\xa4"
            "bc");
  EXPECT_EQ(tn->Name.text, "x\xef\xbf\xbd");  // an invalid byte becomes U+FFFD
}

TEST(Parse, InsertSetMatchesColumnsAndValues) {
  // INSERT ... SET is stored as a column list plus one Values row, so both spellings print the
  // same columns and rows.
  auto set = Parse("insert into t set a = 1, b = 'x'");
  auto values = Parse("insert into t (a, b) values (1, 'x')");
  ASSERT_TRUE(set.ok() && values.ok());
  const auto* s = set->statement().As<Insert>();
  const auto* v = values->statement().As<Insert>();
  ASSERT_TRUE(s && v);
  EXPECT_EQ(plain(s->Columns), plain(v->Columns));
  EXPECT_EQ(plain(s->Rows.get()), plain(v->Rows.get()));
  EXPECT_NE(s->Rows.As<Values>(), nullptr);
}

TEST(Parse, PrecedenceGroupings) {
  struct Case {
    std::string_view expr;
    std::string_view grouping;
  };
  // Each row pins one precedence rule. For example, ^ binds tighter than +, which binds tighter
  // than &, which binds tighter than |, and unary minus binds tighter than *.
  const Case cases[] = {
      {"a | b & c ^ d + e", "(| a (& b (+ (^ c d) e)))"},
      {"a | b & c", "(| a (& b c))"},
      {"a + b << c", "(+ a (<< b c))"},
      {"a ^ b * c", "(* (^ a b) c)"},
      {"- a * b", "(* (-a) b)"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b % c * d", "(* (% (/ a b) c) d)"},
      {"a >> b << c", "(<< (>> a b) c)"},
      {"~a ^ b", "(^ (~a) b)"},
      {"(a + b) * c", "(* [(+ a b)] c)"},
      {"x = 1 and y = 2 or z = 3", "(or (and (= x 1) (= y 2)) (= z 3))"},
      {"x = 1 or y = 2 and z = 3", "(or (= x 1) (and (= y 2) (= z 3)))"},
      {"not x = 1 and y = 2", "(and (not (= x 1)) (= y 2))"},
      {"not not x = 1", "(not (not (= x 1)))"},
      {"x between 1 and 2 and y = 3", "(and x between 1 and 2 (= y 3))"},
      {"a + 1 like b", "(like (+ a 1) b)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstSelectExpr("select " + std::string(c.expr)), c.grouping) << c.expr;
  }

  auto u = Parse("select 1 union select 2 minus select 3");
  ASSERT_TRUE(u.ok());
  // Set operators chain to the left, so minus applies to the result of "select 1 union select 2".
  EXPECT_EQ(grouping(u->statement().get()), "(minus (union select 1 select 2) select 3)");

  const Select* j = parseSelect("select * from a join b join c on x = 1");
  ASSERT_NE(j, nullptr);
  // Joins chain to the left, and a trailing ON attaches to the latest join, (a join b) join c.
  EXPECT_EQ(grouping(j->From->items[0].get()), "(join (join a b) c on (= x 1))");
  const Select* j2 = parseSelect("select * from a join b on x = 1 or y = 2 join c");
  ASSERT_NE(j2, nullptr);
  // An ON condition containing OR stays inside the join it follows. The next join then wraps that
  // whole join.
  EXPECT_EQ(grouping(j2->From->items[0].get()), "(join (join a b on (or (= x 1) (= y 2))) c)");
}

TEST(Parse, NestingLimitCountsEveryParenthesis) {
  auto nested = [](int levels, std::string_view open, std::string_view inner) {
    std::string s = "select ";
    for (int i = 0; i < levels; ++i) s += open;
    s += inner;
    for (int i = 0; i < levels; ++i) s += ")";
    return s;
  };
  EXPECT_TRUE(Parse(nested(199, "(", "1")).ok());
  // 199 levels parse and the 200th open parenthesis fails, in line with kMaxNesting.
  EXPECT_EQ(parsePrint(nested(200, "(", "1")), "ERROR: max nesting level reached at position 208");
  // Sub-queries, function calls and grouped conditions count alike.
  EXPECT_TRUE(Parse(nested(199, "(select ", "1")).ok());
  EXPECT_FALSE(Parse(nested(200, "(select ", "1")).ok());
  EXPECT_TRUE(Parse(nested(199, "f(", "1")).ok());
  // substr(0, 33) covers "ERROR: " (7 characters), the 25-character message and one space, so the
  // message is checked but the position is not.
  EXPECT_EQ(parsePrint(nested(200, "f(", "1")).substr(0, 33), "ERROR: max nesting level reached ");
  // A closed parenthesis leaves the nesting level.
  std::string flat = "select ";
  // 300 sibling "(1)" groups never nest deeper than one level, because each ")" leaves the level
  // it opened. The total count of parentheses does not matter.
  for (int i = 0; i < 300; ++i) flat += (i ? ", (1)" : "(1)");
  EXPECT_TRUE(Parse(flat).ok());
}

// The canonical form must be a fixed point. Printing, reparsing and printing again must give the
// same text, including escapes such as 'it''s' turning into 'it\'s'.
TEST(Parse, RoundTripIsStable) {
  // Printing a parsed statement gives text that parses to the same print.
  const std::string_view statements[] = {
      "SELECT a, b FROM t WHERE x IN (1, 2, 3) LIMIT 10",
      "select /* c */ distinct a.b as x, -(c + 1) * 2, 'it''s' from t as u use index (i) "
      "left join v on u.a = v.b where not (a = 1 or b like 'x') group by a having count(*) > 1 "
      "order by a desc limit 5 offset 10 lock in share mode",
      "insert into t set a = 1, b = values(b) on duplicate key update c = c + 1",
      "update t set a = case when b = 1 then 2 else 3 end where c in (select d from e)",
      "delete from t where a between -1 and ~2 order by b limit 1",
      "select 1 union select 2 union all select 3",
      "select `select`, `Order` from `from` where `key` = 1",
      "select \"\\0\\b\\n\\r\\t\\Z\\\\\\'\"",
  };
  for (std::string_view sql : statements) {
    std::string once = parsePrint(sql);
    ASSERT_EQ(once.rfind("ERROR", 0), std::string::npos) << sql << " -> " << once;
    // The comparison is against the first print, not the input, because printing already
    // normalises case, join words and the implied "asc".
    EXPECT_EQ(parsePrint(once), once) << sql;
  }
}

}  // namespace
}  // namespace korvane::sqlparser
