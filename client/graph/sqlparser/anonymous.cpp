// Copyright korvane authors.
#include "client/graph/sqlparser/anonymous.h"

#include "client/graph/sqlparser/ast.h"
#include "client/graph/sqlparser/token.h"
#include "client/graph/sqlparser/tracked_buffer.h"

namespace korvane::sqlparser {
namespace {

// Items that print whole inside a collapsed list: sub-queries, function calls,
// placeholders and stars, also as the value of a select expression.
bool isKept(const SQLNode* item) {
  // A null item, such as an absent select value, counts as plain and is collapsed into the run
  // around it.
  if (item == nullptr) return false;
  switch (item->kind()) {
    case NodeKind::kSubquery:
    case NodeKind::kFuncExpr:
    case NodeKind::kValArg:
    case NodeKind::kListArg:
    case NodeKind::kStarExpr:
      return true;
    // A select expression is kept only for the kind of its value, so "a AS x" collapses to a bare
    // replacement and loses its alias, while "(select 1) as y" prints whole with the alias.
    case NodeKind::kNonStarExpr: {
      const SQLNode* expr = static_cast<const NonStarExpr*>(item)->Expr.get();
      if (expr == nullptr) return false;
      switch (expr->kind()) {
        case NodeKind::kSubquery:
        case NodeKind::kFuncExpr:
        case NodeKind::kValArg:
        case NodeKind::kListArg:
          return true;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

// Prints a list with runs of collapsible items replaced.
template <typename Items>
void formatCollapsed(TrackedBuffer& buf, const Items& items, std::string_view singleReplacement,
                     std::string_view multiReplacement) {
  // The prefix stays empty until the first text is written, so a list never starts with a comma.
  std::string_view prefix;
  size_t replacingCount = 0;
  // Writes the pending run as one replacement: singleReplacement for a run of one item,
  // multiReplacement for two or more. For example, "IN (1, 2, :a)" gives "..., :a" and "IN (1, :a,
  // 2)" gives "?, :a, ?".
  auto flush = [&] {
    if (replacingCount == 0) return;
    buf.Write(prefix);
    buf.Write(replacingCount == 1 ? singleReplacement : multiReplacement);
    prefix = ", ";
    replacingCount = 0;
  };
  for (const auto& item : items) {
    // PrintArg(item).node() gives the node behind each element, so this one template serves every
    // list type passed to it.
    const SQLNode* node = PrintArg(item).node();
    if (!isKept(node)) {
      ++replacingCount;
      continue;
    }
    // The run must be written before the kept item so that the output keeps the items in order.
    flush();
    // The kept node prints through %v, so its own insides are made anonymous again. For example,
    // "f(distinct a, b, 'c', g(1))" becomes "f(distinct ..., g(?))".
    buf.Myprintf("%s%v", {prefix, node});
    prefix = ", ";
  }
  // A trailing run is written only here. An empty list writes nothing, not even a replacement.
  flush();
}

}  // namespace

// Comments stay, for applications tag their queries with them, but what they
// quote is as secret as any literal. Their marks hold no quote, digit or letter,
// so a comment is read whole.
void Comments::FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                                 std::string_view) const {
  // Each comment is followed by one space so that the next token does not touch it.
  for (std::string_view c : items) {
    buf.Write(ReplaceLiterals(c, singleReplacement));
    buf.WriteByte(' ');
  }
}

// A string literal prints only the replacement, never its quotes. multiReplacement is ignored
// because a literal is one value.
void StrVal::FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                               std::string_view) const {
  buf.Write(singleReplacement);
}

void NumVal::FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                               std::string_view) const {
  buf.Write(singleReplacement);
}

void SelectExprs::FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                                    std::string_view multiReplacement) const {
  formatCollapsed(buf, items, singleReplacement, multiReplacement);
}

void ValExprs::FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                                 std::string_view multiReplacement) const {
  formatCollapsed(buf, items, singleReplacement, multiReplacement);
}

void Columns::FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                                std::string_view multiReplacement) const {
  // The parentheses are written even when the list is empty, which gives "()".
  buf.WriteByte('(');
  formatCollapsed(buf, items, singleReplacement, multiReplacement);
  buf.WriteByte(')');
}

void ValTuple::FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                                 std::string_view multiReplacement) const {
  buf.WriteByte('(');
  formatCollapsed(buf, items, singleReplacement, multiReplacement);
  buf.WriteByte(')');
}

void FuncExpr::FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                                 std::string_view multiReplacement) const {
  // Name prints as stored, and "distinct " goes before the arguments, which collapse like any
  // list. With no Exprs the call prints as "name()", as "now()" does.
  buf.Myprintf("%s(%s", {Name, Distinct ? "distinct " : ""});
  if (Exprs != nullptr) formatCollapsed(buf, Exprs->items, singleReplacement, multiReplacement);
  buf.WriteByte(')');
}

std::string AnonymousString(Statement statement, std::string_view singleReplacement,
                            std::string_view multiReplacement) {
  // Captured by reference so that the formatter fits std::function's inline storage.
  struct Replacements {
    std::string_view single;
    std::string_view multi;
  } const replacements{singleReplacement, multiReplacement};
  // The formatter hands both replacements to each node's FormatAnonymously. The captured reference
  // stays valid because buf is released before this function returns.
  TrackedBuffer buf = NewTrackedBuffer([&replacements](TrackedBuffer& b, const SQLNode& node) {
    node.FormatAnonymously(b, replacements.single, replacements.multi);
  });
  buf.Myprintf("%v", {statement});
  return buf.Release();
}

}  // namespace korvane::sqlparser
