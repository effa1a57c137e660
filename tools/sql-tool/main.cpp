// Copyright korvane authors.
//
// sql-tool: a test-only program that shows what the SQL package makes of one
// statement given on the command line: its tokens, the parse result (the
// canonical text) or the parse error, and the anonymous text. Exit code 0 when
// the statement parses, 1 when it does not, 2 on bad usage.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/text.h"
#include "client/graph/sqlparser/anonymous.h"
#include "client/graph/sqlparser/parse.h"
#include "client/graph/sqlparser/token.h"
#include "client/graph/sqlparser/tracked_buffer.h"

namespace sql = korvane::sqlparser;

namespace {

std::string tokens(std::string_view statement) {
  sql::Tokenizer tok(statement);
  std::string out;
  // Every scan consumes input or reaches its end within two steps; the bound
  // only guards against a scanner fault.
  for (size_t i = 0; i < 2 * statement.size() + 2; ++i) {
    const sql::Token t = tok.Scan();
    if (t.kind == 0) break;
    if (!out.empty()) out.push_back(' ');
    out.append(sql::TokenName(t.kind));
    if (t.has_text) out.append("(" + korvane::text::Quote(t.text) + ")");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sql-tool STATEMENT\n");
    return 2;
  }
  const std::string_view statement = argv[1];
  std::printf("tokens:    %s\n", tokens(statement).c_str());
  auto parsed = sql::Parse(statement);
  if (!parsed.ok()) {
    std::printf("error:     %s\n", parsed.status().message().c_str());
    return 1;
  }
  sql::TrackedBuffer buf;
  buf.Printf("%v", {parsed->statement()});
  std::printf("parsed:    %s\n", buf.String().c_str());
  std::printf("anonymous: %s\n", sql::AnonymousString(parsed->statement(), "?", "...").c_str());
  return 0;
}
