// Copyright korvane authors.
#include "client/graph/sqlparser/ast.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "client/graph/sqlparser/token.h"
#include "client/graph/sqlparser/tracked_buffer.h"

namespace korvane::sqlparser {

// Returns a view into arena memory holding a copy of s, so the view stays usable after the
// caller's buffer is gone, for as long as the arena's memory lives; an empty input allocates
// nothing and gives a default empty view.
std::string_view Arena::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = Allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return std::string_view(p, s.size());
}

// Default for nodes with nothing to hide: both replacement strings are ignored and the plain form
// is printed, so output changes only for node types that override this.
void SQLNode::FormatAnonymously(TrackedBuffer& buf, std::string_view, std::string_view) const {
  Format(buf);
}

// Chains. A chain node prints as its left operand followed by a suffix that
// holds the rest; walking the left spine in a loop keeps the print depth of a
// long AND/OR/operator/union/join chain constant.
bool IsChainNode(const SQLNode* node) {
  // A null pointer is not a chain, which also ends the spine walk in formatChain when a left
  // operand is absent.
  if (node == nullptr) return false;
  switch (node->kind()) {
    case NodeKind::kAndExpr:
    case NodeKind::kOrExpr:
    case NodeKind::kBinaryExpr:
    case NodeKind::kUnion:
    case NodeKind::kJoinTableExpr:
      return true;
    default:
      return false;
  }
}

// Must agree with IsChainNode: a kind that returns true there but has no case here would yield
// null, and the spine walk would then print that node without its left side.
const SQLNode* ChainLeft(const SQLNode& node) {
  switch (node.kind()) {
    case NodeKind::kAndExpr:
      return static_cast<const AndExpr&>(node).Left.get();
    case NodeKind::kOrExpr:
      return static_cast<const OrExpr&>(node).Left.get();
    case NodeKind::kBinaryExpr:
      return static_cast<const BinaryExpr&>(node).Left.get();
    case NodeKind::kUnion:
      return static_cast<const Union&>(node).Left.get();
    case NodeKind::kJoinTableExpr:
      return static_cast<const JoinTableExpr&>(node).LeftExpr.get();
    default:
      return nullptr;
  }
}

namespace {

// Writes everything a chain node prints after its left operand: the keyword or operator with a
// blank on each side, then the right operand, printed recursively through the buffer. For a join
// an On condition wins over Using, and with neither the join ends after its right side.
void formatChainSuffix(TrackedBuffer& buf, const SQLNode& node) {
  switch (node.kind()) {
    case NodeKind::kAndExpr:
      buf.Printf(" and %v", {static_cast<const AndExpr&>(node).Right});
      break;
    case NodeKind::kOrExpr:
      buf.Printf(" or %v", {static_cast<const OrExpr&>(node).Right});
      break;
    case NodeKind::kBinaryExpr: {
      const auto& n = static_cast<const BinaryExpr&>(node);
      buf.Printf(" %s %v", {n.Operator, n.Right});
      break;
    }
    case NodeKind::kUnion: {
      const auto& n = static_cast<const Union&>(node);
      buf.Printf(" %s %v", {n.Type, n.Right});
      break;
    }
    case NodeKind::kJoinTableExpr: {
      const auto& n = static_cast<const JoinTableExpr&>(node);
      buf.Printf(" %s %v", {n.Join, n.RightExpr});
      if (n.On) {
        buf.Printf(" on %v", {n.On});
      } else if (n.Using != nullptr) {
        buf.Printf(" using %v", {n.Using});
      }
      break;
    }
    default:
      break;
  }
}

// Prints the leftmost non-chain operand once, then each spine node's suffix from the innermost out
// to head. For (a and b) and c the spine is [head, inner] and left ends at a, so the output is a,
// then " and b", then " and c", giving a and b and c. The loop follows any chain kind, not only
// the head's.
void formatChain(TrackedBuffer& buf, const SQLNode& head) {
  const SQLNode* left = ChainLeft(head);
  // Short case of a single link: no vector is built, so nothing is allocated.
  if (!IsChainNode(left)) {
    buf.PrintNode(left);
    formatChainSuffix(buf, head);
    return;
  }
  std::vector<const SQLNode*> spine{&head};
  while (IsChainNode(left)) {
    spine.push_back(left);
    left = ChainLeft(*left);
  }
  buf.PrintNode(left);
  // Reverse order because the spine was collected head first, but the innermost node's suffix must
  // be written first.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) formatChainSuffix(buf, **it);
}

// Writes first before the first item and ", " before each later one; an empty list writes nothing,
// not even first, so an empty group by or order by leaves no keyword behind.
template <typename Items>
void formatItems(TrackedBuffer& buf, const Items& items, std::string_view first) {
  std::string_view prefix = first;
  for (const auto& item : items) {
    buf.Printf("%s%v", {prefix, item});
    prefix = ", ";
  }
}

}  // namespace

