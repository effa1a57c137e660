#pragma once
// Copyright korvane authors.
//
// Base of the SQL syntax tree: SQLNode (every node prints itself), the node
// families as typed references (a field of family F accepts exactly F's
// members, checked at compile time), and the Arena that owns a tree. Nodes are
// allocated in one Arena and never destroyed one by one: dropping the Arena
// frees the whole tree at once, so no tree, however deep, is ever freed by
// recursion. A built tree is immutable and may be printed from any thread;
// an Arena is used by one thread at a time.
#include <cstdint>
#include <memory_resource>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvane::sqlparser {

class TrackedBuffer;

// clang-format off
enum class NodeKind : uint8_t {
  kSelect, kUnion, kInsert, kUpdate, kDelete, kSet, kDDL, kOther,
  kComments, kSelectExprs, kColumns, kTableExprs, kValExprs, kValTuple, kGroupBy,
  kOrderBy, kValues, kUpdateExprs, kOnDup,
  kStarExpr, kNonStarExpr, kAsExpr, kAliasedTableExpr, kTableName, kParenTableExpr,
  kJoinTableExpr, kIndexHints, kWhere,
  kAndExpr, kOrExpr, kNotExpr, kParenBoolExpr, kComparisonExpr, kRangeCond, kNullCheck,
  kExistsExpr, kKeyrangeExpr,
  kStrVal, kNumVal, kValArg, kListArg, kNullVal, kColName, kSubquery, kBinaryExpr,
  kUnaryExpr, kFuncExpr, kCaseExpr, kWhen, kOrder, kLimit, kUpdateExpr, kSQLName,
};
// clang-format on

// Family masks. A family's mask includes the bits of the families that contain
// it (every ColTuple is a ValExpr and an Expr), so "T belongs to F" reads
// (T::kFamilies & F) == F.
namespace family {
inline constexpr uint32_t kStatement = 1u << 0;
inline constexpr uint32_t kInsertRows = 1u << 1;
inline constexpr uint32_t kSelectStatement = 1u << 2 | kStatement | kInsertRows;
inline constexpr uint32_t kSelectExpr = 1u << 3;
inline constexpr uint32_t kTableExpr = 1u << 4;
inline constexpr uint32_t kSimpleTableExpr = 1u << 5;
inline constexpr uint32_t kExpr = 1u << 6;
inline constexpr uint32_t kBoolExpr = 1u << 7 | kExpr;
inline constexpr uint32_t kValExpr = 1u << 8 | kExpr;
inline constexpr uint32_t kColTuple = 1u << 9 | kValExpr;
inline constexpr uint32_t kRowTuple = 1u << 10 | kValExpr;
}  // namespace family

class SQLNode {
 public:
  // Writes the canonical text of the node.
  virtual void Format(TrackedBuffer& buf) const = 0;
  // Writes the node with literal values replaced; gives anonymous output only
  // inside the buffer that AnonymousString made. Default: the plain form.
  virtual void FormatAnonymously(TrackedBuffer& buf, std::string_view singleReplacement,
                                 std::string_view multiReplacement) const;

  NodeKind kind() const { return kind_; }
  // How many nested print calls the node needs; kept by the parser to cap trees.
  uint32_t depth() const { return depth_; }
  void set_depth(uint32_t depth) { depth_ = depth; }

 protected:
  explicit SQLNode(NodeKind kind) : kind_(kind) {}
  SQLNode(const SQLNode&) = default;
  SQLNode& operator=(const SQLNode&) = default;
  ~SQLNode() = default;  // never deleted through a base pointer: the Arena frees nodes

 private:
  NodeKind kind_;
  uint32_t depth_ = 1;
};

// A reference to a node of one family; null when the field is absent.
template <uint32_t F>
class NodeRef {
 public:
  constexpr NodeRef() = default;
  constexpr NodeRef(std::nullptr_t) {}  // NOLINT: absent
  template <typename T, std::enable_if_t<(T::kFamilies & F) == F, int> = 0>
  NodeRef(const T* node) : node_(node) {}  // NOLINT: any member of the family
  template <uint32_t G, std::enable_if_t<G != F && (G & F) == F, int> = 0>
  NodeRef(NodeRef<G> other) : node_(other.get()) {}  // NOLINT: from a sub-family

  const SQLNode* get() const { return node_; }
  const SQLNode* operator->() const { return node_; }
  const SQLNode& operator*() const { return *node_; }
  explicit operator bool() const { return node_ != nullptr; }
  // The node as type T, or null when it is absent or of another type.
  template <typename T>
  const T* As() const {
    return node_ != nullptr && node_->kind() == T::kKind ? static_cast<const T*>(node_) : nullptr;
  }

 private:
  const SQLNode* node_ = nullptr;
};

using Statement = NodeRef<family::kStatement>;
using SelectStatement = NodeRef<family::kSelectStatement>;
using InsertRows = NodeRef<family::kInsertRows>;
using SelectExpr = NodeRef<family::kSelectExpr>;
using TableExpr = NodeRef<family::kTableExpr>;
using SimpleTableExpr = NodeRef<family::kSimpleTableExpr>;
using Expr = NodeRef<family::kExpr>;
using BoolExpr = NodeRef<family::kBoolExpr>;
using ValExpr = NodeRef<family::kValExpr>;
using ColTuple = NodeRef<family::kColTuple>;
using RowTuple = NodeRef<family::kRowTuple>;

// Common part of the concrete node types.
template <NodeKind K, uint32_t F = 0>
class NodeOf : public SQLNode {
 public:
  static constexpr NodeKind kKind = K;
  static constexpr uint32_t kFamilies = F;

 protected:
  NodeOf() : SQLNode(K) {}
};

template <typename T>
using ArenaVector = std::pmr::vector<T>;

// Common part of the list node types; its items live in the tree's Arena.
template <typename Item, NodeKind K, uint32_t F = 0>
class ListNode : public NodeOf<K, F> {
 public:
  using ItemType = Item;
  explicit ListNode(std::pmr::memory_resource* resource) : items(resource) {}
  ArenaVector<Item> items;
};

// An identifier as the parser stores it; printed in backquotes when its lower-case
// form is a keyword. Held by value inside other nodes.
class SQLName final : public NodeOf<NodeKind::kSQLName> {
 public:
  SQLName() = default;
  explicit SQLName(std::string_view name) : text(name) {}
  void Format(TrackedBuffer& buf) const override;
  bool empty() const { return text.empty(); }

  std::string_view text;
};

// Owns the nodes and texts of one tree.
class Arena {
 public:
  explicit Arena(size_t initialSize = 1024) : resource_(initialSize) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A new node; nodes that hold lists get the Arena's allocator.
  template <typename T, typename... Args>
  T* New(Args&&... args) {
    static_assert(std::is_base_of_v<SQLNode, T>);
    void* p = resource_.allocate(sizeof(T), alignof(T));
    if constexpr (std::is_constructible_v<T, std::pmr::memory_resource*, Args...>) {
      return ::new (p) T(&resource_, std::forward<Args>(args)...);
    } else {
      return ::new (p) T(std::forward<Args>(args)...);
    }
  }
  // A copy of s that lives as long as the Arena.
  std::string_view Copy(std::string_view s);
  // A writable buffer of n bytes that lives as long as the Arena.
  char* Allocate(size_t n) { return static_cast<char*>(resource_.allocate(n, 1)); }
  std::pmr::memory_resource* resource() { return &resource_; }

 private:
  std::pmr::monotonic_buffer_resource resource_;
};

}  // namespace korvane::sqlparser
