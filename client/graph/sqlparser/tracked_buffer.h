#pragma once
// Copyright korvane authors.
//
// TrackedBuffer: the output of printing a syntax tree. Nodes write into it with
// Printf, whose %v verb prints a child node through the buffer's node
// formatter when one is installed (AnonymousString installs one), else by the
// child's own Format; placeholders are written with WriteArg, which records
// where each one stands. A buffer belongs to one caller; it is not thread-safe.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "client/graph/sqlparser/node.h"

namespace korvane::sqlparser {

struct BindLocation {
  int64_t offset = 0;  // byte position of the placeholder in the text
  int64_t length = 0;  // its length in bytes
};

class TrackedBuffer;
using NodeFormatter = std::function<void(TrackedBuffer& buf, const SQLNode& node)>;

// One value for Printf: a byte or a code point (%c), a text (%s, %a) or a
// node (%v; a null node prints nothing, which is how absent parts vanish).
class PrintArg {
 public:
  enum class Type : uint8_t { kByte, kRune, kText, kNode };
  PrintArg(char c) : type_(Type::kByte), byte_(c) {}              // NOLINT
  PrintArg(char32_t r) : type_(Type::kRune), rune_(r) {}          // NOLINT
  PrintArg(std::string_view s) : type_(Type::kText), text_(s) {}  // NOLINT
  PrintArg(const char* s) : type_(Type::kText), text_(s) {}       // NOLINT
  PrintArg(const SQLNode* n) : type_(Type::kNode), node_(n) {}    // NOLINT
  PrintArg(const SQLNode& n) : type_(Type::kNode), node_(&n) {}   // NOLINT
  template <uint32_t F>
  PrintArg(NodeRef<F> n) : type_(Type::kNode), node_(n.get()) {}  // NOLINT

  Type type() const { return type_; }
  char byte() const { return byte_; }
  char32_t rune() const { return rune_; }
  std::string_view text() const { return text_; }
  const SQLNode* node() const { return node_; }

 private:
  Type type_;
  char byte_ = 0;
  char32_t rune_ = 0;
  std::string_view text_;
  const SQLNode* node_ = nullptr;
};

class TrackedBuffer {
 public:
  explicit TrackedBuffer(NodeFormatter nodeFormatter = nullptr);

  // Copies format to the text, replacing each verb with the next value: %c a
  // byte or a code point (in UTF-8), %s a text, %v a node, %a a text through WriteArg. There is no
  // escape for a literal percent sign; a bad verb or value is a programming error.
  void Printf(std::string_view format, std::initializer_list<PrintArg> values = {});
  // Writes arg and records its place as a bind location.
  void WriteArg(std::string_view arg);
  // Prints a node by the %v rule.
  void PrintNode(const SQLNode* node);

  void Write(std::string_view s) { text_.append(s); }
  void WriteByte(char c) { text_.push_back(c); }
  size_t Len() const { return text_.size(); }
  const std::string& String() const { return text_; }
  std::string Release() { return std::move(text_); }
  const std::vector<BindLocation>& bindLocations() const { return bindLocations_; }

 private:
  std::string text_;
  std::vector<BindLocation> bindLocations_;
  NodeFormatter nodeFormatter_;
};

// A buffer with 128 bytes of initial capacity and the given formatter (or none).
TrackedBuffer NewTrackedBuffer(NodeFormatter nodeFormatter);

}  // namespace korvane::sqlparser