// Each comment is followed by one blank, which is why statement formats place the comments' %v
// directly before the next keyword with no separator.
void Comments::Format(TrackedBuffer& buf) const {
  for (std::string_view c : items) buf.Printf("%s ", {c});
}
void SelectExprs::Format(TrackedBuffer& buf) const { formatItems(buf, items, ""); }
// Unlike the bare lists, an empty column list still prints ().
void Columns::Format(TrackedBuffer& buf) const {
  buf.WriteByte('(');
  formatItems(buf, items, "");
  buf.WriteByte(')');
}
void TableExprs::Format(TrackedBuffer& buf) const { formatItems(buf, items, ""); }
void ValExprs::Format(TrackedBuffer& buf) const { formatItems(buf, items, ""); }
void ValTuple::Format(TrackedBuffer& buf) const {
  buf.WriteByte('(');
  formatItems(buf, items, "");
  buf.WriteByte(')');
}
void GroupBy::Format(TrackedBuffer& buf) const { formatItems(buf, items, " group by "); }
void OrderBy::Format(TrackedBuffer& buf) const { formatItems(buf, items, " order by "); }
void Values::Format(TrackedBuffer& buf) const { formatItems(buf, items, "values "); }
void UpdateExprs::Format(TrackedBuffer& buf) const { formatItems(buf, items, ""); }
void OnDup::Format(TrackedBuffer& buf) const {
  buf.Write(" on duplicate key update ");
  formatItems(buf, items, "");
}

// A null or empty from list takes the short form, which also drops where, group by, having, order
// by, limit and lock; the tests rely on an empty list counting as none.
void Select::Format(TrackedBuffer& buf) const {
  if (From == nullptr || From->items.empty()) {
    buf.Printf("select %v%s%v", {Comments, Distinct, SelectExprs});
    return;
  }
  // Clause nodes print their own leading blank and keyword, and %v of a null clause prints
  // nothing, so absent parts leave no extra spaces.
  buf.Printf("select %v%s%v from %v%v%v%v%v%v%s",
             {Comments, Distinct, SelectExprs, From, Where, GroupBy, Having, OrderBy, Limit, Lock});
}
void Union::Format(TrackedBuffer& buf) const { formatChain(buf, *this); }
void Insert::Format(TrackedBuffer& buf) const {
  buf.Printf("insert %vinto %v%v %v%v", {Comments, Table, Columns, Rows, OnDup});
}
void Update::Format(TrackedBuffer& buf) const {
  buf.Printf("update %v%v set %v%v%v%v", {Comments, Table, Exprs, Where, OrderBy, Limit});
}
void Delete::Format(TrackedBuffer& buf) const {
  buf.Printf("delete %vfrom %v%v%v%v", {Comments, Table, Where, OrderBy, Limit});
}
void Set::Format(TrackedBuffer& buf) const { buf.Printf("set %v%v", {Comments, Exprs}); }
void DDL::Format(TrackedBuffer& buf) const {
  // create shows only the new name and rename shows both; every other action shows only the old
  // table name.
  if (Action == "create") {
    buf.Printf("%s table %v", {Action, NewName});
  } else if (Action == "rename") {
    buf.Printf("%s table %v %v", {Action, Table, NewName});
  } else {
    buf.Printf("%s table %v", {Action, Table});
  }
}
void Other::Format(TrackedBuffer& buf) const { buf.Write("other"); }

