// Copyright korvane authors.
#include "client/graph/sqlparser/tracked_buffer.h"

#include <cassert>

#include "base/text.h"

namespace korvane::sqlparser {

TrackedBuffer::TrackedBuffer(NodeFormatter nodeFormatter)
    : nodeFormatter_(std::move(nodeFormatter)) {
  // Matches the 128-byte initial capacity that NewTrackedBuffer promises.
  text_.reserve(128);
  bindLocations_.reserve(4);
}

TrackedBuffer NewTrackedBuffer(NodeFormatter nodeFormatter) {
  return TrackedBuffer(std::move(nodeFormatter));
}

void TrackedBuffer::WriteArg(std::string_view arg) {
  // The offset is taken before appending, so it marks the placeholder's first byte. For example,
  // text "a = " followed by WriteArg(":v1") records {4, 3}.
  bindLocations_.push_back(
      BindLocation{static_cast<int64_t>(text_.size()), static_cast<int64_t>(arg.size())});
  text_.append(arg);
}

void TrackedBuffer::PrintNode(const SQLNode* node) {
  if (node == nullptr) return;
  // An installed formatter replaces the node's own Format entirely. It receives this buffer, so
  // its Printf calls can recurse through PrintNode.
  if (nodeFormatter_) {
    nodeFormatter_(*this, *node);
  } else {
    node->Format(*this);
  }
}

void TrackedBuffer::Printf(std::string_view format, std::initializer_list<PrintArg> values) {
  const PrintArg* value = values.begin();
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      text_.append(format.substr(i));
      break;
    }
    text_.append(format.substr(i, pct - i));
    i = pct + 1;
    // Formats are constants of this package: a malformed one is a programming error.
    assert(i < format.size() && value != values.end());
    // In builds without asserts, a trailing '%' or a missing value stops printing and drops the
    // rest of the format. Extra values are ignored.
    if (i >= format.size() || value == values.end()) return;
    const char verb = format[i++];
    const PrintArg& v = *value++;
    switch (verb) {
      case 'c':
        assert(v.type() == PrintArg::Type::kByte || v.type() == PrintArg::Type::kRune);
        if (v.type() == PrintArg::Type::kRune) {
          // A code point is appended as UTF-8, while a byte goes in unchanged.
          text::AppendRune(text_, v.rune());
        } else {
          text_.push_back(v.byte());
        }
        break;
      case 's':
        assert(v.type() == PrintArg::Type::kText);
        text_.append(v.text());
        break;
      case 'v':
        assert(v.type() == PrintArg::Type::kNode);
        PrintNode(v.node());
        break;
      case 'a':
        assert(v.type() == PrintArg::Type::kText);
        WriteArg(v.text());
        break;
      default:
        // In builds without asserts, an unknown verb (including a second '%') consumes a value and
        // writes nothing.
        assert(false && "unexpected");
        break;
    }
  }
}

}  // namespace korvane::sqlparser
