#pragma once
// Copyright korvane authors.
//
// The node types of the SQL syntax tree and their canonical printing (lower-case
// keywords, one blank between words, lists joined by ", "). Every node lives in
// the Arena of its tree (node.h) and is not changed after the parser built it;
// pointer fields may be null where a part is absent. Chains of AND, OR, binary
// operators, set operations and joins print their left spine in a loop, so the
// print depth of a tree is what SQLNode::depth counts, not the chain length.
// Printing is thread-safe for distinct buffers.
#include <string_view>

#include "client/graph/sqlparser/ast_expr.h"
#include "client/graph/sqlparser/node.h"

namespace korvane::sqlparser {

class AsExpr;
class IndexHints;
class TableName;

// Lists.
class Comments final : public ListNode<std::string_view, NodeKind::kComments> {
 public:
  using ListNode::ListNode;
  void Format(TrackedBuffer& buf) const override;
  void FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                         std::string_view multiReplacement) const override;
};
class SelectExprs final : public ListNode<SelectExpr, NodeKind::kSelectExprs> {
 public:
  using ListNode::ListNode;
  void Format(TrackedBuffer& buf) const override;
  void FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                         std::string_view multiReplacement) const override;
};
class Columns final : public ListNode<SelectExpr, NodeKind::kColumns> {
 public:
  using ListNode::ListNode;
  void Format(TrackedBuffer& buf) const override;
  void FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                         std::string_view multiReplacement) const override;
};
class TableExprs final : public ListNode<TableExpr, NodeKind::kTableExprs> {
 public:
  using ListNode::ListNode;
  void Format(TrackedBuffer& buf) const override;
};
class ValExprs final : public ListNode<ValExpr, NodeKind::kValExprs> {
 public:
  using ListNode::ListNode;
  void Format(TrackedBuffer& buf) const override;
  void FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                         std::string_view multiReplacement) const override;
};
class ValTuple final
    : public ListNode<ValExpr, NodeKind::kValTuple, family::kColTuple | family::kRowTuple> {
 public:
  using ListNode::ListNode;
  void Format(TrackedBuffer& buf) const override;
  void FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                         std::string_view multiReplacement) const override;
};
class GroupBy final : public ListNode<ValExpr, NodeKind::kGroupBy> {
 public:
  using ListNode::ListNode;
  void Format(TrackedBuffer& buf) const override;
};
class OrderBy final : public ListNode<const Order*, NodeKind::kOrderBy> {
 public:
  using ListNode::ListNode;
  void Format(TrackedBuffer& buf) const override;
};
class Values final : public ListNode<RowTuple, NodeKind::kValues, family::kInsertRows> {
 public:
  using ListNode::ListNode;
  void Format(TrackedBuffer& buf) const override;
};
class UpdateExprs final : public ListNode<const UpdateExpr*, NodeKind::kUpdateExprs> {
 public:
  using ListNode::ListNode;
  void Format(TrackedBuffer& buf) const override;
};
class OnDup final : public ListNode<const UpdateExpr*, NodeKind::kOnDup> {
 public:
  using ListNode::ListNode;
  void Format(TrackedBuffer& buf) const override;
};

