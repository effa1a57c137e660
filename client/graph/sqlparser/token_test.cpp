// Copyright korvane authors.
#include "client/graph/sqlparser/token.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace korvane::sqlparser {
namespace {

// "KIND" or "KIND(text)" for each token up to the end of input.
std::string scanAll(std::string_view text) {
  // Caps the loop at 1000 tokens, so a scanner that never returns kind 0 (end of input) fails this
  // test instead of hanging it.
  Tokenizer tok(text);
  std::string out;
  for (int i = 0; i < 1000; ++i) {
    Token t = tok.Scan();
    if (t.kind == 0) break;
    if (!out.empty()) out += ' ';
    out += TokenName(t.kind);
    // Only tokens with text get a parenthesised part. Operators such as NE and single characters
    // such as ";" print their name alone.
    if (t.has_text) out += "(" + std::string(t.text) + ")";
  }
  return out;
}

TEST(Tokenizer, TokensOfStatements) {
  struct Case {
    std::string_view text;
    std::string_view tokens;
  };
  // Pins the edge rules by example. After a leading 0, digits decide the outcome: "07" is a
  // number, "08" an error, "09.5" a number again because of the decimal point. "12ab" splits into
  // NUMBER(12) and ID(ab). An unclosed quote or comment becomes LEX_ERROR holding what was read.
  // Each byte of a multibyte UTF-8 character is its own LEX_ERROR.
  const Case cases[] = {
      {"SELECT a FROM t", "SELECT(select) ID(a) FROM(from) ID(t)"},
      {"select `select` from t", "SELECT(select) ID(select) FROM(from) ID(t)"},
      {"select 'it''s'", "SELECT(select) STRING(it's)"},
      {"? $3 :id ::ids :a.b",
       "VALUE_ARG(?) VALUE_ARG($3) VALUE_ARG(:id) LIST_ARG(::ids) VALUE_ARG(:a.b)"},
      {": x", "LEX_ERROR(:) ID(x)"},
      {"::", "LEX_ERROR(::)"},
      {"$x", "LEX_ERROR($) ID(x)"},
      {"0x1F 1.5e-3 .5 07 09.5", "NUMBER(0x1F) NUMBER(1.5e-3) NUMBER(.5) NUMBER(07) NUMBER(09.5)"},
      {"08", "LEX_ERROR(08)"},
      {"0129", "LEX_ERROR(0129)"},
      {"1. 1e 1e+ 0x 12ab", "NUMBER(1.) NUMBER(1e) NUMBER(1e+) NUMBER(0x) NUMBER(12) ID(ab)"},
      {"0x1f.5", "NUMBER(0x1f) NUMBER(.5)"},
      {"a<=>b a<>b a!=b a<<2 a>>2",
       "ID(a) NULL_SAFE_EQUAL ID(b) ID(a) NE ID(b) ID(a) NE ID(b) ID(a) SHIFT_LEFT NUMBER(2) "
       "ID(a) SHIFT_RIGHT NUMBER(2)"},
      {"a<=b>=c<d>e", "ID(a) LE ID(b) GE ID(c) < ID(d) > ID(e)"},
      {"% & ( ) * + , ; = ^ | ~ - . /", "% & ( ) * + , ; = ^ | ~ - . /"},
      {"# [ ] { } \\ !",
       "LEX_ERROR(#) LEX_ERROR([) LEX_ERROR(]) LEX_ERROR({) LEX_ERROR(}) LEX_ERROR(\\) "
       "LEX_ERROR(!)"},
      {"select 'abc", "SELECT(select) LEX_ERROR(abc)"},
      {"select 'a\\", "SELECT(select) LEX_ERROR(a)"},
      {"select /* abc", "SELECT(select) LEX_ERROR(/* abc)"},
      {"select /* x */ 1 -- y", "SELECT(select) COMMENT(/* x */) NUMBER(1) COMMENT(-- y)"},
      {"--x\n// y\n/**/ /***/", "COMMENT(--x\n) COMMENT(// y\n) COMMENT(/**/) COMMENT(/***/)"},
      {"@@version _x1 SeLeCt", "ID(@@version) ID(_x1) SELECT(select)"},
      {"`a1`  `1a` ", "ID(a1) LEX_ERROR(1) NUMBER(1) ID(a) LEX_ERROR( )"},
      {"`ab", "LEX_ERROR(ab)"},
      {"`", "LEX_ERROR()"},
      {"select 1;", "SELECT(select) NUMBER(1) ;"},
      {"", ""},
      {" \t\r\n", ""},
      {"a\xc3\xa9", "ID(a) LEX_ERROR(\xc3) LEX_ERROR(\xa9)"},
  };
  // Streams the input text into the failure message, so a failing row can be told apart from the
  // others.
  for (const Case& c : cases) EXPECT_EQ(scanAll(c.text), c.tokens) << "text: " << c.text;
}

TEST(Tokenizer, StringEscapesAndQuotes) {
  struct Case {
    std::string_view text;
    std::string_view content;
  };
  // An unknown escape such as \q keeps the letter, and a doubled delimiter yields one quote while
  // the other quote kind stays as is. The 9 is passed because the content starts with NUL, which
  // would end a length taken from the literal. The nine bytes are NUL, ', ", \b, \n, \r, \t, \x1a
  // and \.
  const Case cases[] = {
      {"\"a\\nb\"", "a\nb"},
      {"'\\q'", "q"},
      {"'\\0\\'\\\"\\b\\n\\r\\t\\Z\\\\'", std::string_view("\0'\"\b\n\r\t\x1a\\", 9)},
      {"\"say \"\"hi\"\" 'x'\"", "say \"hi\" 'x'"},
      {"'line\nfeed'", "line\nfeed"},
      {"''", ""},
  };
  for (const Case& c : cases) {
    Tokenizer tok(c.text);
    Token t = tok.Scan();
    EXPECT_EQ(t.kind, kString) << c.text;
    EXPECT_EQ(t.text, c.content) << c.text;
    // Ending right after the string shows that the closing quote was consumed.
    EXPECT_EQ(tok.Scan().kind, 0);
  }
}

TEST(Tokenizer, KindNumbersAndKeywords) {
  // Kinds are numbered consecutively, so kId at 57379 lies 33 after kLexError.
  EXPECT_EQ(kLexError, 57346);
  EXPECT_EQ(kId, 57379);
  EXPECT_EQ(kString, 57380);
  EXPECT_EQ(kNumber, 57381);
  EXPECT_EQ(kValueArg, 57382);
  EXPECT_EQ(kListArg, 57383);
  EXPECT_EQ(kComment, 57384);
  EXPECT_EQ(kExplain, 57430);
  EXPECT_EQ(KeywordKind("STRAIGHT_JOIN"), kStraightJoin);
  EXPECT_EQ(KeywordKind("Null"), kNull);
  EXPECT_EQ(KeywordKind("select1"), 0);
  // COMMENT is a kind name but not a keyword.
  EXPECT_EQ(KeywordKind("comment"), 0);
  EXPECT_EQ(KeywordKind(""), 0);
  // Every keyword scans to its own kind.
  int keywords = 0;
  // 85 named kinds minus 14 non-keywords (LEX_ERROR, ID, STRING, NUMBER, VALUE_ARG, LIST_ARG,
  // COMMENT, LE, GE, NE, NULL_SAFE_EQUAL, SHIFT_LEFT, SHIFT_RIGHT, UNARY) gives the 71 checked
  // below. Lowercasing tests Scan on lowercase input.
  for (int kind = kFirstNamedKind; kind <= kLastNamedKind; ++kind) {
    std::string word(TokenName(kind));
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (KeywordKind(word) == 0) continue;
    ++keywords;
    Tokenizer tok(word);
    EXPECT_EQ(tok.Scan().kind, kind) << word;
  }
  EXPECT_EQ(keywords, 71);
}

TEST(Tokenizer, LexSkipsCommentsUnlessAllowed) {
  for (bool allow : {false, true}) {
    Tokenizer tok("select /* x */ 1 -- y");
    tok.AllowComments = allow;
    std::vector<std::string> got;
    std::string_view value;
    for (int kind; (kind = tok.Lex(&value)) != 0;) {
      // SELECT prints no value because Lex stores text only for ID, STRING, NUMBER, VALUE_ARG,
      // LIST_ARG and COMMENT.
      got.push_back(std::string(TokenName(kind)) +
                    (kind == kSelect ? "" : ":" + std::string(value)));
    }
    if (allow) {
      EXPECT_EQ(
          got, (std::vector<std::string>{"SELECT", "COMMENT:/* x */", "NUMBER:1", "COMMENT:-- y"}));
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"SELECT", "NUMBER:1"}));
    }
  }
}

