// Copyright korvane authors.
#include "client/graph/value_lexer.h"

#include <gtest/gtest.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace korvane::graph {
namespace {

struct Case {
  std::string in, want;
};

TEST(AnonymizeValues, CommentsWhitespaceAndValues) {
  const Case cases[] = {
      {"a /* x */ b /* y */ c", "a c"},  // to the last "*/"
      {"a -- x -- b -- c", "a c"},       // to the last "--"
      {"a --- b", "a --- b"},            // closing dashes may not overlap the opening ones
      {"a ---- b", "a b"},
      {"a /*/ b", "a /*/ b"},
      {"a /* b", "a /* b"},
      {"a\t\t b", "a\tb"},                  // a run becomes its first character
      {"a\v\vb", "a\v\vb"},                 // vertical tab is no blank here
      {" \xC2\xA0x 1\xE3\x80\x80", "x ?"},  // Unicode white space trimmed at both ends
      {"x.5 and 1.5a", "x? and ?.5a"},
      {"v 1.2.3", "v ?.?"},
      {"\xE2\x82\xAC"
       "5",
       "\xE2\x82\xAC?"},  // a symbol before a number is a boundary
      {"\xC3\xA9"
       "5",
       "\xC3\xA9"
       "5"},                           // a letter is not
      {"x \xD9\xA3", "x ?"},           // Unicode decimal digits
      {"x\xFF 5", "x\xEF\xBF\xBD ?"},  // invalid bytes become U+FFFD when something changed
      {"x\xFF", "x\xFF"},              // and stay when nothing did
      {"'a\"b' \"c'd\"", "? ?"},
      {"'unclosed 5", "'unclosed ?"},
      // Comments end only outside strings, and quotes inside comments pair with nothing.
      {"SELECT '---' AS x FROM t WHERE note LIKE 'secret%' -- end",
       "SELECT ? AS x FROM t WHERE note LIKE ? -- end"},
      {"a -- 'secret'", "a -- ?"},
      {"a -- it's\n'secret' -- don't", "a don't"},
      {"a /* 'x */ b 'secret' c", "a b ? c"},
      {"`a--b` 'secret' `c/*d` 5 `e*/f` 6", "`a--b` ? `c/*d` ? `e*/f` ?"},
      {"`x``y'` 'secret'", "`x``y'` ?"},
      {"a # don't\nb 'secret' # 'x' 5", "a # don't b ? # ? ?"},
      {"'a\\\\' 'b' 'it\\'s' 'c'", "? ? ? ?"},
      {"'a\\' 'b'", "?b'"},  // an escaped quote does not close
      // User information and query values of URLs in free text
      {"to https://admin:hun#ter2@db.example/x?token=tok3n&b=2",
       "to https://?:?@db.example/x?token=?&b=?"},
      {"to //tok3n@db.example/x?token=t", "to //?@db.example/x?token=?"},
  };
  for (const Case& c : cases) EXPECT_EQ(anonymizeValues(c.in), c.want) << c.in;
}

// The value route against a backtracking engine (PCRE2) running patterns of
// its own: one that cuts the text into SQL units (strings with doubled quotes
// and escapes, names, comments), one for the strings and names of a line
// comment that stays, and the number pattern with its word boundary and digits
// spelled out in Unicode classes. The glue between them (which comments go,
// white space) is the rule itself.
class ValuePatternReference {
 public:
  ValuePatternReference() {
    const std::string strings =
        "('(?:[^'\\\\]|\\\\[\\s\\S]|'')*+'|\"(?:[^\"\\\\]|\\\\[\\s\\S]|\"\")*+\")|(`(?:[^`]|``)*+`"
        ")";
    units_ = compile("\\G(?:" + strings + "|(/\\*[\\s\\S]*?\\*/)|(--[^\\n]*)|(#[^\\n]*))");
    lineUnits_ = compile("\\G(?:" + strings + ")");
    const std::string w = "[\\p{L}\\p{Mn}\\p{Nd}\\p{Pc}]";
    const std::string b = "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
    const std::string sqlNumber = "0[xX][0-9a-fA-F]+" + b + "|0[bB][01]+" + b +
                                  "|(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)[eE][+-]?[0-9]+" + b;
    number_ = compile("(^|[^$])" + b + "(?:" + sqlNumber + "|(?:\\p{Nd}*\\.)?\\p{Nd}+" + b + ")");
  }
  ~ValuePatternReference() {
    for (pcre2_code* c : {units_, lineUnits_, number_}) pcre2_code_free(c);
  }
  bool ok() const { return units_ && lineUnits_ && number_; }

