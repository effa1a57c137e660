// Copyright korvane authors.
#include "client/graph/sqlparser/anonymous.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/graph/sqlparser/parse.h"
#include "client/graph/sqlparser/tracked_buffer.h"

namespace korvane::sqlparser {
namespace {

// A parse failure comes back as "ERROR: " plus the message, so a case that fails to parse shows up
// in the text comparison instead of stopping the test.
std::string anonymous(std::string_view sql, std::string_view single = "?",
                      std::string_view multi = "...") {
  auto parsed = Parse(sql);
  if (!parsed.ok()) return "ERROR: " + parsed.status().message();
  return AnonymousString(parsed->statement(), single, multi);
}

// Each case pins the whole output text, so any change to spacing, keyword case or collapsing shows
// up as a failure.
TEST(AnonymousString, ReplacesLiteralsAndCollapsesLists) {
  struct Case {
    std::string_view sql;
    std::string_view text;
  };
  const Case cases[] = {
      {"SELECT * FROM users WHERE id = 42", "select * from users where id = ?"},
      {"SELECT a, b FROM t WHERE x IN (1, 2, 3) LIMIT 10",
       "select ... from t where x in (...) limit ?"},
      {"SELECT a FROM t WHERE x IN (5)", "select ? from t where x in (?)"},
      {"SELECT * FROM t WHERE x IN (1, 2, :a)", "select * from t where x in (..., :a)"},
      {"SELECT * FROM t WHERE x IN (1, :a, 2)", "select * from t where x in (?, :a, ?)"},
      {"SELECT * FROM t WHERE x IN (:a, 1, 2)", "select * from t where x in (:a, ...)"},
      {"SELECT count(*), max(a) FROM t", "select count(*), max(?) from t"},
      {"SELECT a FROM t ORDER BY b DESC LIMIT 5, 10", "select ? from t order by b desc limit ?, ?"},
      {"SELECT * FROM t WHERE name LIKE '%x%' AND a IS NULL",
       "select * from t where name like ? and a is null"},
      {"INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')", "insert into t(...) values (...), (...)"},
      {"UPDATE t SET a = 1, b = 'x' WHERE id = :id", "update t set a = ?, b = ? where id = :id"},
      {"DELETE FROM t WHERE a BETWEEN 1 AND 5", "delete from t where a between ? and ?"},
      {"SELECT * FROM t1 JOIN t2 USING (id)", "select * from t1 join t2 using (?)"},
      {"SELECT * FROM t WHERE a = ?", "select * from t where a = ?"},
      {"SELECT a AS x, (SELECT 1) AS y FROM t", "select ?, (select ?) as y from t"},
      {"SELECT * FROM t WHERE x = (a + 1) * 2", "select * from t where x = (?) * ?"},
      {"SHOW TABLES", "other"},
      {"SELECT now()", "select now()"},
      // Lists made only of kept items print as their plain form.
      {"SELECT f(a), :b, (select 1), t.*, $1 FROM t WHERE x IN (?, :l)",
       "select f(?), :b, (select ?), t.*, $1 from t where x in (?, :l)"},
      // Group by, order by, rows and assignments print item by item.
      {"select a from t group by a, 1 having sum(a) > 10 order by 2, b",
       "select ? from t group by a, ? having sum(?) > ? order by ? asc, b asc"},
      {"insert into t set a = 1, b = now(), c = :c on duplicate key update d = 'x'",
       "insert into t(...) values (?, now(), :c) on duplicate key update d = ?"},
      {"set @a = 1, @b = 'x'", "set @a = ?, @b = ?"},
      // Comments after the first keyword, names and placeholders stay.
      {"select /* app:7 */ `key`.col from `key` where a in ::ids and b = $2",
       "select /* app:? */ ? from `key` where a in ::ids and b = $2"},
      {"select a from t where -5 < - b and c = -'s' and d = case when e = 1 then 'x' else 2 end",
       "select ? from t where ? < -b and c = -? and d = case when e = ? then ? else ? end"},
      {"select * from t where a = 1 union select * from u where b in (1, 2) limit 3",
       "select * from t where a = ? union select * from u where b in (...) limit ?"},
      {"select f(distinct a, b, 'c', g(1)) from t", "select f(distinct ..., g(?)) from t"},
      {"delete from t where exists (select 1 from u where u.a = t.a) and keyrange(1, 2)",
       "delete from t where exists (select ? from u where u.a = t.a) and keyrange(?, ?)"},
      {"alter table t add index (a)", "alter table t"},
  };
  // The SQL is streamed with each failing comparison so that the broken case can be found among
  // the rest.
  for (const Case& c : cases) EXPECT_EQ(anonymous(c.sql), c.text) << "sql: " << c.sql;
}

// Comments after the first keyword are printed, so what they quote goes as any
// literal does; their words, names and marks stay.
TEST(AnonymousString, CommentsKeepTheirWordsButNotTheirLiterals) {
  struct Case {
    std::string_view sql;
    std::string_view text;
  };
  // The marks and words of each comment stay. Quoted strings, numbers, and hex or exponent forms
  // inside it become singleReplacement, while a minus sign before a number stays, as in "-7"
  // becoming "-?".
  const Case cases[] = {
      {"SELECT /* pw='hunter2' */ a FROM t", "select /* pw=? */ ? from t"},
      {"UPDATE /* tok 12345 */ t SET a = 1", "update /* tok ? */ t set a = ?"},
      {"SELECT /* app:checkout user42 @v2 `it's` */ 1",
       "select /* app:checkout user42 @v2 `it's` */ ?"},
      {"SELECT /* \"x\" 'it\\'s' 'a''b' 0x1F 1.5e3 .5 08 -7 */ 1",
       "select /* ? ? ? ? ? ? ? -? */ ?"},
      {"DELETE -- id 42 'x'\nFROM t", "delete -- id ? ?\n from t"},
      {"INSERT // n=3\nINTO t VALUES (1)", "insert // n=?\n into t values (?)"},
      {"SET /* a */ /* 'b' */ x = 1", "set /* a */ /* ? */ x = ?"},
      // An unclosed quote is an apostrophe, and quotes pair with nothing past the comment.
      {"SELECT /* it's 2 */ 'x'", "select /* it's ? */ ?"},
  };
  // Only the SQL is streamed here, which is enough to find the failing case.
  for (const Case& c : cases) EXPECT_EQ(anonymous(c.sql), c.text) << c.sql;
}

TEST(AnonymousString, UsesTheGivenReplacements) {
  // With "#" and "*", the three plain select items "a, b, 1" form one run and print as "*", while
  // the lone 1 in IN and the string 'z' each print as "#".
  EXPECT_EQ(anonymous("select a, b, 1 from t where x in (1) and y = 'z'", "#", "*"),
            "select * from t where x in (#) and y = #");
  // Empty replacements leave the spaces around them, so "select a from t" becomes "select  from t"
  // with two spaces.
  EXPECT_EQ(anonymous("select a from t", "", ""), "select  from t");
}

TEST(AnonymousString, DiffersOnlyWhereShapesDiffer) {
  // Statements that differ only in their values print alike.
  EXPECT_EQ(anonymous("select * from t where id in (1, 2, 3) and name = 'bob'"),
            anonymous("SELECT * FROM t WHERE id IN (4, 5) AND name = \"alice\""));
  // One value prints as "?" and two print as "...", so lists of one and of more differ, though
  // lists of two and of three do not.
  EXPECT_NE(anonymous("select * from t where id in (1)"),
            anonymous("select * from t where id in (1, 2)"));
}

TEST(AnonymousString, ThreadsShareNothing) {
  // The same statements parsed and printed on several threads at once give
  // the same texts as on one thread.
  std::vector<std::string> statements;
  // The two hundred statements vary in column name, IN value and placeholder, and each includes
  // the backquoted name `order`.
  for (int i = 0; i < 200; ++i) {
    statements.push_back("select a" + std::to_string(i) + ", `order` from t where x in (" +
                         std::to_string(i) + ", 2) and y like 'p%' or z = :v" +
                         std::to_string(i % 7));
  }
  std::vector<std::string> expected;
  // The expected texts are made on one thread before any other thread starts, so they serve as the
  // reference.
  for (const std::string& s : statements) expected.push_back(anonymous(s));
  std::vector<std::thread> threads;
  // Each thread has its own counter, so no two threads write the same element and the counts need
  // no lock.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is copied into each thread. Everything else is shared by reference and only read.
    threads.emplace_back([&, t] {
      // Five rounds over all the statements give a thousand prints per thread.
      for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < statements.size(); ++i)
          mismatches[t] += anonymous(statements[i]) != expected[i];
      }
    });
  }
  // All threads are joined before the counters are read, so their writes are visible.
  for (std::thread& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// A null statement must give the empty text and must not fail.
TEST(AnonymousString, NullStatementIsEmpty) { EXPECT_EQ(AnonymousString(nullptr, "?", "..."), ""); }

}  // namespace
}  // namespace korvane::sqlparser