void StarExpr::Format(TrackedBuffer& buf) const {
  if (!TableName.empty()) buf.Printf("%v.", {TableName});
  buf.WriteByte('*');
}
void NonStarExpr::Format(TrackedBuffer& buf) const {
  buf.Printf("%v", {Expr});
  if (As != nullptr) buf.Printf(" %v", {As});
}
// The keyword as appears only when UseAsFormat is set; the blank before the alias comes from
// NonStarExpr or AliasedTableExpr.
void AsExpr::Format(TrackedBuffer& buf) const { buf.Printf(UseAsFormat ? "as %v" : "%v", {As}); }
void AliasedTableExpr::Format(TrackedBuffer& buf) const {
  buf.Printf("%v", {Expr});
  if (As != nullptr) buf.Printf(" %v", {As});
  // No blank here because IndexHints::Format starts with one.
  if (Hints != nullptr) buf.Printf("%v", {Hints});
}
void TableName::Format(TrackedBuffer& buf) const {
  if (!Qualifier.empty()) buf.Printf("%v.", {Qualifier});
  buf.Printf("%v", {Name});
}
void ParenTableExpr::Format(TrackedBuffer& buf) const { buf.Printf("(%v)", {Expr}); }
void JoinTableExpr::Format(TrackedBuffer& buf) const { formatChain(buf, *this); }
// Index names go inside parentheses joined by ", "; an empty list still prints ().
void IndexHints::Format(TrackedBuffer& buf) const {
  buf.Printf(" %s index ", {Type});
  std::string_view prefix = "(";
  for (const SQLName& name : Indexes) {
    buf.Printf("%s%v", {prefix, name});
    prefix = ", ";
  }
  buf.WriteByte(')');
}
void Where::Format(TrackedBuffer& buf) const {
  // A where clause without a condition prints nothing, keyword included.
  if (!Expr) return;
  buf.Printf(" %s %v", {Type, Expr});
}

void AndExpr::Format(TrackedBuffer& buf) const { formatChain(buf, *this); }
void OrExpr::Format(TrackedBuffer& buf) const { formatChain(buf, *this); }
void NotExpr::Format(TrackedBuffer& buf) const { buf.Printf("not %v", {Expr}); }
void ParenBoolExpr::Format(TrackedBuffer& buf) const { buf.Printf("(%v)", {Expr}); }
void ComparisonExpr::Format(TrackedBuffer& buf) const {
  buf.Printf("%v %s %v", {Left, Operator, Right});
}
void RangeCond::Format(TrackedBuffer& buf) const {
  buf.Printf("%v %s %v and %v", {Left, Operator, From, To});
}
void NullCheck::Format(TrackedBuffer& buf) const { buf.Printf("%v %s", {Expr, Operator}); }
void ExistsExpr::Format(TrackedBuffer& buf) const { buf.Printf("exists %v", {Subquery}); }
void KeyrangeExpr::Format(TrackedBuffer& buf) const {
  buf.Printf("keyrange(%v, %v)", {Start, End});
}

