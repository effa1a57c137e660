// Copyright korvane authors.
#include "client/graph/anonymizer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "client/graph/decoder.h"
#include "client/graph/encoder.h"
#include "client/graph/profile.h"
#include "client/graph/tagger.h"
#include "client/graph/threshold_headers_transformer.h"

namespace korvane::graph {
namespace {

struct Case {
  std::string in, want;
};

TEST(AnonymizeArgument, ValueAndURLRoutes) {
  const Case cases[] = {
      // value route
      {"user 42 logged in", "user ? logged in"},
      {"42", "?"},  // a number at the very start is a value too
      {"name %3D 'Bob' and age %3D 42", "name %3D ? and age %3D ?"},
      {"x('a')", "x(?)"},
      {"12:30", "?:?"},
      {"a /* x */ b\r\nc", "a b c"},
      {"say \"hi\" and 'it' 3.14 times", "say ? and ? ? times"},
      {"price $5 and 7", "price $5 and ?"},  // the character before a number is not "$"
      {"''", "''"},                          // a quoted text holds at least one character
      // URL route
      {"/search?q=shoes&page=2", "/search?page%3D?%26q%3D?"},
      {"/p?b=1&a=2;a=3&flag", "/p?a%3D?%26a%3D?%26b%3D?%26flag%3D?"},
      {"/s?a+b=1", "/s?a b%3D?"},
      {"/p?x=%zz", "/p?x%3D?"},  // a value that fails to decode is hidden like any other
      {"C:\\tmp\\x.txt", "c:\\tmp\\x.txt"},
      {"/plain/path", "/plain/path"},
      {"/p?", "/p?"},
      {"https://bob:secret@example.org/a?token=abc", "https://?:?%40example.org/a?token%3D?"},
      {"https://bob@example.org/a?x=1", "https://?%40example.org/a?x%3D?"},
      {"/a%3Fb%3Dc", "/a?b%3D?"},  // "%3F" reads back as "?" before parsing
  };
  for (const Case& c : cases) EXPECT_EQ(AnonymizeArgument(c.in), c.want) << c.in;
}

TEST(AnonymizeArgument, SQLRoute) {
  const Case cases[] = {
      {"SELECT * FROM users WHERE id %3D 42", "select * from users where id %3D ?"},
      {"SELECT a, b FROM t WHERE x IN (1, 2, 3) LIMIT 10",
       "select ... from t where x in (...) limit ?"},
      {"SELECT * FROM t WHERE x IN (1, 2, :a)", "select * from t where x in (..., :a)"},
      {"UPDATE t SET a %3D 1, b %3D 'x' WHERE id %3D :id",
       "update t set a %3D ?, b %3D ? where id %3D :id"},
      {"INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')", "insert into t(...) values (...), (...)"},
      {"SHOW TABLES", "other"},
      // Comments that tag a query stay; what they quote does not.
      {"SELECT /* pw%3D'hunter2' */ a FROM t", "select /* pw%3D? */ ? from t"},
      {"UPDATE /* tok 12345 */ t SET a %3D 1", "update /* tok ? */ t set a %3D ?"},
      {"SELECT /* controller:checkout */ a FROM t", "select /* controller:checkout */ ? from t"},
      // A statement cut in the middle is no SQL: the value route takes it.
      {"SELECT * FROM users WHERE name %3D 'bob' AND", "SELECT * FROM users WHERE name %3D ? AND"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnonymizeArgument(c.in), c.want) << c.in;
}

// Stored-procedure arguments are values like any others: no string literal
// right after "CALL name(" is kept.
TEST(AnonymizeArgument, StoredProcedureArgumentsAreHidden) {
  const Case cases[] = {
      {"CALL proc('a')", "CALL proc(?)"},
      {"CALL proc('a', 'b')", "CALL proc(?, ?)"},
      {"CALL proc(\"secret\", 42)", "CALL proc(?, ?)"},
      {"call proc('a')", "call proc(?)"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnonymizeArgument(c.in), c.want) << c.in;
}

// Real statements the parser does not take (CALL, REPLACE, WITH, cut-off text)
// and hostile URLs: every literal, password and token goes, whichever route.
TEST(AnonymizeArgument, LiteralsNeverSurviveAnyRoute) {
  const Case cases[] = {
      // value route: strings read as SQL lexers read them
      {"REPLACE INTO users VALUES ('', 'alice@example.com', 'hunter2')",
       "REPLACE INTO users VALUES ('', ?, ?)"},
      {"REPLACE INTO t VALUES ('it\\'s my secret', 'x')", "REPLACE INTO t VALUES (?, ?)"},
      {"REPLACE INTO t VALUES ('it''s mine', \"a\"\"b\", 'c\\\\', 'd')",
       "REPLACE INTO t VALUES (?, ?, ?, ?)"},
      {"CALL p(0x8EA0, x'31', 0b101, 1e10, 1.0e+300, .5E-3, 7)", "CALL p(?, x?, ?, ?, ?, .?, ?)"},
      {"SELECT * FROM `it's` WHERE a %3D 'secret' UNION",
       "SELECT * FROM `it's` WHERE a %3D ? UNION"},
      {"SELECT a FROM t -- don't\nWHERE b %3D 'secret' ORDER",
       "SELECT a FROM t -- don't WHERE b %3D ? ORDER"},
      {"SELECT a FROM t /* don't */ WHERE b %3D 'secret' ORDER",
       "SELECT a FROM t WHERE b %3D ? ORDER"},
      {"SELECT '/*' AS x, 'secret' FROM t WHERE a */ 2 ORDER",
       "SELECT ? AS x, ? FROM t WHERE a */ ? ORDER"},
      {"WITH a AS (SELECT 'secret' AS s) SELECT * FROM a",
       "WITH a AS (SELECT ? AS s) SELECT * FROM a"},
      {"REPLACE /* pw%3D'hunter2' */ INTO t VALUES (1)", "REPLACE INTO t VALUES (?)"},
      {"REPLACE -- tok 12345 'hunter2'\nINTO t VALUES (1)", "REPLACE -- tok ? ? INTO t VALUES (?)"},
      {"REPLACE # tok 12345 'hunter2'\nINTO t VALUES (1)", "REPLACE # tok ? ? INTO t VALUES (?)"},
      // parsed route: a value in a name's place, executable comments
      {"SELECT * FROM 'secret6'", "SELECT * FROM ?"},
      {"SELECT /*!99999 'secret9' */ a FROM t", "SELECT /*!? ? */ a FROM t"},
      {"CREATE TABLE db1.t1 (a int)", "create table db1.t1"},
      // URL route: a piece that fails to decode; user information anywhere
      {"/login?password=hunter2&next=%zz", "/login?next%3D?%26password%3D?"},
      {"/login?%zz=hunter2&a=1", "/login?%zz%3D?%26a%3D?"},
      {"//admin:hunter2@db.example/x?token=t", "//?:?%40db.example/x?token%3D?"},
      {"https://admin:hunter2@db.example/a%zz?token=tok3n",
       "https://?:?%40db.example/a%zz?token%3D?"},
      {"https://admin:hun/ter2@db.example/x?token=tok3n", "https://?:?%40db.example/x?token%3D?"},
      {"https://admin:hun#ter2@db.example/x?token=tok3n&b=2",
       "https://?:?%40db.example/x?token%3D?%26b%3D?"},
      {"https://TOKEN@db.example/x\x01", "https://?%40db.example/x\x01"},
      {"fetch https://u:pw@h/p?k=v;k2=v2 now", "fetch https://?:?%40h/p?k%3D?;k2%3D? now"},
      // A path the URL parser refuses still loses its query values.
      {"/p%ZZ?token=X&next=http://h/", "/p%ZZ?token%3D?%26next%3D?"},
      {"/p\x01?token=X;b", "/p\x01?token%3D?;b"},
      {"/p%ZZ/https://u:pw@h/?token=X", "/p%ZZ/https://?:?%40h/?token%3D?"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnonymizeArgument(c.in), c.want) << c.in;
}

// Statements and URLs built from a small grammar, every literal, password and
// token holding a marker of its own (a word or a run of digits that occurs
// nowhere else); around them, the things that throw lexers off: quotes inside
// names and comments, doubled and escaped quotes, comment marks inside strings,
// executable comments, statements the parser refuses and URLs it refuses. No
// marker may come out, whatever route the value takes.
class MarkedGrammar {
 public:
  explicit MarkedGrammar(uint32_t seed) : rng_(seed) {}

  // One argument value as the extension records it, and the markers in it.
  std::string next(std::vector<std::string>* markers) {
    markers_ = markers;
    switch (pick(10)) {
      case 0:
        return url();
      case 1:
        return "fetch " + url() + " " + pick({"now", "then", "-- retry"});
      default:
        return statement();
    }
  }

 private:
  size_t pick(size_t n) { return rng_() % n; }
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + pick(options.size()));
  }

  std::string word() {
    std::string w = "zq";
    for (size_t n = ++count_; n > 0; n /= 26) w += static_cast<char>('a' + n % 26);
    w += "qz";
    markers_->push_back(w);
    return w;
  }
  std::string digits() {
    std::string d = std::to_string(7100000 + ++count_ * 7);
    markers_->push_back(d);
    return d;
  }

  std::string stringLiteral() {
    std::string w = word();
    switch (pick(12)) {
      case 0:
        return "'" + w + "'";
      case 1:
        return "'it''s " + w + "'";
      case 2:
        return "'" + w + "\\' and more'";
      case 3:
        return "\"" + w + "\"";
      case 4:
        return "'" + w + " -- not a comment'";
      case 5:
        return "'/* " + w + "'";
      case 6:
        return "'" + w + " */'";
      case 7:
        return "'a#" + w + "'";
      case 8:
        return "'`" + w + "'";
      case 9:
        return "'" + w + "\\\\'";
      case 10:
        return "N'" + w + "'";
      default:
        return "'say \"" + w + "\"'";
    }
  }
  std::string numberLiteral() {
    std::string d = digits();
    switch (pick(8)) {
      case 0:
        return d;
      case 1:
        return "-" + d;
      case 2:
        return d + ".25";
      case 3:
        return "0x" + d + "F";
      case 4:
        return d + "e3";
      case 5:
        return d + ".0E+2";
      case 6:
        return "." + d;
      default:
        return "0.5" + d;
    }
  }
  std::string literal() {
    switch (pick(6)) {
      case 0:
        return "''";
      case 1:
      case 2:
        return numberLiteral();
      default:
        return stringLiteral();
    }
  }
  std::string noise() {
    switch (pick(10)) {
      case 0:
        return " /* it's */ ";
      case 1:
        return " -- don't\n";
      case 2:
        return " # isn't\n";
      case 3:
        return " /*!40000 " + literal() + " */ ";
      case 5: {
        // A "*/" inside the quotes would end the comment there, as it does for MySQL.
        std::string l;
        do l = literal();
        while (l.find("*/") != std::string::npos);
        return " /* tag " + l + " */ ";
      }
      case 6:
        return " -- tag " + literal() + "\n";
      case 4:
        return "\n  ";
      default:
        return " ";
    }
  }
  std::string name() {
    return pick({"a", "b", "`it's`", "`a\"b`", "t1.c", "`x``y`", "\"Col\"", "price"});
  }
  std::string condition() {
    switch (pick(6)) {
      case 0:
        return name() + " =" + noise() + literal();
      case 1:
        return name() + " IN (" + literal() + ", " + literal() + ")";
      case 2:
        return name() + " LIKE " + stringLiteral();
      case 3:
        return name() + " BETWEEN " + literal() + " AND " + literal();
      case 4:
        return "(" + condition() + " OR " + condition() + ")";
      default:
        return condition() + noise() + "AND " + condition();
    }
  }
  std::string statement() {
    std::string s;
    switch (pick(11)) {
      case 0:
        s = "SELECT " + name() + ", " + literal() + " FROM t" + noise() + "WHERE " + condition();
        break;
      case 1:
        s = "INSERT INTO t (a, b) VALUES (" + literal() + ", " + literal() + ")";
        break;
      case 2:
        s = "REPLACE INTO t VALUES (" + literal() + "," + noise() + literal() + ", " + literal() +
            ")";
        break;
      case 3:
        s = "UPDATE t SET " + name() + " = " + literal() + " WHERE " + condition();
        break;
      case 4:
        s = "DELETE FROM t WHERE " + condition() + " LIMIT " + numberLiteral();
        break;
      case 5:
        s = "CALL proc(" + literal() + ", " + literal() + ")";
        break;
      case 6:
        s = "WITH x AS (SELECT " + literal() + " AS v) SELECT * FROM x WHERE " + condition();
        break;
      // Single-quoted only: a double-quoted name is a name.
      case 7:
        s = "SELECT * FROM '" + word() + "'" + noise() + "WHERE " + condition();
        break;
      case 8:
        s = "CREATE TABLE db1.t (a int DEFAULT " + literal() + ")";
        break;
      case 9:
        s = "SELECT" + noise() + name() + " FROM t WHERE " + condition() + " ORDER BY " + name();
        break;
      default:
        s = "/* tag */ SELECT a FROM t WHERE " + condition();
        break;
    }
    // Cut-off statements end between tokens (no literal holds these words).
    if (pick(6) == 0) {
      size_t cut = std::max(s.rfind(" AND "), s.rfind(" WHERE "));
      if (cut != std::string::npos) s.resize(cut + (pick(2) ? 4 : 0));
    }
    return s;
  }

  std::string url() {
    std::string u;
    switch (pick(4)) {
      case 0:
        u = "https://";
        break;
      case 1:
        u = "//";
        break;
      case 2:
        u = "mysql://";
        break;
      default:
        u = "http://";
        break;
    }
    std::string user = word();
    switch (pick(6)) {
      case 0:
        u += user + "@";
        break;
      case 1:
        u += user + ":" + word() + "/x@";
        break;
      case 2:
        u += user + ":" + word() + "#x@";
        break;
      case 3:
        u += user + ":" + word() + "?x@";
        break;
      default:
        u += user + ":" + word() + "@";
        break;
    }
    u += pick({"db.example", "db.example:5432", "10.0.0.1"});
    u += pick({"/", "/a/b", "/a%zz", "/p\x01q", "/x#y"});
    if (pick(4) != 0) {
      u += "?";
      for (int i = 0, n = 1 + static_cast<int>(pick(3)); i < n; i++) {
        if (i > 0) u += pick({"&", ";"});
        u += pick({"token", "password", "id", "next"});
        u += "=";
        u += pick(2) ? word() : digits();
        if (pick(8) == 0) u += "%zz";
      }
    }
    return u;
  }

  std::mt19937 rng_;
  std::vector<std::string>* markers_ = nullptr;
  size_t count_ = 0;
};

TEST(AnonymizeArgument, NoMarkedLiteralSurvives) {
  MarkedGrammar grammar(15);
  int leaks = 0;
  for (int round = 0; round < 4000 && leaks < 10; round++) {
    std::vector<std::string> markers;
    std::string value = grammar.next(&markers);
    std::string out = AnonymizeArgument(espaceArgValue(value));
    for (const std::string& m : markers) {
      if (out.find(m) != std::string::npos) {
        leaks++;
        ADD_FAILURE() << m << " leaks from " << text::Quote(value) << " as " << text::Quote(out);
        break;
      }
    }
  }
}

// A value that begins with a comment is not taken for a path: its literals go.
TEST(AnonymizeArgument, LeadingCommentIsNotAPath) {
  std::string out = AnonymizeArgument(
      "/* app:checkout */ SELECT x FROM users WHERE password %3D 'hunter2' AND id %3D 7");
  EXPECT_EQ(out, "select ? from users where password %3D ? and id %3D ?");
  // Unparsable text behind a comment takes the value route.
  EXPECT_EQ(AnonymizeArgument("/* tag */ lookup 'k' 12"), "lookup ? ?");
  // A plain path still takes the URL route.
  EXPECT_EQ(AnonymizeArgument("/a b?x=1"), "/a%20b?x%3D?");
}

TEST(AnonymizeArgument, ResultIsCutAt4096BytesBeforeEscaping) {
  std::string plain(5000, 'x');
  EXPECT_EQ(AnonymizeArgument(plain), std::string(4096, 'x'));
  // The cut applies to the result, not the input: 3000 numbers shrink to "?".
  std::string numbers;
  for (int i = 0; i < 3000; i++) numbers += " 12345";
  std::string out = AnonymizeArgument("v" + numbers);
  EXPECT_EQ(out.size(), 4096u);
  EXPECT_EQ(out.substr(0, 5), "v ? ?");
  // Escaping comes after the cut, so the escaped text may be longer.
  std::string equals;
  for (int i = 0; i < 3000; i++) equals += "a=";
  out = AnonymizeArgument(espaceArgValue(equals));
  EXPECT_EQ(unespaceArgValue(out), equals.substr(0, 4096));
  EXPECT_GT(out.size(), 4096u);
}

TEST(AnonymizeCall, Names) {
  const Case cases[] = {
      {"PDO::query?0=SELECT * FROM users WHERE id %3D 42",
       "PDO::query?0=select * from users where id %3D ?"},
      {"PDO::query?0=SELECT 1@2", "PDO::query?0=select ?@2"},
      {"PDO::query?0=SELECT * FROM t WHERE x IN (1, 2, :a)",
       "PDO::query?0=select * from t where x in (..., :a)"},
      {"Foo::bar?called_class=App", "Foo::bar?called_class=App"},
      {"KorvaneProbe::addMarker?0=step 1", "KorvaneProbe::addMarker?0=step 1"},
      {"KorvaneSpan::addEntry?0=id 7", "KorvaneSpan::addEntry?0=id 7"},
      {"main()", "main()"},
      {"f?=x&0=abc", "f&0=abc"},
      {"f?0=user 42&1=x 7@3", "f?0=user ?&1=x ?@3"},
      {"f?:name=user 42", "f?:name=user ?"},
      {"f?0=/p?q%3D1", "f?0=/p?q%3D?"},
      {"strlen?0=abc@07", "strlen?0=abc%40?"},  // "@07" is no recursion level
      {"f?x", "f?x"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnonymizeCall(c.in), c.want) << c.in;
}

// A key that holds "&" makes the next argument start inside this one, sharing
// its "=": this one's value is empty, the text after the "=" is the value of the
// last argument that shares it, and the name is never read outside or twice.
TEST(AnonymizeCall, KeyWithAmpersandHasAnEmptyValue) {
  const Case cases[] = {
      {"f?a&b=1", "f?a&b=1"}, {"f?0&1=secret 42", "f?0&1=secret ?"},
      {"f?a&=1", "f?a&="},  // the last sharer has an empty key: left out with its value
      {"f?&&&=", "f?&&&="},   {"f?a&b=1&0=x 5", "f?a&b=1&0=x ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnonymizeCall(c.in), c.want) << c.in;
  std::string many = "f?" + std::string(100000, '&') + "0=x 1";
  EXPECT_EQ(AnonymizeCall(many), "f?" + std::string(100000, '&') + "0=x ?");
}

TEST(AnonymizeEdge, Lines) {
  const Case cases[] = {
      {"main()==>PDO::query?0=SELECT 1//1 10 0 0 0", "main()==>PDO::query?0=select ?//1 10 0 0 0"},
      {"main()==>f?0=user 42//1 10 0 0 0", "main()==>f?0=user ?//1 10 0 0 0"},
      {"f?0=a 1//1  2", "f?0=a ?//1  2"},  // no caller; the values exactly as they came
      {"g?0=/x?y%3D1==>h//", "g?0=/x?y%3D?==>h//"},
      {"a==>b//c//1 2", "a==>b//c//1 2"},  // the values follow the last "//"
  };
  for (const Case& c : cases) {
    Result<std::string> out = AnonymizeEdge(c.in);
    ASSERT_TRUE(out.ok()) << c.in;
    EXPECT_EQ(*out, c.want) << c.in;
  }
  Result<std::string> bad = AnonymizeEdge("no separator");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "Error while decoding header: No double-slash detected.");
}

// The trace intake and profile transformation call in from several threads at
// once: every thread must get what one thread alone gets (the thread-sanitizer
// build checks that nothing shared is written).
TEST(AnonymizeEdge, ConcurrentCallsAgreeWithOneThread) {
  const std::vector<std::string> lines = {
      "main()==>PDO::query?0=SELECT * FROM t WHERE a %3D 'x' AND b IN (1, 2)//1 10",
      "main()==>curl_exec?0=https://u:p%40@h/a?x=1&y=2//2 20",
      "f?0=/* tag */ SELECT 1 FROM t WHERE id %3D 5==>g?0=user 42 \xC3\xA9 7//3 30",
      "a==>f?0=CALL p('a', 3.5)&1=/p?q=1;r=2//1 1",
      "b==>f?0=INSERT INTO t (a) VALUES (1), (2)@3//1 1",
  };
  std::vector<std::string> want;
  for (const std::string& l : lines) want.push_back(*AnonymizeEdge(l));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; round++) {
        size_t i = (t + static_cast<size_t>(round)) % lines.size();
        Result<std::string> got = AnonymizeEdge(lines[i]);
        if (!got.ok() || *got != want[i]) mismatches[t]++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < mismatches.size(); t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// Random names built from the characters that steer the scanners, and random
// edits of real names: nothing reads outside its input (the sanitizer build
// checks), and names without arguments come back unchanged.
TEST(Anonymizer, RandomNamesAndLinesNeverBreak) {
  const std::string alphabet =
      "?&=@%/*-'\"$.:#;+ \t\r\n0123456789aAzZ\\()[]\xff\xc3\xa9\xe2\x82"
      "CALLselectSELECT";
  const std::string seeds[] = {
      "PDO::query?0=SELECT * FROM t WHERE a %3D 'x' AND b IN (1, 2)@2",
      "curl_exec?0=https://u:p%40@h:80/a b?x=1&y=%zz;z",
      "f?0=/* c */ CALL p('a', 12.5)&1=/p?q&:k=v",
  };
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; round++) {
    std::string name;
    if (round % 2 == 0) {
      size_t len = rng() % 40;
      for (size_t i = 0; i < len; i++) name += alphabet[rng() % alphabet.size()];
    } else {
      name = seeds[rng() % 3];
      for (int edits = 1 + rng() % 4; edits > 0; edits--) {
        size_t at = rng() % (name.size() + 1);
        if (rng() % 2 && at < name.size()) {
          name.erase(at, 1 + rng() % 3);
        } else {
          name.insert(at, 1, alphabet[rng() % alphabet.size()]);
        }
      }
    }
    std::string out = AnonymizeCall(name);
    if (extractArgsPositions(splitNameAndRecursionLevel(name).first).empty()) {
      EXPECT_EQ(out, name);
    }
    (void)AnonymizeArgument(name);
    (void)AnonymizeEdge(name + "==>" + name + "//1 2");
    if (Result<URL> u = ParseRequestURI(name); u.ok()) (void)AnonymizeHTTP(*u);
    if (Result<URL> u = ParseURL(name); u.ok()) (void)u->String();
  }
}

std::unique_ptr<Profile> newProfile(std::shared_ptr<const Transformer> t = nullptr) {
  return NewProfile(std::move(t), "Linux test");
}

TEST(AnonymizerTransformer, Headers) {
  auto p = newProfile();
  p->Header = {{"threshold-1-start", "main()==>foo//1 2"},
               {"threshold-1-end", "main()==>PDO::query?0=SELECT 1//3 4"},
               {"threshold-2-end", "main()==>f?0=id 5//3 4"},
               {"event-x", "a==>b?0=x 9//5"},
               {"title", "f?0=kept 1"}};
  ASSERT_TRUE(anonymizerTransformer().TransformProfile(p.get()).ok());
  HeaderMap want = {{"threshold-1-start", "//1 2"},
                    {"threshold-1-end", "main()==>PDO::query?0=select ?//3 4"},
                    {"threshold-2-end", "main()==>f?0=id ?//3 4"},
                    {"event-x", "a==>b?0=x ?//5"},
                    {"title", "f?0=kept 1"}};
  EXPECT_EQ(p->Header, want);

  p->Header = {{"event-x", "no separator"}};
  Status st = anonymizerTransformer().TransformProfile(p.get());
  EXPECT_EQ(
      st.message(),
      "Error while anonymizing header: Error while decoding header: No double-slash detected.");
  p->Header = {{"threshold-2-start", "nothing"}};
  EXPECT_EQ(anonymizerTransformer().TransformProfile(p.get()).message(),
            "Error while decoding header: No double-slash detected.");
}

std::string edgesOf(const Profile& p) {
  Result<std::string> text = Marshall(p);
  EXPECT_TRUE(text.ok());
  std::string s = text.ok() ? *text : "";
  return s.substr(s.find("\n\n") + 2);
}

TEST(AnonymizerTransformer, GraphMergesEdgesThatBecomeEqual) {
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt\n\n"
                               "==>main()//1 100\n"
                               "main()==>f?0=user 1//1 10\n"
                               "main()==>f?0=user 2//2 20\n"
                               "main()==>f?0=user 3@2//1 5\n"
                               "f?0=user 1==>g?0=id 8//1 3\n"
                               "f?0=user 2==>g?0=id 9//1 4\n",
                               p.get(), nullptr)
                  .ok());
  ASSERT_TRUE(anonymizerTransformer().TransformGraph(&p->Graph).ok());
  EXPECT_EQ(edgesOf(*p),
            "main()//1 100\n"
            "f?0=user ?==>g?0=id ?//2 7\n"
            "main()==>f?0=user ?//3 30\n"
            "main()==>f?0=user ?@2//1 5\n");
  Node* merged = p->Graph.GetNode("f?0=user ?");
  EXPECT_EQ(merged->InclusiveCost.WT(), 30);
  EXPECT_EQ(p->Graph.GetNode("g?0=id ?")->InclusiveCost.WT(), 7);
  // The old nodes stay, left without the moved calls and their cost.
  EXPECT_TRUE(p->Graph.GetNode("f?0=user 1")->Callees.empty());
  EXPECT_EQ(p->Graph.GetNode("f?0=user 1")->InclusiveCost.WT(), 0);
}

TEST(AnonymizerTransformer, GraphMergesQueriesThatDifferInValues) {
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt cpu\n\n"
                               "main()==>PDO::query?0=SELECT 1//1 10 3\n"
                               "main()==>PDO::query?0=SELECT 2//2 20 4\n",
                               p.get(), nullptr)
                  .ok());
  ASSERT_TRUE(anonymizerTransformer().TransformGraph(&p->Graph).ok());
  EXPECT_EQ(edgesOf(*p), "main()==>PDO::query?0=select ?//3 30 7\n");
  const cost& inclusive = p->Graph.GetNode("PDO::query?0=select ?")->InclusiveCost;
  EXPECT_EQ(inclusive.values(), (std::vector<int64_t>{3, 30, 7}));
}

TEST(AnonymizerTransformer, RenamedEdgeAddsToAnEdgeOfThatName) {
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader("file-format: KorvaneProbe\ncost-dimensions: wt\n\n"
                               "main()==>f?0=x 1//1 10\n"
                               "main()==>f?0=x ?//1 20\n",
                               p.get(), nullptr)
                  .ok());
  ASSERT_TRUE(anonymizerTransformer().TransformGraph(&p->Graph).ok());
  EXPECT_EQ(edgesOf(*p), "main()==>f?0=x ?//2 30\n");
  EXPECT_EQ(p->Graph.GetNode("f?0=x ?")->InclusiveCost.WT(), 30);
}