  std::string anonymizeValues(std::string_view in) const {
    std::string s;
    for (char c : in) {
      if (c != '\r') s += c;
    }
    // Units: (kind, begin, end), kind 1 string, 2 name, 3 block, 4 "--" and 5 "#" comment.
    struct U {
      int kind;
      size_t begin, end;
    };
    std::vector<U> units;
    for (size_t i = 0; i < s.size();) {
      auto [kind, end] = matchAt(units_, s, i, s.size());
      if (kind != 0) {
        units.push_back({kind, i, end});
        i = end;
      } else {
        i++;
      }
    }
    auto unitAt = [&](size_t p) -> const U* {
      for (const U& u : units) {
        if (u.begin <= p && p < u.end) return &u;
      }
      return nullptr;
    };
    size_t lastBlockClose = 0, lastDashes = std::string::npos;
    for (size_t p = 0; p + 1 < s.size(); p++) {
      const U* u = unitAt(p);
      const U* next = unitAt(p + 1);
      if (s.compare(p, 2, "*/") == 0 &&
          ((u && u->kind == 3 && u->end == p + 2) || (!u && !(next && next->begin == p + 1)))) {
        lastBlockClose = p + 2;
      }
      if (s.compare(p, 2, "--") == 0 && u && u->kind == 4) lastDashes = p;
    }
    std::string t, marks;  // marks: 't' text, 's' string opening, 'r' string rest, 'n' name
    auto emit = [&](std::string_view piece, char mark) {
      for (char c : piece) {
        t += c == '\n' ? ' ' : c;
        marks += mark;
      }
    };
    auto emitUnit = [&](int kind, std::string_view piece) {
      if (kind == 2) return emit(piece, 'n');
      if (piece.size() == 2) return emit(piece, 't');
      emit(piece.substr(0, 1), 's');
      emit(piece.substr(1), 'r');
    };
    auto emitLine = [&](size_t a, size_t b) {
      for (size_t i = a; i < b;) {
        auto [kind, end] = matchAt(lineUnits_, s, i, b);
        if (kind != 0) {
          emitUnit(kind, std::string_view(s).substr(i, end - i));
          i = end;
        } else {
          emit(std::string_view(s).substr(i, 1), 't');
          i++;
        }
      }
    };
    size_t pos = 0;
    for (const U& u : units) {
      if (u.end <= pos) continue;
      if (u.begin < pos) {
        emitLine(pos, u.end);
        pos = u.end;
        continue;
      }
      emit(std::string_view(s).substr(pos, u.begin - pos), 't');
      if (u.kind <= 2) {
        emitUnit(u.kind, std::string_view(s).substr(u.begin, u.end - u.begin));
        pos = u.end;
      } else if (u.kind == 3) {
        pos = lastBlockClose;
      } else if (u.kind == 4 && lastDashes != std::string::npos && lastDashes >= u.begin + 2) {
        pos = lastDashes + 2;
        if (pos < u.end) emitLine(pos, u.end);
        pos = std::max(pos, u.end);
      } else {
        emitLine(u.begin, u.end);
        pos = u.end;
      }
    }
    if (pos < s.size()) emit(std::string_view(s).substr(pos), 't');

    // Runs of blanks become their first, Unicode white space trimmed.
    std::string ct, cm;
    auto blank = [](char c) {
      return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    };
    for (size_t i = 0; i < t.size(); i++) {
      if (blank(t[i]) && i > 0 && blank(t[i - 1])) continue;
      ct += t[i];
      cm += marks[i];
    }
    std::string_view trimmed = text::TrimSpace(ct);
    size_t from = static_cast<size_t>(trimmed.data() - ct.data());
    t = std::string(trimmed);
    marks = cm.substr(from, trimmed.size());

    // Strings go whole; numbers are searched in each stretch of text, from the
    // last rune of a name before it (a kept character) or from its start.
    std::string out;
    size_t i = 0;
    while (i < t.size()) {
      if (marks[i] == 's') {
        out += '?';
        for (i++; i < t.size() && marks[i] == 'r'; i++) {
        }
        continue;
      }
      if (marks[i] == 'n') {
        out += t[i++];
        continue;
      }
      size_t end = i;
      while (end < t.size() && marks[end] == 't') end++;
      size_t at = i > 0 && marks[i - 1] == 'n' ? i - 1 : i;
      if (at < i) out.pop_back();  // the name's last rune may be the kept character
      replaceNumbers(t, at, end, &out);
      i = end;
    }
    return out;
  }