namespace {
// Writes bytes in single quotes with a backslash before each special byte. run marks the start of
// the stretch not yet copied, so ordinary bytes are written in blocks; for i's the stretch i is
// written, then \' for the quote, then the tail s after the loop, giving 'i\'s'.
void appendQuotedSQL(TrackedBuffer& buf, std::string_view bytes) {
  buf.WriteByte('\'');
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < bytes.size(); ++i) {
    char escaped;
    switch (bytes[i]) {
      case '\0':
        escaped = '0';
        break;
      case '\'':
        escaped = '\'';
        break;
      case '"':
        escaped = '"';
        break;
      case '\b':
        escaped = 'b';
        break;
      case '\n':
        escaped = 'n';
        break;
      case '\r':
        escaped = 'r';
        break;
      case '\t':
        escaped = 't';
        break;
      case '\x1a':
        escaped = 'Z';
        break;
      case '\\':
        escaped = '\\';
        break;
      default:
        // Ordinary bytes only extend the pending stretch.
        continue;
    }
    buf.Write(bytes.substr(run, i - run));
    buf.WriteByte('\\');
    buf.WriteByte(escaped);
    run = i + 1;
  }
  // Flushes whatever follows the last escaped byte, or the whole input when nothing needed
  // escaping.
  buf.Write(bytes.substr(run));
  buf.WriteByte('\'');
}
}  // namespace

void StrVal::Format(TrackedBuffer& buf) const { appendQuotedSQL(buf, text); }
void NumVal::Format(TrackedBuffer& buf) const { buf.Write(text); }
// WriteArg rather than Write, so the buffer records where the placeholder lands in bindLocations,
// as the tests check.
void ValArg::Format(TrackedBuffer& buf) const { buf.WriteArg(text); }
void ListArg::Format(TrackedBuffer& buf) const { buf.WriteArg(text); }
void NullVal::Format(TrackedBuffer& buf) const { buf.Write("null"); }
void ColName::Format(TrackedBuffer& buf) const {
  if (!Qualifier.empty()) buf.Printf("%v.", {Qualifier});
  buf.Printf("%v", {Name});
}
void Subquery::Format(TrackedBuffer& buf) const { buf.Printf("(%v)", {Select}); }
void BinaryExpr::Format(TrackedBuffer& buf) const { formatChain(buf, *this); }
void UnaryExpr::Format(TrackedBuffer& buf) const {
  // A blank separates two stacked unary operators, so minus over -b prints - -b and the two
  // operators stay separate tokens.
  const bool nested = Expr && Expr->kind() == NodeKind::kUnaryExpr;
  buf.Printf(nested ? "%c %v" : "%c%v", {Operator, Expr});
}
void FuncExpr::Format(TrackedBuffer& buf) const {
  // With no argument list, %v of a null pointer prints nothing, giving name().
  buf.Printf("%s(%s%v)", {Name, Distinct ? "distinct " : "", Exprs});
}
// Every part before end is followed by a blank; the case operand is optional, so a searched case
// prints case when ... directly.
void CaseExpr::Format(TrackedBuffer& buf) const {
  buf.Write("case ");
  if (Expr) buf.Printf("%v ", {Expr});
  for (const When* when : Whens) buf.Printf("%v ", {when});
  if (Else) buf.Printf("else %v ", {Else});
  buf.Write("end");
}
void When::Format(TrackedBuffer& buf) const { buf.Printf("when %v then %v", {Cond, Val}); }
void Order::Format(TrackedBuffer& buf) const { buf.Printf("%v %s", {Expr, Direction}); }
void Limit::Format(TrackedBuffer& buf) const {
  buf.Write(" limit ");
  // The offset goes before the row count with a comma, or after it with the offset keyword when
  // UseOffsetFormat is set: offset 5 and row count 10 print limit 5, 10 or limit 10 offset 5.
  if (Offset && !UseOffsetFormat) buf.Printf("%v, ", {Offset});
  buf.Printf("%v", {Rowcount});
  if (Offset && UseOffsetFormat) buf.Printf(" offset %v", {Offset});
}
void UpdateExpr::Format(TrackedBuffer& buf) const { buf.Printf("%v = %v", {Name, Expr}); }

