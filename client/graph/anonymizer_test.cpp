// Copyright korvane authors.
#include "client/graph/anonymizer.h"

#include <gtest/gtest.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <chrono>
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
      {"42", "42"},  // no character before the number
      {"name %3D 'Bob' and age %3D 42", "name %3D ? and age %3D ?"},
      {"x('a')", "x(?)"},
      {"12:30", "12:?"},
      {"a /* x */ b\r\nc", "a b c"},
      {"say \"hi\" and 'it' 3.14 times", "say ? and ? ? times"},
      {"price $5 and 7", "price $5 and ?"},  // the character before a number is not "$"
      {"''", "''"},                          // a quoted text holds at least one character
      // URL route
      {"/search?q=shoes&page=2", "/search?page%3D?%26q%3D?"},
      {"/p?b=1&a=2;a=3&flag", "/p?a%3D?%26a%3D?%26b%3D?%26flag%3D?"},
      {"/s?a+b=1", "/s?a b%3D?"},
      {"/p?x=%zz", "/p?x%3D%zz"},  // the query fails to decode and is kept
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
      {"SELECT a, b FROM t WHERE x IN (1, 2, 3) LIMIT 10", "select ... from t where x in (...) limit ?"},
      {"SELECT * FROM t WHERE x IN (1, 2, :a)", "select * from t where x in (..., :a)"},
      {"UPDATE t SET a %3D 1, b %3D 'x' WHERE id %3D :id", "update t set a %3D ?, b %3D ? where id %3D :id"},
      {"INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')", "insert into t(...) values (...), (...)"},
      {"SHOW TABLES", "other"},
      // A statement cut in the middle is no SQL: the value route takes it.
      {"SELECT * FROM users WHERE name %3D 'bob' AND", "SELECT * FROM users WHERE name %3D ? AND"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnonymizeArgument(c.in), c.want) << c.in;
}