 private:
  static pcre2_code* compile(const std::string& pattern) {
    int err = 0;
    PCRE2_SIZE at = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_UTF,
                         &err, &at, nullptr);
  }

  // The group that matched at i (0: none) and the match's end; the text ends at limit.
  static std::pair<int, size_t> matchAt(pcre2_code* code, const std::string& s, size_t i,
                                        size_t limit) {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), limit, i, 0, md, nullptr);
    std::pair<int, size_t> result{0, i};
    if (rc > 1) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      for (int g = 1; g < rc; g++) {
        if (ov[2 * g] != PCRE2_UNSET) result = {g, ov[1]};
      }
    }
    pcre2_match_data_free(md);
    return result;
  }

  // Copies t[from, end) to out with every number match replaced.
  void replaceNumbers(const std::string& t, size_t from, size_t end, std::string* out) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(number_, nullptr);
    size_t i = from;
    while (i < end && pcre2_match(number_, reinterpret_cast<PCRE2_SPTR>(t.data()), end, i, 0, md,
                                  nullptr) > 0) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      out->append(t, i, ov[3] - i);  // up to and with the kept character
      *out += '?';
      i = ov[1];
    }
    out->append(t, i, end - i);
    pcre2_match_data_free(md);
  }

  pcre2_code* units_ = nullptr;
  pcre2_code* lineUnits_ = nullptr;
  pcre2_code* number_ = nullptr;
};

TEST(AnonymizeValues, AgreesWithTheEnginesOnRandomText) {
  ValuePatternReference reference;
  ASSERT_TRUE(reference.ok());
  // Pieces that steer the matchers: quotes, "$", ".", digits of several scripts,
  // letters, marks, connector punctuation, numbers that are no decimal digits,
  // symbols, comment marks and white space of both kinds.
  const char* pieces[] = {"a", "Z", "_", "0", "5", "9", ".", ".", "$", "'", "'", "\"", "\"", " ",
                          " ", "\t", "\n", "\r", "\v", "\f", "-", "-", "/", "*", "(", ")", ",", ":",
                          "CALL p(", "\xC3\xA9", "\xD9\xA3", "\xF0\x9D\x9F\x8E", "\xCC\x81",
                          "\xE2\x80\xBF", "\xC2\xB2", "\xE2\x85\xAB", "\xE0\xA4\x83",
                          "\xE2\x82\xAC", "\xC2\xA0", "\xE3\x80\x80",
                          // backquotes, escapes and the number forms beyond decimals
                          "`", "\\", "0x1F", "0b1", "e", "E", "+", "#"};
  std::mt19937 rng(2109);
  int mismatches = 0;
  for (int round = 0; round < 30000 && mismatches < 5; round++) {
    std::string in;
    for (size_t len = rng() % 40; len > 0; len--) in += pieces[rng() % std::size(pieces)];
    std::string want = reference.anonymizeValues(in);
    std::string got = anonymizeValues(in);
    if (got != want) {
      mismatches++;
      ADD_FAILURE() << text::Quote(in) << ": got " << text::Quote(got) << ", engines give "
                    << text::Quote(want);
    }
  }
}

// The work of the value route is counted in scan steps, so that growth is
// checked by the machine's speed never.
TEST(AnonymizeValues, WorkGrowsLinearlyOnValuesFullOfQuotes) {
  // Shapes that make backtracking or look-behind matchers quadratic, and
  // unclosed quotes, escapes, comments and digit runs that a lexer could rescan.
  const std::string shapes[] = {"CALL p(", "'", "\"x",  "a'", "'b',", "-",  "/*", "\\'",
                                "'\\",     "`", "-- '", "1",  "0x1",  "1.", "1e"};
  for (const std::string& unit : shapes) {
    auto work = [&](size_t size) {
      std::string t = "CALL p(";
      while (t.size() < size) t += unit;
      size_t steps = 0;
      EXPECT_FALSE(anonymizeValues(t, &steps).empty());
      return static_cast<double>(steps) / static_cast<double>(t.size());
    };
    // Steps per byte stay the same when the text grows eightfold (a quadratic
    // scan would take eight times as many per byte), and stay small.
    const double small = work(1u << 15);
    const double large = work(1u << 18);
    EXPECT_LT(large, small * 1.5 + 1) << unit;
    EXPECT_LT(large, 40.0) << unit;
  }
}

}  // namespace
}  // namespace korvane::graph