// Statements.
class Select final : public NodeOf<NodeKind::kSelect, family::kSelectStatement> {
 public:
  void Format(TrackedBuffer& buf) const override;
  const sqlparser::Comments* Comments = nullptr;
  std::string_view Distinct;  // "distinct " or empty
  const sqlparser::SelectExprs* SelectExprs = nullptr;
  const TableExprs* From = nullptr;  // null or empty: a select without from clause
  const sqlparser::Where* Where = nullptr;
  const sqlparser::GroupBy* GroupBy = nullptr;
  const sqlparser::Where* Having = nullptr;
  const sqlparser::OrderBy* OrderBy = nullptr;
  const sqlparser::Limit* Limit = nullptr;
  std::string_view Lock;  // " for update", " lock in share mode" or empty
};
class Union final : public NodeOf<NodeKind::kUnion, family::kSelectStatement> {
 public:
  void Format(TrackedBuffer& buf) const override;
  std::string_view Type;  // "union", "union all", "minus", "except", "intersect"
  SelectStatement Left;
  SelectStatement Right;
};
class Insert final : public NodeOf<NodeKind::kInsert, family::kStatement> {
 public:
  void Format(TrackedBuffer& buf) const override;
  const sqlparser::Comments* Comments = nullptr;
  const TableName* Table = nullptr;
  const sqlparser::Columns* Columns = nullptr;
  InsertRows Rows;
  const sqlparser::OnDup* OnDup = nullptr;
};
class Update final : public NodeOf<NodeKind::kUpdate, family::kStatement> {
 public:
  void Format(TrackedBuffer& buf) const override;
  const sqlparser::Comments* Comments = nullptr;
  const TableName* Table = nullptr;
  const UpdateExprs* Exprs = nullptr;
  const sqlparser::Where* Where = nullptr;
  const sqlparser::OrderBy* OrderBy = nullptr;
  const sqlparser::Limit* Limit = nullptr;
};
class Delete final : public NodeOf<NodeKind::kDelete, family::kStatement> {
 public:
  void Format(TrackedBuffer& buf) const override;
  const sqlparser::Comments* Comments = nullptr;
  const TableName* Table = nullptr;
  const sqlparser::Where* Where = nullptr;
  const sqlparser::OrderBy* OrderBy = nullptr;
  const sqlparser::Limit* Limit = nullptr;
};
class Set final : public NodeOf<NodeKind::kSet, family::kStatement> {
 public:
  void Format(TrackedBuffer& buf) const override;
  const sqlparser::Comments* Comments = nullptr;
  const UpdateExprs* Exprs = nullptr;
};
class DDL final : public NodeOf<NodeKind::kDDL, family::kStatement> {
 public:
  void Format(TrackedBuffer& buf) const override;
  std::string_view Action;  // "create", "alter", "drop" or "rename"
  SQLName Table;
  SQLName NewName;
};
class Other final : public NodeOf<NodeKind::kOther, family::kStatement> {
 public:
  void Format(TrackedBuffer& buf) const override;
};

// Select expressions and table expressions.
class StarExpr final : public NodeOf<NodeKind::kStarExpr, family::kSelectExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  SQLName TableName;  // empty for a bare star
};
class NonStarExpr final : public NodeOf<NodeKind::kNonStarExpr, family::kSelectExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  sqlparser::Expr Expr;
  const AsExpr* As = nullptr;
};
class AsExpr final : public NodeOf<NodeKind::kAsExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  SQLName As;
  bool UseAsFormat = false;  // written with the keyword as
};
class AliasedTableExpr final : public NodeOf<NodeKind::kAliasedTableExpr, family::kTableExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  SimpleTableExpr Expr;
  const AsExpr* As = nullptr;
  const IndexHints* Hints = nullptr;
};
class TableName final : public NodeOf<NodeKind::kTableName, family::kSimpleTableExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  SQLName Name;
  SQLName Qualifier;
};
class ParenTableExpr final : public NodeOf<NodeKind::kParenTableExpr, family::kTableExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  TableExpr Expr;
};
class JoinTableExpr final : public NodeOf<NodeKind::kJoinTableExpr, family::kTableExpr> {
 public:
  void Format(TrackedBuffer& buf) const override;
  TableExpr LeftExpr;
  std::string_view Join;
  TableExpr RightExpr;
  BoolExpr On;
  const Columns* Using = nullptr;
};
class IndexHints final : public NodeOf<NodeKind::kIndexHints> {
 public:
  explicit IndexHints(std::pmr::memory_resource* resource) : Indexes(resource) {}
  void Format(TrackedBuffer& buf) const override;
  std::string_view Type;  // "use", "ignore" or "force"
  ArenaVector<SQLName> Indexes;
};

// Chain nodes (AndExpr, OrExpr, BinaryExpr, Union, JoinTableExpr) print their
// left spine in a loop; ChainLeft gives the next node down the spine. The
// parser's depth count follows the same rule.
bool IsChainNode(const SQLNode* node);
const SQLNode* ChainLeft(const SQLNode& node);

}  // namespace korvane::sqlparser
