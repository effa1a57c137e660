#pragma once
// Copyright korvane authors.
//
// What the generated parser's actions use while they build one tree: the
// tokenizer, the tree's Arena, name normalisation and the depth count that
// caps the tree. Internal to the parser; single-threaded. One context and one
// generated parser serve every parse of a thread (Start binds them to the
// statement), so that the parser's stack is built once, not per statement.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "client/graph/sqlparser/ast.h"
#include "client/graph/sqlparser/parse.h"
#include "client/graph/sqlparser/token.h"

namespace korvane::sqlparser {

class ParseContext {
 public:
  // Binds the context to one statement's tokenizer, Arena and text.
  void Start(Tokenizer& tokenizer, Arena& arena, std::string_view text) {
    tok_ = &tokenizer;
    arena_ = &arena;
    text_ = text;
    tooDeep = false;
  }

  template <typename T, typename... Args>
  T* New(Args&&... args) {
    return arena_->New<T>(std::forward<Args>(args)...);
  }
  Tokenizer& tok() { return *tok_; }

  // Names: ID texts lower-cased (ASCII), STRING texts lower-cased (Unicode).
  std::string_view LowerAscii(std::string_view s);
  std::string_view LowerUnicode(std::string_view s);
  // The text of a token as a view that lives as long as the tree.
  std::string_view Keep(std::string_view s);
  std::string_view Concat(std::string_view a, std::string_view b);

  // Depth: a node is one deeper than its deepest child.
  template <typename T, typename... Children>
  T* Seal(T* node, const Children&... children) {
    node->set_depth(1);
    (Raise(node, children), ...);
    return node;
  }
  // A chain node: a left operand that is itself a chain costs no extra depth,
  // since the printer walks the spine in a loop.
  template <typename T, typename... Rights>
  T* SealChain(T* node, const SQLNode* left, const Rights&... rights) {
    Seal(node, rights...);
    if (IsChainNode(left)) {
      node->set_depth(std::max(node->depth(), left->depth()));
    } else {
      Raise(node, left);
    }
    return node;
  }
  template <typename L, typename I>
  L* Append(L* list, const I& item) {
    list->items.push_back(item);
    Raise(list, item);
    return list;
  }
  template <typename C>
  void Raise(SQLNode* node, const C& child) {
    const uint32_t d = depthOf(child);
    if (d + 1 > node->depth()) node->set_depth(d + 1);
    if (node->depth() > kMaxTreeDepth) tooDeep = true;
  }

  bool tooDeep = false;  // some node passed kMaxTreeDepth

 private:
  static uint32_t depthOf(const SQLNode* n) { return n != nullptr ? n->depth() : 0; }
  static uint32_t depthOf(const SQLNode& n) { return n.depth(); }
  template <uint32_t F>
  static uint32_t depthOf(NodeRef<F> n) {
    return depthOf(n.get());
  }
  static uint32_t depthOf(std::string_view) { return 0; }

  Tokenizer* tok_ = nullptr;
  Arena* arena_ = nullptr;
  std::string_view text_;  // the statement text, owned by the Arena
};

}  // namespace korvane::sqlparser
