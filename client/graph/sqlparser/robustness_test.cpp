// Copyright korvane authors.
//
// Hostile statements: very long chains, deep nesting, random and mutated text.
// None may crash, overflow the stack, take more than linear time or print
// something that reads back differently.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "client/graph/sqlparser/anonymous.h"
#include "client/graph/sqlparser/ast.h"
#include "client/graph/sqlparser/parse.h"
#include "client/graph/sqlparser/token.h"
#include "client/graph/sqlparser/tracked_buffer.h"
#include "testing/growth.h"

namespace korvane::sqlparser {
namespace {

// A thread stack well below the usual 8 MB: parsing and printing the deepest
// accepted tree must fit (unoptimised sanitizer builds use the most per level).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSmallStack = 3u << 20;
#else
// Outside sanitizer builds the thread gets 1 << 20 bytes, one megabyte; sanitizer builds get three
// times that.
constexpr size_t kSmallStack = 1u << 20;
#endif

// Runs fn on a new thread whose stack is only kSmallStack and waits for it, so any recursion that
// grows with the input overflows that stack and kills the test instead of passing on the main
// thread's larger one.
void runOnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create needs; arg
  // carries the address of fn.
  auto call = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The cast only satisfies the void* parameter; the thread reads fn through a const pointer.
  // Joining before returning keeps the caller's fn alive for the whole call.
  ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Prints the tree as ordinary text with literals kept, for comparison with the input and with a
// reparse.
std::string plain(Statement s) {
  TrackedBuffer buf;
  buf.PrintNode(s.get());
  return buf.String();
}

// Reserving s.size() * n up front keeps the 100000-fold repeats below from reallocating as they
// grow.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Builds "<head><item(0)><sep><item(1)>...<tail>".
std::string joined(std::string_view head, size_t n, std::string_view sep,
                   const std::function<std::string(size_t)>& item, std::string_view tail = "") {
  // With n of 0 the result is just head followed by tail; sep only goes between items.
  std::string out(head);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += item(i);
  }
  out += tail;
  return out;
}

TEST(Robustness, LongChainsParsePrintAndFreeWithoutDeepRecursion) {
  struct Case {
    std::string name;
    std::string sql;
    std::string anonymous;
  };
  // The or chain is the longest input here, four times the other chains.
  const size_t n = 200000;  // terms of the or chain
  const size_t m = 50000;   // items of the other chains and lists
  const std::vector<Case> cases = {
      {"or chain",
       joined("select * from t where ", n, " or ",
              [](size_t i) { return "a = " + std::to_string(i); }),
       "select * from t where a = ?" + repeat(" or a = ?", n - 1)},
      {"and/or chain",
       joined("select * from t where ", m, "",
              [](size_t i) {
                // Term 0 has no operator, odd terms get " and " and even ones " or ". For m =
                // 50000 that is b > ? then 24999 pairs " and b > ? or b > ?" for terms 1 to 49998,
                // and term 49999 is odd, hence the final " and b > ?".
                return std::string(i == 0 ? "" : (i % 2 ? " and " : " or ")) + "b > 'x'";
              }),
       "select * from t where b > ?" + repeat(" and b > ? or b > ?", (m - 1) / 2) + " and b > ?"},
      {"operator chain",
       joined("select * from t where a = ", m, "",
              [](size_t i) {
                // Operators cycle by i % 3: 1 gives " * ", 2 gives " + ", 0 gives " - ". The
                // expected anonymous text is empty, so only parsing, depth and printed length are
                // checked.
                return std::string(i == 0 ? ""
                                          : (i % 3 == 0 ? " - " : (i % 3 == 1 ? " * " : " + "))) +
                       "c";
              }),
       ""},
      {"in list",
       joined(
           "select * from t where a in (", m, ", ", [](size_t i) { return std::to_string(i); },
           ")"),
       "select * from t where a in (...)"},
      {"insert rows",
       joined("insert into t (a, b) values ", m, ", ",
              [](size_t) { return std::string("(1, 'x')"); }),
       "insert into t(...) values (...)" + repeat(", (...)", m - 1)},
      {"union chain",
       joined("", 20000, " union ", [](size_t) { return std::string("select a from t"); }),
       "select ? from t" + repeat(" union select ? from t", 19999)},
      {"join chain",
       joined("select * from t0", 20000, "",
              [](size_t i) {
                // Table i + 1 joins on a = i, so t1 through t20000 follow t0 and every join has
                // its own condition.
                return " join t" + std::to_string(i + 1) + " on a = " + std::to_string(i);
              }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runOnSmallStack([&] {
      auto parsed = Parse(c.sql);
      ASSERT_TRUE(parsed.ok()) << parsed.status().message();
      // Even the 200000-term chain must come out less than 20 levels deep, so none of these chains
      // may become one tree level per term.
      EXPECT_LT(parsed->statement()->depth(), 20u);
      // "?" stands for each literal and "..." for a collapsed list, as the expected strings show:
      // the in list becomes "(...)".
      const std::string anonymous = AnonymousString(parsed->statement(), "?", "...");
      if (!c.anonymous.empty()) {
        // EXPECT_TRUE on the comparison keeps a failure from dumping megabytes of text; only the
        // first 200 characters are shown.
        EXPECT_TRUE(anonymous == c.anonymous) << anonymous.substr(0, 200);
      }
      // The printed text must be exactly as long as the input, except in insert rows, where the
      // input's "t (a, b)" is printed without the space, as the anonymous "t(...)" shows, making
      // it one character shorter.
      EXPECT_EQ(plain(parsed->statement()).size(),
                c.sql.size() - (c.name == "insert rows" ? 1 : 0));
    });
  }
}

TEST(Robustness, DeepNestingFailsCleanly) {
  struct Case {
    std::string name;
    std::string sql;
    std::string error;  // prefix of the message
  };
  const std::vector<Case> cases = {
      {"parentheses", "select " + repeat("(", 10000) + "1" + repeat(")", 10000),
       "max nesting level reached at position 208"},
      {"sub-queries", "select " + repeat("(select ", 10000) + "1" + repeat(")", 10000),
       "max nesting level reached at position"},
      {"conditions", "select * from t where " + repeat("(", 10000) + "a = 1" + repeat(")", 10000),
       "max nesting level reached at position"},
      {"not chain", "select * from t where " + repeat("not ", 100000) + "a = 1",
       "max nesting level reached at position"},
      {"minus chain", "select * from t where a = " + repeat("- ", 100000) + "b",
       "max nesting level reached at position"},
      {"tilde chain", "select * from t where a = " + repeat("~", 100000) + "b",
       "max nesting level reached at position"},
      {"case chain",
       "select * from t where a = " + repeat("case ", 10000) + "b" +
           repeat(" when c = 1 then 2 end", 10000),
       "max nesting level reached at position"},
      {"case conditions",
       "select * from t where a = " + repeat("case when ", 10000) + "b = 1" +
           repeat(" then 1 end = 1", 10000),
       "max nesting level reached at position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on the small stack, so the refusal must also happen before recursion exhausts
    // it.
    runOnSmallStack([&] {
      auto parsed = Parse(c.sql);
      ASSERT_FALSE(parsed.ok());
      // Comparing the first c.error.size() characters makes error a prefix, so whatever follows
      // "position" in the other cases is not checked.
      EXPECT_EQ(parsed.status().message().substr(0, c.error.size()), c.error);
    });
  }
}

TEST(Robustness, DeepestAcceptedTreesPrintOnASmallStack) {
  // Ten levels below the limit leaves room for the levels the statement itself adds around the
  // chain; depth() must still exceed n.
  const size_t n = kMaxTreeDepth - 10;
  const std::vector<std::string> accepted = {
      "select * from t where a = " + repeat("- ", n) + "b",
      "select * from t where " + repeat("not ", n) + "a = 1",
      "select * from t where a = " + repeat("case ", n) + "b" + repeat(" when c = 1 then 2 end", n),
      "update t set a = " + repeat("~", n) + "b",
  };
  for (const std::string& sql : accepted) {
    SCOPED_TRACE(sql.substr(0, 40));
    runOnSmallStack([&] {
      auto parsed = Parse(sql);
      ASSERT_TRUE(parsed.ok()) << parsed.status().message();
      EXPECT_GT(parsed->statement()->depth(), n);
      EXPECT_FALSE(AnonymousString(parsed->statement(), "?", "...").empty());
      EXPECT_FALSE(plain(parsed->statement()).empty());
    });
  }
  // A little deeper is refused.
  EXPECT_FALSE(Parse("select * from t where a = " + repeat("- ", kMaxTreeDepth) + "b").ok());
}

// The chain is built by hand, so no parser depth limit applies: a million left-nested OrExpr
// nodes, each holding the previous chain on its left.
TEST(Robustness, HandBuiltMillionTermChainPrintsIteratively) {
  Arena arena;
  BoolExpr chain = arena.New<ComparisonExpr>();
  for (int i = 0; i < 1000000; ++i) {
    auto* o = arena.New<OrExpr>();
    o->Left = chain;
    o->Right = arena.New<NullCheck>();
    chain = o;
  }
  // Printing a million levels on a one-megabyte stack only fits if PrintNode walks the chain
  // without one call frame per level.
  runOnSmallStack([&] {
    TrackedBuffer buf;
    buf.PrintNode(chain.get());
    // "  " for the first (empty) comparison, then " or " and " " per term.
    EXPECT_EQ(buf.Len(), 2u + 1000000u * 5u);
  });
}

TEST(Robustness, WorkGrowsLinearlyWithLength) {
  // Timing ratios are only checked where testing::growth::kChecks is set.
  if (!testing::growth::kChecks) GTEST_SKIP() << "growth ratios mean little under sanitizers";
  // Each term is "(a in (1, 2, 3) and b like 'pN%')" joined by " or ", so text and work both grow
  // with the term count.
  auto statement = [](size_t terms) {
    return joined("select a, 'x' from t where ", terms, " or ", [](size_t i) {
      return "(a in (1, 2, 3) and b like 'p" + std::to_string(i) + "%')";
    });
  };
  // testing::growth::Of gets a factory that builds the workload for a term count, with 2000 as the
  // base count, and the ratio it returns must stay under kLinearAtSixteen.
  const double ratio = testing::growth::Of(
      [&](size_t terms) {
        // The statement text is built when the factory runs and captured by value, so only parsing
        // and anonymising run inside the returned function.
        return std::function<void()>([sql = statement(terms)] {
          auto parsed = Parse(sql);
          ASSERT_TRUE(parsed.ok());
          AnonymousString(parsed->statement(), "?", "...");
        });
      },
      2000);
  EXPECT_LT(ratio, testing::growth::kLinearAtSixteen);
}

// Seeds cover select, insert, update, delete, set operations, set, table and index changes and
// show, with comments, escapes, bind variables and unusual literals for the mutations to break
// apart.
const char* const kSeeds[] = {
    "SELECT * FROM users u WHERE id = 5 LIMIT 1",
    ("select /* c */ distinct a.b as x, -(c + 1) * 2, 'it''s' from t as u use index (i) left join "
     "v "
     "on u.a = v.b where not (a = 1 or b like 'x') group by a having count(*) > 1 order by a desc "
     "limit 5 offset 10 lock in share mode"),
    "insert into t set a = 1, b = values(b) on duplicate key update c = c + 1",
    "insert into t (a, b) values (1, 'x'), (:a, ?)",
    ("update t set a = case when b = 1 then 2 else 3 end where c in (select d from e) order by f "
     "limit 1"),
    "delete from t where a between -1 and ~2 and b is not null and c not in ::ids",
    "select 1 union select 2 union all select 3 minus select 4",
    "select * from (a join b) cross join (select 1) s where exists (select 1) and keyrange(1, 2)",
    "set @@x = 1, names = \"utf\\n8\"",
    "create table if not exists t (a int)",
    "alter table t rename to u",
    "drop index i on t",
    "select f(distinct a, 0x1F, 1.5e-3, $1, `order`) from t where x <=> y and z <> 1 and w >= 2",
    "show tables",
};

// Whole tokens for random sequences and insertions, including a lone quote, backquote and
// backslash that open unterminated tokens; the "--" comment brings its own newline.
const char* const kVocabulary[] = {
    "select",    "insert",
    "update",    "delete",
    "from",      "where",
    "group",     "having",
    "order",     "by",
    "limit",     "offset",
    "for",       "all",
    "distinct",  "as",
    "exists",    "in",
    "is",        "like",
    "between",   "null",
    "asc",       "desc",
    "values",    "into",
    "duplicate", "key",
    "default",   "set",
    "lock",      "keyrange",
    "union",     "minus",
    "except",    "intersect",
    "join",      "straight_join",
    "left",      "right",
    "inner",     "outer",
    "cross",     "natural",
    "use",       "force",
    "on",        "or",
    "and",       "not",
    "case",      "when",
    "then",      "else",
    "end",       "create",
    "alter",     "drop",
    "rename",    "analyze",
    "table",     "index",
    "view",      "to",
    "ignore",    "if",
    "unique",    "using",
    "show",      "describe",
    "explain",   "a",
    "t",         "f",
    "`x`",       "1",
    "0x2",       "'s'",
    "\"q\"",     "?",
    ":v",        "::l",
    "$1",        "(",
    ")",         ",",
    ".",         "*",
    "+",         "-",
    "/",         "%",
    "&",         "|",
    "^",         "~",
    "<<",        ">>",
    "=",         "<",
    ">",         "<=",
    ">=",        "!=",
    "<>",        "<=>",
    ";",         "/* c */",
    "-- d\n",    "#",
    "'",         "`",
    "\\",
};

// parsed counts inputs that parsed; total counts every input passed to exercise.
struct FuzzStats {
  int parsed = 0;
  int total = 0;
};

void exercise(std::string_view sql, FuzzStats* stats) {
  ++stats->total;
  Tokenizer tok(sql);
  // Every Scan must advance: more than 2 * size + 2 tokens before the end means the tokenizer
  // loops without consuming input. A failed ASSERT returns from exercise only.
  size_t scans = 0;
  while (tok.Scan().kind != 0) ASSERT_LT(++scans, 2 * sql.size() + 2) << sql;

  auto parsed = Parse(sql);
  if (!parsed.ok()) {
    // Every parse error must name its position, as Tokenizer::Error formats it.
    EXPECT_NE(parsed.status().message().find(" at position "), std::string::npos) << sql;
    return;
  }
  ++stats->parsed;
  const std::string text = plain(parsed->statement());
  const std::string anonymous = AnonymousString(parsed->statement(), "?", "...");
  // Printed text that reads back prints the same, plainly and anonymously.
  auto again = Parse(text);
  // Mutated text may print as something that no longer parses; only text that does reparse must
  // print as a fixed point, both plainly and anonymously.
  if (again.ok()) {
    EXPECT_EQ(plain(again->statement()), text) << "from: " << sql;
    EXPECT_EQ(AnonymousString(again->statement(), "?", "..."), anonymous) << "from: " << sql;
  }
}

TEST(Robustness, MutatedStatementsNeverCrash) {
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string_view bytes = "()'\"`,.;:?$-/*\\ \n\t0a9Z_@#!<>=";
  FuzzStats stats;
  for (int round = 0; round < 20000; ++round) {
    std::string s = kSeeds[pick(std::size(kSeeds))];
    const int edits = 1 + static_cast<int>(pick(4));
    // One to four edits per round, stopping once the string is empty, since pick(s.size()) would
    // then take a remainder by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = pick(s.size());
      switch (pick(5)) {
        case 0:
          // One replacement in four is an arbitrary byte, which may be NUL or above 127; the rest
          // come from bytes.
          s[at] = pick(4) == 0 ? static_cast<char>(rng()) : bytes[pick(bytes.size())];
          break;
        case 1:
          // Removes one to eight characters; erase shortens the count at the end of the string.
          s.erase(at, 1 + pick(8));
          break;
        case 2:
          // Duplicates up to 16 characters starting at at in place, which repeats tokens and
          // quotes.
          s.insert(at, s.substr(at, 1 + pick(16)));
          break;
        case 3:
          // Pads the inserted word with spaces so it stays a separate token.
          s.insert(at, std::string(" ") + kVocabulary[pick(std::size(kVocabulary))] + " ");
          break;
        default:
          // Truncates the statement at at, which can leave strings, comments and parentheses open.
          s.resize(at);
          break;
      }
    }
    exercise(s, &stats);
    // A fatal failure inside exercise only returned from it, so the test must stop here too.
    if (HasFatalFailure()) return;
  }
  // Records how many mutated inputs parsed in the test's output.
  RecordProperty("parsed", stats.parsed);
  // The mutations must also reach accepted statements, not only errors.
  EXPECT_GT(stats.parsed, stats.total / 20) << stats.parsed << " of " << stats.total;
}

TEST(Robustness, RandomTokenSequencesNeverCrash) {
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  FuzzStats stats;
  for (int round = 0; round < 10000; ++round) {
    // Half of the sequences start with "select " so some of them get past the first token into the
    // statement grammar.
    std::string s = pick(2) == 0 ? "select " : "";
    const size_t n = 1 + pick(30);
    for (size_t i = 0; i < n; ++i) {
      s += kVocabulary[pick(std::size(kVocabulary))];
      s += ' ';
    }
    exercise(s, &stats);
    if (HasFatalFailure()) return;
  }
  std::string raw;
  for (int round = 0; round < 2000; ++round) {
    // Raw inputs of 0 to 63 arbitrary bytes, including NUL and bytes above 127.
    raw.resize(pick(64));
    for (char& c : raw) c = static_cast<char>(rng());
    exercise(raw, &stats);
    if (HasFatalFailure()) return;
  }
  RecordProperty("parsed", stats.parsed);
  // At least one random input must parse, which shows the generator is not producing only errors.
  EXPECT_GT(stats.parsed, 0);
}

}  // namespace
}  // namespace korvane::sqlparser
