// Copyright korvane authors.
#include "client/graph/sqlparser/parse.h"

#include <utf8proc.h>

#include <array>
#include <cstring>
#include <functional>

#include "base/text.h"
#include "client/graph/sqlparser/parse_context.h"
#include "client/graph/sqlparser/sql.tab.hh"

namespace korvane::sqlparser {
namespace {

using tk = SqlParser::token;

// The parser's token for each named tokenizer kind, in the tokenizer's order.
// clang-format off
constexpr std::array<SqlParser::token_kind_type, kLastNamedKind - kFirstNamedKind + 1> kTokenMap = {
    tk::LEX_ERROR, tk::SELECT, tk::INSERT, tk::UPDATE, tk::DELETE, tk::FROM, tk::WHERE,
    tk::GROUP, tk::HAVING, tk::ORDER, tk::BY, tk::LIMIT, tk::OFFSET, tk::FOR, tk::ALL,
    tk::DISTINCT, tk::AS, tk::EXISTS, tk::IN, tk::IS, tk::LIKE, tk::BETWEEN, tk::NULLX,
    tk::ASC, tk::DESC, tk::VALUES, tk::INTO, tk::DUPLICATE, tk::KEY, tk::DEFAULT, tk::SET,
    tk::LOCK, tk::KEYRANGE, tk::ID, tk::STRING, tk::NUMBER, tk::VALUE_ARG, tk::LIST_ARG,
    tk::COMMENT, tk::LE, tk::GE, tk::NE, tk::NULL_SAFE_EQUAL, tk::UNION, tk::MINUS,
    tk::EXCEPT, tk::INTERSECT, tk::JOIN, tk::STRAIGHT_JOIN, tk::LEFT, tk::RIGHT, tk::INNER,
    tk::OUTER, tk::CROSS, tk::NATURAL, tk::USE, tk::FORCE, tk::ON, tk::OR, tk::AND, tk::NOT,
    tk::SHIFT_LEFT, tk::SHIFT_RIGHT, tk::UNARY, tk::CASE, tk::WHEN, tk::THEN, tk::ELSE,
    tk::END, tk::CREATE, tk::ALTER, tk::DROP, tk::RENAME, tk::ANALYZE, tk::TABLE, tk::INDEX,
    tk::VIEW, tk::TO, tk::IGNORE, tk::IF, tk::UNIQUE, tk::USING, tk::SHOW, tk::DESCRIBE,
    tk::EXPLAIN,
};
// clang-format on

constexpr const char kTooDeep[] = "max nesting level reached";

}  // namespace

std::string_view ParseContext::Keep(std::string_view s) {
  // Views into the statement text (which the Arena owns) stay valid; anything
  // else (decoded strings in the tokenizer's scratch buffer) is copied.
  std::less<const char*> before;
  const char* begin = text_.data();
  const char* end = begin + text_.size();
  if (s.empty() || (!before(s.data(), begin) && !before(end, s.data() + s.size()))) return s;
  return arena_->Copy(s);
}

std::string_view ParseContext::LowerAscii(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !(s[i] >= 'A' && s[i] <= 'Z')) ++i;
  if (i == s.size()) return s;
  char* out = arena_->Allocate(s.size());
  for (size_t j = 0; j < s.size(); ++j) {
    const char c = s[j];
    out[j] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(out, s.size());
}

std::string_view ParseContext::LowerUnicode(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return LowerAscii(s);
  // Per code point; an invalid byte becomes U+FFFD.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    const char32_t r = text::DecodeRune(s, i, &len);
    text::AppendRune(out,
                     static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += len;
  }
  return arena_->Copy(out);
}

std::string_view ParseContext::Concat(std::string_view a, std::string_view b) {
  char* out = arena_->Allocate(a.size() + b.size());
  std::memcpy(out, a.data(), a.size());
  std::memcpy(out + a.size(), b.data(), b.size());
  return std::string_view(out, a.size() + b.size());
}

int yylex(SqlParser::value_type* value, ParseContext& ctx) {
  if (ctx.tooDeep) {
    // The tree is already too deep: stop before reading further. YYerror makes
    // the parser fail without a message of its own.
    ctx.tok().Error(kTooDeep);
    return tk::YYerror;
  }
  std::string_view text;
  const int kind = ctx.tok().Lex(&text);
  if (kind <= 0) return tk::YYEOF;
  if (kind < 256) return kind;  // characters outside the grammar count as unknown
  if (kind < kFirstNamedKind || kind > kLastNamedKind) return tk::YYUNDEF;
  // An executable comment ("/*!...*/") is SQL that MySQL runs, literals and
  // all; kept as a comment it would go out verbatim. Such a statement is not
  // ours to print.
  if (kind == kComment && text.starts_with("/*!")) {
    ctx.tok().Error("executable comment");
    return tk::YYerror;
  }
  if (kind == kString && ctx.tok().StringQuote == '\'') {
    value->sv = ctx.Keep(text);
    return tk::SQ_STRING;
  }
  const SqlParser::token_kind_type token = kTokenMap[kind - kFirstNamedKind];
  switch (kind) {
    case kId:
    case kString:
    case kNumber:
    case kValueArg:
    case kListArg:
    case kComment:
      value->sv = ctx.Keep(text);
      break;
    default:
      break;
  }
  return token;
}

void SqlParser::error(const std::string& message) { ctx.tok().Error(message); }

Result<ParsedStatement> Parse(std::string_view sql) {
  // Trees take a few times the size of their text; start the Arena near that.
  auto arena = std::make_unique<Arena>(std::max<size_t>(1024, sql.size() * 4));
  const std::string_view text = arena->Copy(sql);
  Tokenizer tok(text);
  // The generated parser builds a 200-entry stack when it is made; each thread
  // keeps one (parse() empties the stack first, keeping its room). Parse is
  // never re-entered on one thread: no action parses.
  struct ThreadParser {
    ParseContext ctx;
    SqlParser parser{ctx};
  };
  thread_local ThreadParser tp;
  ParseContext& ctx = tp.ctx;
  ctx.Start(tok, *arena, text);
  int rc = tp.parser.parse();
  if (rc == 0 && ctx.tooDeep) {
    tok.Error(kTooDeep);
    rc = 1;
  }
  if (rc != 0 || !tok.ParseTree) {
    return Error(tok.LastError.empty() ? std::string("syntax error") : tok.LastError);
  }
  return ParsedStatement(std::move(arena), tok.ParseTree);
}

}  // namespace korvane::sqlparser