// Stored-procedure arguments are values like any others: the exception that kept
// string literals right after "CALL name(" leaked them.
TEST(AnonymizeArgument, StoredProcedureArgumentsAreHidden) {
  const Case cases[] = {
      {"CALL proc('a')", "CALL proc(?)"},
      {"CALL proc('a', 'b')", "CALL proc(?, ?)"},
      {"CALL proc(\"secret\", 42)", "CALL proc(?, ?)"},
      {"call proc('a')", "call proc(?)"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnonymizeArgument(c.in), c.want) << c.in;
}

// A value that begins with a comment is not taken for a path: its literals go.
TEST(AnonymizeArgument, LeadingCommentIsNotAPath) {
  std::string out = AnonymizeArgument("/* app:checkout */ SELECT x FROM users WHERE password %3D 'hunter2' AND id %3D 7");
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

TEST(AnonymizeValues, CommentsWhitespaceAndValues) {
  const Case cases[] = {
      {"a /* x */ b /* y */ c", "a c"},  // to the last "*/"
      {"a -- x -- b -- c", "a c"},       // to the last "--"
      {"a --- b", "a --- b"},            // closing dashes may not overlap the opening ones
      {"a ---- b", "a b"},
      {"a /*/ b", "a /*/ b"},
      {"a /* b", "a /* b"},
      {"a\t\t b", "a\tb"},               // a run becomes its first character
      {"a\v\vb", "a\v\vb"},              // vertical tab is no blank here
      {" \xC2\xA0x 1\xE3\x80\x80", "x ?"},  // Unicode white space trimmed at both ends
      {"x.5 and 1.5a", "x? and ?.5a"},
      {"v 1.2.3", "v ?.?"},
      {"\xE2\x82\xAC" "5", "\xE2\x82\xAC?"},  // a symbol before a number is a boundary
      {"\xC3\xA9" "5", "\xC3\xA9" "5"},         // a letter is not
      {"x \xD9\xA3", "x ?"},                   // Unicode decimal digits
      {"x\xFF 5", "x\xEF\xBF\xBD ?"},          // invalid bytes become U+FFFD when something changed
      {"x\xFF", "x\xFF"},                      // and stay when nothing did
      {"'a\"b' \"c'd\"", "? ?"},
      {"'unclosed 5", "'unclosed ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(anonymizeValues(c.in), c.want) << c.in;
}

// The value route against real engines running the patterns themselves: RE2
// for the comment and white-space patterns, PCRE2 (a backtracking engine) for
// the value pattern, with its word boundary and digit spelled out in Unicode
// classes. The look-behind that spared stored-procedure arguments is left out on
// purpose: those arguments are hidden too.
class ValuePatternReference {
 public:
  ValuePatternReference() {
    const std::string w = "[\\p{L}\\p{Mn}\\p{Nd}\\p{Pc}]";
    const std::string b = "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
    const std::string pattern = "(?:\"[^\"]+\"|'[^']+')|([^$])" + b + "(?:\\p{Nd}*\\.)?\\p{Nd}+" + b;
    int err = 0;
    PCRE2_SIZE at = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_UTF, &err, &at,
                          nullptr);
  }
  ~ValuePatternReference() { pcre2_code_free(code_); }
  bool ok() const { return code_ != nullptr; }

  std::string anonymizeValues(std::string_view in) const {
    static const RE2 comment("(/\\*(?:.*)\\*\\/|--(?:.*)--)");
    static const RE2 whitespace("(\\s)\\s*");
    std::string s;
    for (char c : in) {
      if (c != '\r') s += c == '\n' ? ' ' : c;
    }
    RE2::GlobalReplace(&s, comment, "");
    RE2::GlobalReplace(&s, whitespace, "\\1");
    std::string t(text::TrimSpace(s));
    std::string out(t.size() * 2 + 16, '\0');
    PCRE2_SIZE size = out.size();
    int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_EXTENDED,
                              nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>("${1}?"), PCRE2_ZERO_TERMINATED,
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc < 0) return "pcre2 error " + std::to_string(rc);
    out.resize(size);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

TEST(AnonymizeValues, AgreesWithTheEnginesOnRandomText) {
  ValuePatternReference reference;
  ASSERT_TRUE(reference.ok());
  // Pieces that steer the matchers: quotes, "$", ".", digits of several scripts,
  // letters, marks, connector punctuation, numbers that are no decimal digits,
  // symbols, comment marks and white space of both kinds.
  const char* pieces[] = {"a", "Z", "_", "0", "5", "9", ".", ".", "$", "'", "'", "\"", "\"", " ", " ", "\t",
                          "\n", "\r", "\v", "\f", "-", "-", "/", "*", "(", ")", ",", ":", "CALL p(",
                          "\xC3\xA9", "\xD9\xA3", "\xF0\x9D\x9F\x8E", "\xCC\x81", "\xE2\x80\xBF", "\xC2\xB2",
                          "\xE2\x85\xAB", "\xE0\xA4\x83", "\xE2\x82\xAC", "\xC2\xA0", "\xE3\x80\x80"};
  std::mt19937 rng(2109);
  int mismatches = 0;
  for (int round = 0; round < 30000 && mismatches < 5; round++) {
    std::string in;
    for (size_t len = rng() % 40; len > 0; len--) in += pieces[rng() % std::size(pieces)];
    std::string want = reference.anonymizeValues(in);
    std::string got = anonymizeValues(in);
    if (got != want) {
      mismatches++;
      ADD_FAILURE() << text::Quote(in) << ": got " << text::Quote(got) << ", engines give " << text::Quote(want);
    }
  }
}

TEST(AnonymizeValues, LinearOnLongValuesFullOfQuotes) {
  // Shapes that make backtracking or look-behind matchers quadratic.
  const std::string shapes[] = {"CALL p(" , "'", "\"x", "a'", "'b',", "-", "/*"};
  for (const std::string& unit : shapes) {
    std::string text = "CALL p(";
    while (text.size() < (1u << 20)) text += unit;
    auto start = std::chrono::steady_clock::now();
    std::string out = anonymizeValues(text);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0) << unit;  // well under 0.1 s without sanitizers
    EXPECT_FALSE(out.empty());
  }
}

TEST(AnonymizeCall, Names) {
  const Case cases[] = {
      {"PDO::query?0=SELECT * FROM users WHERE id %3D 42", "PDO::query?0=select * from users where id %3D ?"},
      {"PDO::query?0=SELECT 1@2", "PDO::query?0=select ?@2"},
      {"PDO::query?0=SELECT * FROM t WHERE x IN (1, 2, :a)", "PDO::query?0=select * from t where x in (..., :a)"},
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
      {"f?a&b=1", "f?a&b=1"},
      {"f?0&1=secret 42", "f?0&1=secret ?"},
      {"f?a&=1", "f?a&="},  // the last sharer has an empty key: left out with its value
      {"f?&&&=", "f?&&&="},
      {"f?a&b=1&0=x 5", "f?a&b=1&0=x ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnonymizeCall(c.in), c.want) << c.in;
  std::string many = "f?" + std::string(100000, '&') + "0=x 1";
  EXPECT_EQ(AnonymizeCall(many), "f?" + std::string(100000, '&') + "0=x ?");
}

TEST(AnonymizeEdge, Lines) {
  const Case cases[] = {
      {"main()==>PDO::query?0=SELECT 1//1 10 0 0 0", "main()==>PDO::query?0=select ?//1 10 0 0 0"},
      {"main()==>f?0=user 42//1 10 0 0 0", "main()==>f?0=user ?//1 10 0 0 0"},
      {"f?0=a 1//1  2", "f?0=a ?//1  2"},   // no caller; the values exactly as they came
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
  const std::string alphabet = "?&=@%/*-'\"$.:#;+ \t\r\n0123456789aAzZ\\()[]\xff\xc3\xa9\xe2\x82" "CALLselectSELECT";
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
  EXPECT_EQ(st.message(), "Error while anonymizing header: Error while decoding header: No double-slash detected.");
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
                               p.get(), nullptr).ok());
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
                               p.get(), nullptr).ok());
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
                               p.get(), nullptr).ok());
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
    std::string first = caller + "==>" + raw + "//1 1\n", second = caller + "==>" + once + "//1 10\n";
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
  const std::vector<std::vector<std::shared_ptr<const Transformer>>> orders = {{filter, anonymizer},
                                                                              {anonymizer, filter}};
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
  const char* text = "file-format: KorvaneProbe\ncost-dimensions: wt\nevent-b: f?0=x 7\n\nmain()==>f?0=id 5//1 10\n";
  auto p = newProfile(NewFailClosedChain({NewThresholdHeadersTransformer(100), NewAnonymizerTransformer()}));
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