// Anonymising is not always idempotent (a masked user information reads back as
// a query), so a renamed edge may take the name of another edge still to be
// moved. That edge's cost must move on alone, without what was just added to
// it. The callers' edges are read in both orders, so that the callee tables are
// walked in both orders too.
TEST(AnonymizerTransformer, RenamedEdgeNeverMergesIntoAnEdgeStillToMove) {
  std::string text = "file-format: KorvaneProbe\ncost-dimensions: wt\n\n";
  std::vector<std::pair<std::string, std::string>> names;  // once and twice anonymised
  for (int i = 0; i < 8; i++) {
    std::string raw = "f?0=http://u:p%40h" + std::to_string(i) + "/";
    std::string once = AnonymizeCall(raw);
    std::string twice = AnonymizeCall(once);
    ASSERT_NE(once, twice) << raw;
    names.emplace_back(once, twice);
    std::string caller = "c" + std::to_string(i) + "()";
    std::string first = caller + "==>" + raw + "//1 1\n",
                second = caller + "==>" + once + "//1 10\n";
    text += i % 2 ? first + second : second + first;
  }
  auto p = newProfile();
  ASSERT_TRUE(UnmarshallReader(text, p.get(), nullptr).ok());
  ASSERT_TRUE(anonymizerTransformer().TransformGraph(&p->Graph).ok());
  for (int i = 0; i < 8; i++) {
    const CalleeMap& callees = p->Graph.GetNode("c" + std::to_string(i) + "()")->Callees;
    ASSERT_EQ(callees.size(), 2u) << i;
    EXPECT_EQ(callees.at(names[i].first).WT(), 1) << i;
    EXPECT_EQ(callees.at(names[i].second).WT(), 10) << i;
  }
}