TEST(Tokenizer, PositionCountsReadsIncludingEndOfInput) {
  Tokenizer tok("ab");
  EXPECT_EQ(tok.Position, 0);
  tok.Scan();  // reads a, b and the end
  EXPECT_EQ(tok.Position, 3);
  tok.Scan();  // every scan at the end reads once more
  tok.Scan();
  EXPECT_EQ(tok.Position, 5);

  // ForceEOF returns end of input before any read, so Position stays 0.
  Tokenizer forced("select a");
  forced.ForceEOF = true;
  EXPECT_EQ(forced.Scan().kind, 0);
  EXPECT_EQ(forced.Position, 0);
}

TEST(Tokenizer, NulByteAfterTokenIsSkipped) {
  // A NUL right after a token looks like "nothing read yet" and is read over;
  // elsewhere it is an unknown character.
  EXPECT_EQ(scanAll(std::string_view("a\0b", 3)), "ID(a) ID(b)");
  // The space puts the NUL after a blank instead of right after a token. The 24 is passed because
  // the expected text contains a NUL.
  EXPECT_EQ(scanAll(std::string_view("a \0b", 4)), std::string("ID(a) LEX_ERROR(\0) ID(b)", 24));
}

TEST(Tokenizer, ErrorMessageNamesLastTokenText) {
  Tokenizer tok("select # from");
  std::string_view value;
  tok.Lex(&value);
  tok.Lex(&value);
  // Position 9 counts the six letters, the space that ends "select", the '#', and the space read
  // to finish '#'.
  tok.Error("syntax error");
  EXPECT_EQ(tok.LastError, "syntax error at position 9 near '#'");

  Tokenizer noText("select 1;");
  noText.Lex(&value);
  noText.Lex(&value);
  noText.Lex(&value);  // ";" carries no text
  noText.Error("syntax error");
  // The reads are 7 for "select ", 8 and 9 for '1' and ';', and 10 for the end read after ';'.
  // There is no "near" part because ';' has no text.
  EXPECT_EQ(noText.LastError, "syntax error at position 10");
}

}  // namespace
}  // namespace korvane::sqlparser
