// Copyright korvane authors.
#include "client/graph/sqlparser/token.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace korvane::sqlparser {
namespace {

// Pairs a lower-case spelling with its token kind; both keyword lookups return entries of
// kKeywords.
struct Keyword {
  std::string_view word;
  int kind;
};

// Sorted by word, which keeps the list easy to check.
// clang-format off
constexpr std::array<Keyword, 71> kKeywords = {{
    {"all", kAll},           {"alter", kAlter},
    {"analyze", kAnalyze},   {"and", kAnd},
    {"as", kAs},             {"asc", kAsc},
    {"between", kBetween},   {"by", kBy},
    {"case", kCase},         {"create", kCreate},
    {"cross", kCross},       {"default", kDefault},
    {"delete", kDelete},     {"desc", kDesc},
    {"describe", kDescribe}, {"distinct", kDistinct},
    {"drop", kDrop},         {"duplicate", kDuplicate},
    {"else", kElse},         {"end", kEnd},
    {"except", kExcept},     {"exists", kExists},
    {"explain", kExplain},   {"for", kFor},
    {"force", kForce},       {"from", kFrom},
    {"group", kGroup},       {"having", kHaving},
    {"if", kIf},             {"ignore", kIgnore},
    {"in", kIn},             {"index", kIndex},
    {"inner", kInner},       {"insert", kInsert},
    {"intersect", kIntersect}, {"into", kInto},
    {"is", kIs},             {"join", kJoin},
    {"key", kKey},           {"keyrange", kKeyrange},
    {"left", kLeft},         {"like", kLike},
    {"limit", kLimit},       {"lock", kLock},
    {"minus", kMinus},       {"natural", kNatural},
    {"not", kNot},           {"null", kNull},
    {"offset", kOffset},     {"on", kOn},
    {"or", kOr},             {"order", kOrder},
    {"outer", kOuter},       {"rename", kRename},
    {"right", kRight},       {"select", kSelect},
    {"set", kSet},           {"show", kShow},
    {"straight_join", kStraightJoin}, {"table", kTable},
    {"then", kThen},         {"to", kTo},
    {"union", kUnion},       {"unique", kUnique},
    {"update", kUpdate},     {"use", kUse},
    {"using", kUsing},       {"values", kValues},
    {"view", kView},         {"when", kWhen},
    {"where", kWhere},
}};
// clang-format on
constexpr size_t kLongestKeyword = 13;  // "straight_join"

// The strict < also rejects a duplicate word, and the static_assert runs the check at compile
// time.
constexpr bool sortedKeywords() {
  for (size_t i = 1; i < kKeywords.size(); ++i) {
    if (!(kKeywords[i - 1].word < kKeywords[i].word)) return false;
  }
  return true;
}
static_assert(sortedKeywords());

// clang-format off
constexpr std::array<std::string_view, kLastNamedKind - kFirstNamedKind + 1> kNames = {
    "LEX_ERROR", "SELECT", "INSERT", "UPDATE", "DELETE", "FROM", "WHERE", "GROUP", "HAVING",
    "ORDER", "BY", "LIMIT", "OFFSET", "FOR", "ALL", "DISTINCT", "AS", "EXISTS", "IN", "IS",
    "LIKE", "BETWEEN", "NULL", "ASC", "DESC", "VALUES", "INTO", "DUPLICATE", "KEY", "DEFAULT",
    "SET", "LOCK", "KEYRANGE", "ID", "STRING", "NUMBER", "VALUE_ARG", "LIST_ARG", "COMMENT",
    "LE", "GE", "NE", "NULL_SAFE_EQUAL", "UNION", "MINUS", "EXCEPT", "INTERSECT", "JOIN",
    "STRAIGHT_JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "CROSS", "NATURAL", "USE", "FORCE",
    "ON", "OR", "AND", "NOT", "SHIFT_LEFT", "SHIFT_RIGHT", "UNARY", "CASE", "WHEN", "THEN",
    "ELSE", "END", "CREATE", "ALTER", "DROP", "RENAME", "ANALYZE", "TABLE", "INDEX", "VIEW",
    "TO", "IGNORE", "IF", "UNIQUE", "USING", "SHOW", "DESCRIBE", "EXPLAIN",
};
// clang-format on
static_assert(kExplain == 57430 && kId == 57379 && kComment == 57384);

// '_' and '@' count as letters, so "@@x" and "straight_join" scan as single words.
bool isLetter(uint16_t ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '@';
}
bool isDigit(uint16_t ch) { return ch >= '0' && ch <= '9'; }
bool isBlank(uint16_t ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// Any character that is not a hex digit maps to 16, above every base scanMantissa is given, so it
// always ends a mantissa.
int digitVal(uint16_t ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return 16;
}

// The byte that a backslash sequence stands for.
char unescape(uint16_t ch) {
  // "\Z" yields byte 0x1a; anything else, such as \' or \\, yields the character itself.
  switch (ch) {
    case '0':
      return '\0';
    case 'b':
      return '\b';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'Z':
      return '\x1a';
    default:
      return static_cast<char>(ch);  // quotes, backslash and any other byte
  }
}

}  // namespace

std::string_view TokenName(int kind) {
  // One byte per character kind gives a stable place for the one-character views returned below.
  static const std::array<char, 256> chars = [] {
    std::array<char, 256> a{};
    for (int i = 0; i < 256; ++i) a[i] = static_cast<char>(i);
    return a;
  }();
  if (kind == 0) return "EOF";
  // Kinds 1 to 255 are the single characters themselves, so kind '(' is named "(".
  if (kind > 0 && kind < 256) return std::string_view(&chars[kind], 1);
  // Named kinds are consecutive, so kind minus kFirstNamedKind indexes kNames.
  if (kind >= kFirstNamedKind && kind <= kLastNamedKind) return kNames[kind - kFirstNamedKind];
  return "UNKNOWN";
}

namespace {

// Open-addressing hash of the lower-case keywords: one hash and one compare per
// identifier, which matters since every word of a statement is looked up.
constexpr size_t kKeywordSlots = 256;

// A multiply-xor hash over the bytes; constexpr so the table below can be filled at compile time.
constexpr uint32_t hashWord(std::string_view lower) {
  uint32_t h = 2166136261u;
  for (char c : lower) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

struct KeywordTable {
  std::array<int16_t, kKeywordSlots> slot{};  // index into kKeywords plus one; 0 is empty
};

// Linear probing: a keyword whose slot is taken goes to the next free one. 71 keywords in 256
// slots leave free slots, so every probe, here and in findKeyword, ends.
constexpr KeywordTable buildKeywordTable() {
  KeywordTable t;
  for (size_t i = 0; i < kKeywords.size(); ++i) {
    size_t at = hashWord(kKeywords[i].word) % kKeywordSlots;
    while (t.slot[at] != 0) at = (at + 1) % kKeywordSlots;
    t.slot[at] = static_cast<int16_t>(i + 1);
  }
  return t;
}
constexpr KeywordTable kKeywordTable = buildKeywordTable();

// Words that are empty or longer than straight_join cannot be keywords, and that bound also keeps
// the copy inside lower. Only A to Z are lowered, so "SELECT" and "Select" both look up "select".
const Keyword* findKeyword(std::string_view word) {
  if (word.empty() || word.size() > kLongestKeyword) return nullptr;
  char lower[kLongestKeyword];
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lower, word.size());
  // The probe follows the same sequence as the build and stops at the first empty slot, since a
  // present keyword would have been placed before it.
  for (size_t at = hashWord(key) % kKeywordSlots;; at = (at + 1) % kKeywordSlots) {
    const int16_t entry = kKeywordTable.slot[at];
    if (entry == 0) return nullptr;
    const Keyword& k = kKeywords[static_cast<size_t>(entry - 1)];
    if (k.word == key) return &k;
  }
}

}  // namespace

// Returns 0 for a word that is not a keyword.
int KeywordKind(std::string_view word) {
  const Keyword* k = findKeyword(word);
  return k ? k->kind : 0;
}

// The text is a view of the input from start up to the current position, so it lives only as long
// as the input does.
Token Tokenizer::slice(int kind, size_t start) const {
  return Token{kind, in_.substr(start, cur() - start), true};
}

// Scan reads one character ahead: lastChar_ holds the next unconsumed character and cur() its
// offset.
Token Tokenizer::Scan() {
  if (ForceEOF) return Token{};
  if (lastChar_ == 0) next();
  skipBlank();
  const uint16_t ch = lastChar_;
  if (isLetter(ch)) return scanIdentifier();
  if (isDigit(ch)) return scanNumber(false, cur());
  if (ch == ':') return scanBindVar();
  if (ch == '$') return scanPositionedBindVar();

  // start is taken before consuming ch, so a sliced token includes it.
  const size_t start = cur();
  next();
  switch (ch) {
    case kEndOfInput:
      return Token{};
    case '%':
    case '&':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '^':
    case '|':
    case '~':
      // Single-character tokens use the character as their kind and carry no text.
      return Token{ch};
    case '!':
      if (lastChar_ == '=') {
        next();
        return Token{kNe};
      }
      // A '!' not followed by '=' is a lexical error whose text is the '!'.
      return slice(kLexError, start);
    case '\'':
    case '"':
      // StringQuote remembers which quote opened the string; both kinds give kString.
      StringQuote = static_cast<char>(ch);
      return scanString(ch, kString);
    case '-':
      if (lastChar_ == '-') {
        next();
        // "--" starts a line comment at once, so in "a--b" the b is comment; a lone '-' is a token
        // of its own.
        return scanCommentType1(start);
      }
      return Token{'-'};
    case '.':
      // A '.' directly followed by a digit starts a number, as in ".5"; otherwise it is a token.
      if (isDigit(lastChar_)) return scanNumber(true, start);
      return Token{'.'};
    case '/':
      if (lastChar_ == '*') {
        next();
        return scanCommentType2(start);
      }
      if (lastChar_ == '/') {
        next();
        return scanCommentType1(start);
      }
      return Token{'/'};
    case '<':
      if (lastChar_ == '<') {
        next();
        return Token{kShiftLeft};
      }
      if (lastChar_ == '=') {
        next();
        // After "<=" a '>' makes the null-safe "<=>"; "<>" is a second spelling of kNe.
        if (lastChar_ == '>') {
          next();
          return Token{kNullSafeEqual};
        }
        return Token{kLe};
      }
      if (lastChar_ == '>') {
        next();
        return Token{kNe};
      }
      return Token{'<'};
    case '>':
      if (lastChar_ == '=') {
        next();
        return Token{kGe};
      }
      if (lastChar_ == '>') {
        next();
        return Token{kShiftRight};
      }
      return Token{'>'};
    case '?':
      // '?' keeps its text, so an unnamed argument reaches the parser with text like a named one.
      return slice(kValueArg, start);
    case '`':
      // The opening backquote is already consumed.
      return scanLiteralIdentifier();
    default:
      // Any other byte becomes a one-character error token.
      return slice(kLexError, start);
  }
}

// Comments are dropped unless AllowComments is set. value is written only for kinds that carry
// text, and the last token's text is kept for the "near" part of Error.
int Tokenizer::Lex(std::string_view* value) {
  Token t;
  do {
    t = Scan();
  } while (t.kind == kComment && !AllowComments);
  switch (t.kind) {
    case kId:
    case kString:
    case kNumber:
    case kValueArg:
    case kListArg:
    case kComment:
      *value = t.text;
      break;
    default:
      break;
  }
  lasToken_ = t.has_text ? std::optional<std::string_view>(t.text) : std::nullopt;
  return t.kind;
}

// Formats "<message> at position N near '<text>'", or drops the near part when the last token had
// no text; Position is used as it stands.
void Tokenizer::Error(std::string_view message) {
  if (lasToken_) {
    LastError = fmt::format("{} at position {} near '{}'", message, Position, *lasToken_);
  } else {
    LastError = fmt::format("{} at position {}", message, Position);
  }
}

void Tokenizer::skipBlank() {
  while (isBlank(lastChar_)) next();
}

Token Tokenizer::scanIdentifier() {
  const size_t start = cur();
  while (isLetter(lastChar_) || isDigit(lastChar_)) next();
  std::string_view word = in_.substr(start, cur() - start);
  if (const Keyword* k = findKeyword(word)) return Token{k->kind, k->word, true};
  return Token{kId, word, true};
}

Token Tokenizer::scanLiteralIdentifier() {
  const size_t start = cur();
  // Only letters may follow the backquote.
  if (!isLetter(lastChar_)) {
    // The offending character stays unread; at the end of input there is none.
    return Token{kLexError, in_.substr(start, lastChar_ == kEndOfInput ? 0 : 1), true};
  }
  while (isLetter(lastChar_) || isDigit(lastChar_)) next();
  // A name holding anything but letters and digits, or lacking its closing backquote, is an error.
  if (lastChar_ != '`') return slice(kLexError, start);
  Token t = slice(kId, start);
  // The closing backquote is consumed after slicing, so the text excludes both backquotes:
  // "`order`" gives kId "order".
  next();
  return t;
}

// ":a" gives kValueArg and "::ids" gives kListArg; the text keeps the colons, and dots are allowed
// after the first letter.
Token Tokenizer::scanBindVar() {
  const size_t start = cur();
  int kind = kValueArg;
  next();
  if (lastChar_ == ':') {
    kind = kListArg;
    next();
  }
  if (!isLetter(lastChar_)) return slice(kLexError, start);
  while (isLetter(lastChar_) || isDigit(lastChar_) || lastChar_ == '.') next();
  return slice(kind, start);
}

// "$1" gives kValueArg with text "$1"; '$' without a digit is an error.
Token Tokenizer::scanPositionedBindVar() {
  const size_t start = cur();
  next();
  if (!isDigit(lastChar_)) return slice(kLexError, start);
  while (isDigit(lastChar_)) next();
  return slice(kValueArg, start);
}

void Tokenizer::scanMantissa(int base) {
  while (digitVal(lastChar_) < base) next();
}

// seenDecimalPoint is true when Scan has already consumed the '.', as for ".5"; start then points
// at the dot.
Token Tokenizer::scanNumber(bool seenDecimalPoint, size_t start) {
  if (seenDecimalPoint) {
    scanMantissa(10);
  } else {
    if (lastChar_ == '0') {
      next();
      // Hex numbers return right after their digits, so "0x1F" takes no fraction or exponent.
      if (lastChar_ == 'x' || lastChar_ == 'X') {
        next();
        scanMantissa(16);
        return slice(kNumber, start);
      }
      // A leading 0 reads octal digits; an 8 or 9 is allowed only if a fraction or exponent
      // follows: "017" is a number, "019" an error, "09.5" a number.
      scanMantissa(8);
      bool octal = true;
      if (lastChar_ == '8' || lastChar_ == '9') {
        scanMantissa(10);
        octal = false;
      }
      if (lastChar_ != '.' && lastChar_ != 'e' && lastChar_ != 'E') {
        return slice(octal ? kNumber : kLexError, start);
      }
    } else {
      scanMantissa(10);
    }
    if (lastChar_ == '.') {
      next();
      scanMantissa(10);
    }
  }
  // Worked through "1.5e-3": mantissa 1, '.', mantissa 5, then 'e', the sign and 3.
  if (lastChar_ == 'e' || lastChar_ == 'E') {
    next();
    if (lastChar_ == '+' || lastChar_ == '-') next();
    scanMantissa(10);
  }
  return slice(kNumber, start);
}

Token Tokenizer::scanString(uint16_t delim, int kind) {
  // While the content has no escape or doubled quote it is a view into the
  // input; the first one switches to the scratch buffer.
  const size_t start = cur();
  bool plain = true;
  auto toScratch = [&](size_t end) {
    if (plain) {
      scratch_.assign(in_.substr(start, end - start));
      plain = false;
    }
  };
  auto collected = [&](size_t end) -> std::string_view {
    // A scratch view stays valid only until the next string that needs scratch_ overwrites it.
    return plain ? in_.substr(start, end - start) : std::string_view(scratch_);
  };
  for (;;) {
    const uint16_t ch = lastChar_;
    const size_t at = cur();
    next();
    if (ch == delim) {
      // A doubled delimiter stands for one, so 'it''s' collects it's.
      if (lastChar_ == delim) {
        toScratch(at);
        next();
        scratch_.push_back(static_cast<char>(delim));
        continue;
      }
      return Token{kind, collected(at), true};
    }
    if (ch == '\\') {
      toScratch(at);
      // A backslash as the last character leaves the string unclosed, which is an error.
      if (lastChar_ == kEndOfInput) return Token{kLexError, collected(at), true};
      scratch_.push_back(unescape(lastChar_));
      next();
      continue;
    }
    // Input that ends before the closing quote is an error carrying what was collected so far.
    if (ch == kEndOfInput) return Token{kLexError, collected(at), true};
    if (!plain) scratch_.push_back(static_cast<char>(ch));
  }
}

// Consumes up to and including the newline, so the comment text ends with it; at end of input the
// comment simply ends there.
Token Tokenizer::scanCommentType1(size_t start) {
  while (lastChar_ != kEndOfInput) {
    const bool lineFeed = lastChar_ == '\n';
    next();
    if (lineFeed) break;
  }
  return slice(kComment, start);
}

Token Tokenizer::scanCommentType2(size_t start) {
  for (;;) {
    if (lastChar_ == '*') {
      next();
      if (lastChar_ == '/') {
        next();
        return slice(kComment, start);
      }
      continue;
    }
    if (lastChar_ == kEndOfInput) return slice(kLexError, start);
    next();
  }
}

// Replaces every closed string and every number with replacement, leaving identifiers, backquoted
// names and unclosed quotes as they are: "a = 'x' and b1 = 2" becomes "a = ? and b1 = ?" for "?".
std::string ReplaceLiterals(std::string_view text, std::string_view replacement) {
  // 256 is past every byte value, so past the end no letter, digit or quote check matches.
  constexpr uint16_t kEnd = 256;
  const size_t n = text.size();
  auto at = [&](size_t i) -> uint16_t {
    return i < n ? static_cast<unsigned char>(text[i]) : kEnd;
  };
  // Positions that a string scan stepped on without finding its close, per
  // quote: a later scan that reaches one cannot close either, which keeps a
  // text full of unclosed quotes linear.
  std::string dead(n, '\0');
  // The end of the closed string opened by the quote at i, or npos.
  auto closeOf = [&](size_t i) -> size_t {
    const uint16_t q = at(i);
    // dead holds one bit per quote kind, 1 for ' and 2 for ", so a dead single-quote scan does not
    // stop a double-quoted one.
    const char bit = q == '\'' ? 1 : 2;
    size_t p = i + 1;
    // Backslash pairs and doubled quotes are stepped over whole; p may pass n by one after a
    // trailing backslash.
    for (; p < n && !(dead[p] & bit);) {
      const uint16_t c = at(p);
      if (c == '\\') {
        p += 2;
      } else if (c == q && at(p + 1) == q) {
        p += 2;
      } else if (c == q) {
        return p + 1;
      } else {
        ++p;
      }
    }
    // Marks the positions the failed scan stepped on, with the same steps. In "it's x's" the quote
    // at 2 scans to the end and marks 3 to 7; the quote at 6 then stops at once on 7, so each
    // position is scanned once per quote kind.
    for (size_t k = i + 1; k < n && k < p;) {
      dead[k] |= bit;
      k += (at(k) == '\\' || (at(k) == q && at(k + 1) == q)) ? 2 : 1;
    }
    return std::string_view::npos;
  };

  std::string out;
  size_t copied = 0;  // text before this index is in out
  // Appends the text between the last replacement and from, then replacement, and moves copied
  // past the literal.
  auto replace = [&](size_t from, size_t to) {
    out.append(text.substr(copied, from - copied));
    out.append(replacement);
    copied = to;
  };
  for (size_t i = 0; i < n;) {
    const uint16_t c = at(i);
    // Identifiers are skipped whole, so the digit of "b1" is never taken for a number.
    if (isLetter(c)) {
      while (isLetter(at(i)) || isDigit(at(i))) ++i;
    } else if (c == '`') {
      // A name may hold quotes; they open nothing.
      const size_t close = text.find('`', i + 1);
      // An unclosed backquote skips only itself.
      i = close == std::string_view::npos ? i + 1 : close + 1;
    } else if (c == '\'' || c == '"') {
      const size_t end = closeOf(i);
      // An unclosed quote is an apostrophe of the prose, not a string.
      if (end == std::string_view::npos) {
        ++i;
      } else {
        replace(i, end);
        i = end;
      }
    } else if (isDigit(c) || (c == '.' && isDigit(at(i + 1)))) {
      // A fresh Tokenizer over the rest finds the number's length, so "1.5e-3" or "0x1F" is
      // replaced as one literal.
      Tokenizer t(text.substr(i));
      (void)t.Scan();
      replace(i, i + t.Offset());
      i += t.Offset();
    } else {
      ++i;
    }
  }
  // copied stays 0 only when nothing was replaced, since each replacement ends past its start.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace korvane::sqlparser