void SQLName::Format(TrackedBuffer& buf) const {
  // Names known to the keyword table are put in backquotes so they read as identifiers; the tests
  // show Order quoted too, so the check does not depend on case.
  if (KeywordKind(text) != 0) {
    buf.Printf("`%s`", {text});
  } else {
    buf.Write(text);
  }
}

// Case-sensitive linear search over the fixed table, so COUNT or an empty name is not an
// aggregate.
bool FuncExpr::IsAggregate() const {
  static constexpr std::array<std::string_view, 16> kAggregates = {
      "avg", "bit_and", "bit_or",   "bit_xor",    "count",       "group_concat",
      "max", "min",     "std",      "stddev_pop", "stddev_samp", "stddev",
      "sum", "var_pop", "var_samp", "variance"};
  for (std::string_view name : kAggregates) {
    if (Name == name) return true;
  }
  return false;
}

namespace {

// A debugging form of a node for error messages: its type and its text.
std::string debugForm(const SQLNode* node) {
  // Prints into a fresh buffer without the caller's formatter; kinds not listed are labeled node.
  // A column a gives &ColName{a}, a null node <nil>.
  if (node == nullptr) return "<nil>";
  TrackedBuffer buf;
  node->Format(buf);
  std::string_view type = "node";
  switch (node->kind()) {
    case NodeKind::kStrVal:
      type = "StrVal";
      break;
    case NodeKind::kNullVal:
      type = "NullVal";
      break;
    case NodeKind::kColName:
      type = "ColName";
      break;
    case NodeKind::kListArg:
      type = "ListArg";
      break;
    case NodeKind::kBinaryExpr:
      type = "BinaryExpr";
      break;
    case NodeKind::kUnaryExpr:
      type = "UnaryExpr";
      break;
    case NodeKind::kFuncExpr:
      type = "FuncExpr";
      break;
    case NodeKind::kCaseExpr:
      type = "CaseExpr";
      break;
    case NodeKind::kValTuple:
      type = "ValTuple";
      break;
    case NodeKind::kSubquery:
      type = "Subquery";
      break;
    default:
      break;
  }
  // Doubled braces in the format string are literal braces around the printed text.
  return fmt::format("&{}{{{}}}", type, buf.String());
}

// Reads one limit value; what names the value in messages ("offset", "limit").
Status limitValue(ValExpr node, std::string_view what, std::string_view field, LimitValue* out) {
  if (const auto* num = node.As<NumVal>()) {
    // Base 0 lets the literal's prefix choose the base; the tests show 0x10 reading as 16, 010 as
    // 8 and 1_000 as 1000. Parse errors are passed on unchanged, and a value that parses but is
    // below zero gets a message naming what.
    Result<int64_t> v = text::ParseInt(num->text, 0, 64);
    if (!v.ok()) return v.status();
    if (*v < 0) return Error(fmt::format("negative {}: {}", what, *v));
    *out = *v;
    return Status::OK();
  }
  if (const auto* arg = node.As<ValArg>()) {
    *out = std::string(arg->text);
    return Status::OK();
  }
  // Any other kind, or a null node, fails naming field, so a bad row count says rowcount while a
  // negative one says limit.
  return Error(fmt::format("unexpected node for {}: {}", field, debugForm(node.get())));
}

}  // namespace

Result<LimitValues> Limits(const Limit* limit) {
  LimitValues values;
  // No clause leaves both values as monostate.
  if (limit == nullptr) return values;
  // The offset is optional and read only when present; an error in it returns before the row count
  // is looked at.
  if (limit->Offset) {
    KVN_RETURN_IF_ERROR(limitValue(limit->Offset, "offset", "offset", &values.offset));
  }
  // The row count is always read, so a clause whose row count is null fails with <nil> in the
  // message.
  KVN_RETURN_IF_ERROR(limitValue(limit->Rowcount, "limit", "rowcount", &values.rowcount));
  return values;
}

}  // namespace korvane::sqlparser
