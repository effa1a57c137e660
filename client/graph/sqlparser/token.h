#pragma once
// Copyright korvane authors.
//
// SQL tokenizer: cuts one statement, given as bytes, into tokens for the parser
// and holds the small state that the parser shares with it (comment switch,
// forced end, parenthesis depth, resulting tree, last error). One Tokenizer
// serves one parse and is then dropped; it reads the text it was given and owns
// nothing but a scratch buffer. Token texts are views into the input text, into
// the static keyword table, or (for strings with escapes) into the scratch
// buffer, which the next Scan overwrites. Not thread-safe; the keyword and escape
// tables are immutable and shared by all threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/graph/sqlparser/node.h"

namespace korvane::sqlparser {

// Token kinds. Single-character tokens use the byte value, end of input is 0;
// the named kinds are numbered consecutively from 57346.
// clang-format off
enum TokenKind : int {
  kLexError = 57346, kSelect, kInsert, kUpdate, kDelete, kFrom, kWhere, kGroup, kHaving,
  kOrder, kBy, kLimit, kOffset, kFor, kAll, kDistinct, kAs, kExists, kIn, kIs, kLike,
  kBetween, kNull, kAsc, kDesc, kValues, kInto, kDuplicate, kKey, kDefault, kSet, kLock,
  kKeyrange, kId, kString, kNumber, kValueArg, kListArg, kComment, kLe, kGe, kNe,
  kNullSafeEqual, kUnion, kMinus, kExcept, kIntersect, kJoin, kStraightJoin, kLeft,
  kRight, kInner, kOuter, kCross, kNatural, kUse, kForce, kOn, kOr, kAnd, kNot,
  kShiftLeft, kShiftRight, kUnary, kCase, kWhen, kThen, kElse, kEnd, kCreate, kAlter,
  kDrop, kRename, kAnalyze, kTable, kIndex, kView, kTo, kIgnore, kIf, kUnique, kUsing,
  kShow, kDescribe, kExplain,
};
// clang-format on
inline constexpr int kFirstNamedKind = kLexError;
inline constexpr int kLastNamedKind = kExplain;

// The upper-case name of a kind ("SELECT", "LEX_ERROR"), the character itself
// for single-character kinds, "EOF" for 0, "UNKNOWN" otherwise.
std::string_view TokenName(int kind);

// The keyword kind of a word, matched without regard to case; 0 when the word
// is not a keyword.
int KeywordKind(std::string_view word);

struct Token {
  int kind = 0;
  std::string_view text;
  bool has_text = false;  // tokens without text: end of input, single characters, operators
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : in_(text) {}
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The next token; never fails: text that forms no token is a kLexError token.
  Token Scan();
  // The parser's source of tokens: skips comments unless AllowComments is set,
  // stores the text of ID, STRING, NUMBER, VALUE_ARG, LIST_ARG and COMMENT tokens
  // in *value and remembers the token's text for Error.
  int Lex(std::string_view* value);
  // Records "<message> at position <Position>[ near '<last token text>']".
  void Error(std::string_view message);

  bool AllowComments = false;
  bool ForceEOF = false;
  int64_t Position = 0;  // number of reads so far, one ahead of the consumed characters
  std::string LastError;
  Statement ParseTree;
  int nesting = 0;       // open parentheses, counted by the parser
  char StringQuote = 0;  // the quote that delimited the last string scanned

  // Index in the text of the first character not yet consumed.
  size_t Offset() const { return cur(); }

 private:
  static constexpr uint16_t kEndOfInput = 256;
  // Reads one byte into lastChar_ (kEndOfInput at the end); every call counts.
  void next() {
    lastChar_ = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : kEndOfInput;
    ++Position;
  }
  // Index of lastChar_ in the input (the input size at its end).
  size_t cur() const { return lastChar_ == kEndOfInput ? in_.size() : pos_ - 1; }
  void skipBlank();
  Token scanIdentifier();
  Token scanLiteralIdentifier();
  Token scanBindVar();
  Token scanPositionedBindVar();
  Token scanNumber(bool seenDecimalPoint, size_t start);
  void scanMantissa(int base);
  Token scanString(uint16_t delim, int kind);
  Token scanCommentType1(size_t start);
  Token scanCommentType2(size_t start);
  Token slice(int kind, size_t start) const;

  std::string_view in_;
  size_t pos_ = 0;         // index of the next byte to read
  uint16_t lastChar_ = 0;  // current character; 256 at end of input
  std::optional<std::string_view> lasToken_;
  std::string scratch_;  // decoded string contents
};

// A new tokenizer over text, which must outlive it.
inline Tokenizer NewStringTokenizer(std::string_view text) { return Tokenizer(text); }

// text with every closed string and every number, read by the rules of Scan,
// replaced by replacement; words (digits inside them included), backquoted
// names, an unclosed quote and everything else stay byte for byte. For free text
// such as comments, which the parser keeps as written.
std::string ReplaceLiterals(std::string_view text, std::string_view replacement);

}  // namespace korvane::sqlparser
