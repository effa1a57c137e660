#pragma once
// Copyright korvane authors.
//
// Expression and clause nodes of the SQL syntax tree: conditions, values,
// function calls, case expressions, where/order/limit clauses and assignments.
// Like every node they live in their tree's Arena and are immutable once built
// (see node.h and ast.h for ownership and threading).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/status.h"
#include "client/graph/sqlparser/node.h"

namespace korvane::sqlparser {

class SelectExprs;
class Subquery;

class Where final : public NodeOf<NodeKind::kWhere> {
 public:
  void Format(TrackedBuffer& buf) const override;
  std::string_view Type;  // "where" or "having"
  BoolExpr Expr;
};

// Conditions.
class AndExpr final : public NodeOf<NodeKind::kAndExpr, family::kBoolExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  BoolExpr Left;
  BoolExpr Right;
};
class OrExpr final : public NodeOf<NodeKind::kOrExpr, family::kBoolExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  BoolExpr Left;
  BoolExpr Right;
};
class NotExpr final : public NodeOf<NodeKind::kNotExpr, family::kBoolExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  BoolExpr Expr;
};
class ParenBoolExpr final : public NodeOf<NodeKind::kParenBoolExpr, family::kBoolExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  BoolExpr Expr;
};
class ComparisonExpr final : public NodeOf<NodeKind::kComparisonExpr, family::kBoolExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  std::string_view
      Operator;  // "=", "<", ">", "<=", ">=", "!=", "<=>", "in", "not in", "like", "not like"
  ValExpr Left;
  ValExpr Right;
};
class RangeCond final : public NodeOf<NodeKind::kRangeCond, family::kBoolExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  std::string_view Operator;  // "between" or "not between"
  ValExpr Left;
  ValExpr From;
  ValExpr To;
};
class NullCheck final : public NodeOf<NodeKind::kNullCheck, family::kBoolExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  std::string_view Operator;  // "is null" or "is not null"
  ValExpr Expr;
};
class ExistsExpr final : public NodeOf<NodeKind::kExistsExpr, family::kBoolExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  const sqlparser::Subquery* Subquery = nullptr;
};
class KeyrangeExpr final : public NodeOf<NodeKind::kKeyrangeExpr, family::kBoolExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  ValExpr Start;
  ValExpr End;
};

// Values.
class StrVal final : public NodeOf<NodeKind::kStrVal, family::kValExpr> {
 public:
  explicit StrVal(std::string_view bytes = {}) : text(bytes) {}
  void Format(TrackedBuffer& buf) const override;
  void FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                         std::string_view multiReplacement) const override;
  std::string_view text;  // quotes removed, escapes decoded
};
class NumVal final : public NodeOf<NodeKind::kNumVal, family::kValExpr> {
 public:
  explicit NumVal(std::string_view literal = {}) : text(literal) {}
  void Format(TrackedBuffer& buf) const override;
  void FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                         std::string_view multiReplacement) const override;
  std::string_view text;  // as written
};
class ValArg final : public NodeOf<NodeKind::kValArg, family::kValExpr> {
 public:
  explicit ValArg(std::string_view placeholder = {}) : text(placeholder) {}
  void Format(TrackedBuffer& buf) const override;
  std::string_view text;  // ":name", "?" or "$" and digits
};
class ListArg final : public NodeOf<NodeKind::kListArg, family::kColTuple> {
 public:
  explicit ListArg(std::string_view placeholder = {}) : text(placeholder) {}
  void Format(TrackedBuffer& buf) const override;
  std::string_view text;  // "::name"
};
class NullVal final : public NodeOf<NodeKind::kNullVal, family::kValExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
};
class ColName final : public NodeOf<NodeKind::kColName, family::kValExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  SQLName Name;
  SQLName Qualifier;
};
class Subquery final : public NodeOf<NodeKind::kSubquery, family::kColTuple | family::kRowTuple |
                                                              family::kSimpleTableExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  SelectStatement Select;
};
class BinaryExpr final : public NodeOf<NodeKind::kBinaryExpr, family::kValExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  std::string_view Operator;  // & | ^ + - * / % << >>
  sqlparser::Expr Left;
  sqlparser::Expr Right;
};
class UnaryExpr final : public NodeOf<NodeKind::kUnaryExpr, family::kValExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  char Operator = '-';  // '+', '-' or '~'
  sqlparser::Expr Expr;
};
class FuncExpr final : public NodeOf<NodeKind::kFuncExpr, family::kValExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  void FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                         std::string_view multiReplacement) const override;
  // Whether Name, compared exactly, is one of the aggregate functions.
  bool IsAggregate() const;
  std::string_view Name;
  bool Distinct = false;
  const SelectExprs* Exprs = nullptr;  // null for a call without arguments
};
class When final : public NodeOf<NodeKind::kWhen> {
 public:
  void Format(TrackedBuffer& buf) const override;
  BoolExpr Cond;
  ValExpr Val;
};
class CaseExpr final : public NodeOf<NodeKind::kCaseExpr, family::kValExpr> {
 public:
  explicit CaseExpr(std::pmr::memory_resource* resource) : Whens(resource) {}
  void Format(TrackedBuffer& buf) const override;
  ValExpr Expr;
  ArenaVector<const When*> Whens;
  ValExpr Else;
};

// Clauses.
class Order final : public NodeOf<NodeKind::kOrder> {
 public:
  void Format(TrackedBuffer& buf) const override;
  ValExpr Expr;
  std::string_view Direction;  // "asc" or "desc"
};
class Limit final : public NodeOf<NodeKind::kLimit> {
 public:
  void Format(TrackedBuffer& buf) const override;
  ValExpr Offset;
  ValExpr Rowcount;
  bool UseOffsetFormat = false;  // written as "limit n offset m"
};
class UpdateExpr final : public NodeOf<NodeKind::kUpdateExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  const ColName* Name = nullptr;
  sqlparser::ValExpr Expr;
};

// Offset and row count of a limit clause: nothing, a number or a placeholder.
using LimitValue = std::variant<std::monostate, int64_t, std::string>;
struct LimitValues {
  LimitValue offset;
  LimitValue rowcount;
};
// Reads the offset and row count of limit (which may be null, giving nothing
// for both). Fails for a negative or malformed number and for a value that is
// neither a number nor a placeholder.
Result<LimitValues> Limits(const Limit* limit);

}  // namespace korvane::sqlparser
