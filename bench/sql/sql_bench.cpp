// Copyright korvane authors.
//
// Parse + anonymous printing of SQL statements as the profile anonymiser runs
// it: a corpus of realistic statements (selects with joins, inserts with long
// value lists, updates, deletes), each kind alone, and long statements to show
// that the time grows linearly with the text. Items are statements, bytes are
// the statement text. BM_AnonymizeArgumentDML runs short, typical statements
// through the whole anonymiser entry point (route selection, parse, printing,
// escaping), which is what every SQL call of a profile costs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "client/graph/anonymizer.h"
#include "client/graph/sqlparser/anonymous.h"
#include "client/graph/sqlparser/parse.h"
#include "client/graph/tagger.h"

namespace sql = korvane::sqlparser;

namespace {

std::string selectWithJoins(std::mt19937& rng) {
  // Each call draws one generator value and prints it modulo mod as a decimal number.
  auto n = [&](int mod) { return std::to_string(rng() % mod); };
  std::string ids;
  // The IN list gets 3 to 22 ids, so select lengths vary across the corpus.
  for (int i = 0, k = 3 + static_cast<int>(rng() % 20); i < k; ++i)
    ids += (i ? ", " : "") + n(100000);
  return "SELECT u.id, u.email, u.created_at, o.id AS order_id, o.total, p.name AS product, "
         "COUNT(i.id) AS items FROM users u INNER JOIN orders o ON o.user_id = u.id "
         "LEFT JOIN order_items i ON i.order_id = o.id LEFT OUTER JOIN products p ON p.id = "
         "i.product_id "
         "WHERE u.status = 'active' AND o.created_at >= '2024-0" +
         n(9) + "-1" + n(9) + " 00:00:00' AND o.total > " + n(1000) + "." + n(100) +
         " AND u.id IN (" + ids +
         ") AND (p.deleted_at IS NULL OR p.visible = 1) GROUP BY u.id, o.id, p.name "
         "HAVING COUNT(i.id) > " +
         n(5) + " ORDER BY o.created_at DESC, u.id LIMIT 20 OFFSET " + n(500);
}

std::string insertWithValues(std::mt19937& rng) {
  auto n = [&](int mod) { return std::to_string(rng() % mod); };
  std::string s =
      "INSERT INTO audit_log (user_id, action, entity, entity_id, payload, created_at) VALUES ";
  // Between 20 and 99 value rows. The C++ escapes put backslash-escaped double quotes inside the
  // single-quoted JSON payload.
  for (int i = 0, k = 20 + static_cast<int>(rng() % 80); i < k; ++i) {
    s += (i ? ", (" : "(") + n(100000) + ", 'update', 'order', " + n(1000000) +
         ", '{\\\"status\\\":\\\"shipped\\\",\\\"carrier\\\":\\\"ups\\\"}', '2024-05-" + n(28) +
         " 12:" + n(60) + ":" + n(60) + "')";
  }
  return s + " ON DUPLICATE KEY UPDATE payload = VALUES(payload), created_at = NOW()";
}

std::string update(std::mt19937& rng) {
  auto n = [&](int mod) { return std::to_string(rng() % mod); };
  // The session data literal contains double quotes and braces inside single quotes, so the parser
  // sees quoting other than plain words.
  return "UPDATE sessions SET last_seen = '2024-06-0" + n(9) + " 10:" + n(60) +
         ":00', hits = hits + 1, "
         "ip = '10.0." +
         n(255) + "." + n(255) + "', data = 'a:2:{s:4:\"user\";i:" + n(99999) +
         ";s:5:\"roles\";a:0:{}}' WHERE session_id = '" + n(1000000000) +
         "abcdef' AND user_id = " + n(100000) + " LIMIT 1";
}

std::string deleteOld(std::mt19937& rng) {
  auto n = [&](int mod) { return std::to_string(rng() % mod); };
  // Numbers here are bounded by the modulus, for example expires_at below 2,000,000,000 and LIMIT
  // below 1,000.
  return "DELETE FROM cache_entries WHERE expires_at < " + n(2000000000) +
         " AND tag IN ('page', 'block', "
         "'menu') AND NOT (pinned = 1) ORDER BY expires_at LIMIT " +
         n(1000);
}

std::vector<std::string> corpus(int kind) {
  // A fixed seed gives the same 400 statements on every run, so results are comparable between
  // runs.
  std::mt19937 rng(42);
  std::vector<std::string> out;
  for (int i = 0; i < 400; ++i) {
    // A negative kind cycles through 0, 1, 2 and 3, giving 100 of each. Kind 3, or any value above
    // it, yields deletes.
    switch (kind < 0 ? i % 4 : kind) {
      case 0:
        out.push_back(selectWithJoins(rng));
        break;
      case 1:
        out.push_back(insertWithValues(rng));
        break;
      case 2:
        out.push_back(update(rng));
        break;
      default:
        out.push_back(deleteOld(rng));
        break;
    }
  }
  return out;
}

void runCorpus(benchmark::State& state, const std::vector<std::string>& statements) {
  for (const std::string& s : statements) {
    // Every statement is parsed once before timing. The first failure skips the benchmark and
    // returns before the timed loop, which lets the loop use the parse result without checking it.
    if (!sql::Parse(s).ok()) {
      state.SkipWithError(("does not parse: " + s.substr(0, 80)).c_str());
      return;
    }
  }
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& s = statements[i];
    // Walks the corpus round-robin, wrapping to 0 after the last statement.
    i = (i + 1) % statements.size();
    auto parsed = sql::Parse(s);
    std::string text = sql::AnonymousString(parsed->statement(), "?", "...");
    benchmark::DoNotOptimize(text.data());
    // Sums each statement's real size because statements differ in length, so bytes per second
    // reflects the text actually parsed.
    bytes += static_cast<int64_t>(s.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

void BM_AnonymizeCorpus(benchmark::State& state) { runCorpus(state, corpus(-1)); }
BENCHMARK(BM_AnonymizeCorpus);

void BM_AnonymizeKind(benchmark::State& state) {
  static const char* const kNames[] = {"select+joins", "insert values", "update", "delete"};
  // DenseRange(0, 3) passes 0..3, which index this label table and the corpus kind.
  state.SetLabel(kNames[state.range(0)]);
  runCorpus(state, corpus(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_AnonymizeKind)->DenseRange(0, 3);

// An or chain of n terms: time per statement should grow linearly.
void BM_OrChain(benchmark::State& state) {
  std::string s = "SELECT * FROM t WHERE a = 0";
  // Builds n equality terms: "a = 0" followed by n - 1 " OR a = i" terms. For example, 100 gives
  // terms 0..99.
  for (int64_t i = 1; i < state.range(0); ++i) s += " OR a = " + std::to_string(i);
  for (auto _ : state) {
    auto parsed = sql::Parse(s);
    benchmark::DoNotOptimize(sql::AnonymousString(parsed->statement(), "?", "...").size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
  // Passes the term count as N so the library can fit the timings against the O(n) curve.
  state.SetComplexityN(state.range(0));
}
// A multiplier of 10 from 100 to 1,000,000 runs five sizes: 100, 1,000, 10,000, 100,000 and
// 1,000,000 terms.
BENCHMARK(BM_OrChain)
    ->RangeMultiplier(10)
    ->Range(100, 1000000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// One insert of about 1 MB (20,000 rows).
void BM_Insert1MB(benchmark::State& state) {
  std::string s = "INSERT INTO t (a, b, c, d) VALUES ";
  // Every row repeats the same shape and differs only in its leading integer.
  for (int i = 0; i < 20000; ++i)
    s += (i ? ", (" : "(") + std::to_string(i) + ", 'some text', 3.25, NULL)";
  for (auto _ : state) {
    auto parsed = sql::Parse(s);
    benchmark::DoNotOptimize(sql::AnonymousString(parsed->statement(), "?", "...").size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_Insert1MB)->Unit(benchmark::kMillisecond);

// Statements as ORMs and hand-written data layers send them, 60-300 bytes,
// escaped as call-name arguments are.
std::vector<std::string> typicalDML() {
  // A fixed seed makes a stable set of 800 statements, 100 of each of the eight shapes below.
  std::mt19937 rng(7);
  auto n = [&](int mod) { return std::to_string(rng() % mod); };
  std::vector<std::string> out;
  for (int i = 0; i < 800; ++i) {
    std::string s;
    switch (i % 8) {
      case 0:
        s = "SELECT id, email, name, created_at FROM users WHERE id = " + n(100000) + " LIMIT 1";
        break;
      case 1:
        s = "SELECT p.id, p.title, p.price FROM products p JOIN categories c ON c.id = "
            "p.category_id "
            "WHERE c.slug = 'shoes-" +
            n(50) + "' AND p.visible = 1 ORDER BY p.price DESC LIMIT 20";
        break;
      case 2:
        s = "INSERT INTO sessions (id, user_id, ip, last_seen) VALUES ('" + n(1000000000) +
            "abc', " + n(100000) + ", '10.0." + n(255) + "." + n(255) + "', " + n(2000000000) + ")";
        break;
      case 3:
        s = "UPDATE users SET last_login = '2026-12-" + n(28) + " 10:" + n(60) +
            ":00', login_count = "
            "login_count + 1 WHERE id = " +
            n(100000);
        break;
      case 4:
        s = "DELETE FROM cache WHERE cache_key = 'page:" + n(10000) + "' AND expires_at < " +
            n(2000000000);
        break;
      case 5:
        s = "SELECT * FROM orders WHERE user_id = " + n(100000) +
            " AND status IN ('paid', 'shipped') "
            "ORDER BY created_at DESC LIMIT " +
            n(50) + ", 10";
        break;
      case 6:
        s = "SELECT COUNT(*) FROM comments WHERE post_id = " + n(100000) + " AND approved = 1";
        break;
      default:
        // This shape has no random part and uses a named placeholder, so all 100 copies are
        // identical.
        s = "UPDATE posts SET views = views + 1, updated_at = NOW() WHERE id = :id";
        break;
    }
    // Each statement is escaped by espaceArgValue before storage, so the timed loop receives
    // argument text like that in a profile.
    out.push_back(korvane::graph::espaceArgValue(s));
  }
  return out;
}

void BM_AnonymizeArgumentDML(benchmark::State& state) {
  const std::vector<std::string> statements = typicalDML();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& s = statements[i];
    i = (i + 1) % statements.size();
    // Unlike runCorpus, this times the full anonymiser entry point on each escaped argument, not
    // only the parser and printer.
    std::string out = korvane::graph::AnonymizeArgument(s);
    benchmark::DoNotOptimize(out.data());
    bytes += static_cast<int64_t>(s.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AnonymizeArgumentDML);

}  // namespace