TEST(FailClosedChain, AnonymisesWhenAStepFails) {
  // A threshold end without its start makes the header filter fail; the
  // profile must still leave without raw values, whichever order the chain has.
  const char* text =
      "file-format: KorvaneProbe\ncost-dimensions: wt\nthreshold-1-end: main()==>f?0=id 5//3 4\n"
      "event-a: main()==>f?0=id 6//1\nevent-b: f?0=secret 7\n\n"
      "main()==>f?0=id 5//1 10\n";
  auto anonymizer = NewAnonymizerTransformer();
  auto filter = NewThresholdHeadersTransformer(100);
  const std::vector<std::vector<std::shared_ptr<const Transformer>>> orders = {
      {filter, anonymizer}, {anonymizer, filter}};
  for (const auto& order : orders) {
    auto p = newProfile(NewFailClosedChain(order));
    ASSERT_TRUE(UnmarshallReader(text, p.get(), nullptr).ok());
    Status st = p->Transform();
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(edgesOf(*p), "main()==>f?0=id ?//1 10\n");
    EXPECT_EQ(p->Header["threshold-1-end"], "main()==>f?0=id ?//3 4");
    EXPECT_EQ(p->Header["event-a"], "main()==>f?0=id ?//1");
    EXPECT_EQ(p->Header.count("event-b"), 0u);  // not a call line: dropped rather than sent raw
  }
  // A plain chain shows what would have leaked.
  auto p = newProfile(NewMultiTransformer({filter, anonymizer}));
  ASSERT_TRUE(UnmarshallReader(text, p.get(), nullptr).ok());
  EXPECT_FALSE(p->Transform().ok());
  EXPECT_EQ(edgesOf(*p), "main()==>f?0=id 5//1 10\n");
}

TEST(FailClosedChain, WithoutFailureOrAnonymiserIsThePlainChain) {
  const char* text =
      "file-format: KorvaneProbe\ncost-dimensions: wt\nevent-b: f?0=x 7\n\nmain()==>f?0=id 5//1 "
      "10\n";
  auto p = newProfile(
      NewFailClosedChain({NewThresholdHeadersTransformer(100), NewAnonymizerTransformer()}));
  ASSERT_TRUE(UnmarshallReader(text, p.get(), nullptr).ok());
  Status st = p->Transform();
  EXPECT_FALSE(st.ok());  // the anonymiser's own header step fails on event-b
  EXPECT_EQ(edgesOf(*p), "main()==>f?0=id ?//1 10\n");

  auto q = newProfile(NewFailClosedChain({NewThresholdHeadersTransformer(100)}));
  ASSERT_TRUE(UnmarshallReader(text, q.get(), nullptr).ok());
  EXPECT_TRUE(q->Transform().ok());
  EXPECT_EQ(edgesOf(*q), "main()==>f?0=id 5//1 10\n");
  EXPECT_EQ(q->Header["event-b"], "f?0=x 7");
}

}  // namespace
}  // namespace korvane::graph
