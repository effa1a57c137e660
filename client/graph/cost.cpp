// Copyright korvane authors.

#include "client/graph/cost.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace korvane::graph {

namespace {

// A value is a peer's text, up to a profile line long: its log line quotes it cut.
Status numError(std::string_view num, std::string_view reason) {
  return Error(
      fmt::format("Graph.parseInt: parsing {}: {}", text::Quote(text::CutValue(num)), reason));
}

// Small vectors are parsed on the stack: one profile line rarely has more than a dozen values.
constexpr size_t kStackValues = 32;

}  // namespace

Dimensions MakeDimensions(std::vector<std::string> names) {
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

Result<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return numError(s, "invalid syntax");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return numError(s, "invalid syntax");
    uint64_t d = static_cast<uint64_t>(ch - '0');
    if (n > (kMax - d) / 10) return numError(s, "value out of range");
    n = n * 10 + d;
  }
  int64_t v = static_cast<int64_t>(n);
  return neg ? -v : v;
}

bool compareDimensions(const Dimensions& a, const Dimensions& b) {
  if (!a || !b) return false;
  return a == b || *a == *b;
}

namespace {

// Plain digits that fit, the form of nearly every value; anything else goes
// through parseInt, which names the failure.
bool parsePlain(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;  // 18 digits always fit
  bool neg = s[0] == '-';
  size_t i = neg ? 1 : 0;
  if (i == s.size()) return false;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return false;
    n = n * 10 + d;
  }
  *out = neg ? -n : n;
  return true;
}

}  // namespace

Status parseValues(std::span<const std::string_view> values, int64_t* out) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) {
      out[i] = 0;
      continue;
    }
    if (parsePlain(values[i], &out[i])) continue;
    auto r = parseInt(values[i]);
    if (!r.ok()) return r.status();
    out[i] = *r;
  }
  return Status::OK();
}

void cost::resize(size_t n) {
  release();
  if (n > kInlineValues) {
    heap_ = new int64_t[n]();
  } else {
    std::memset(inline_, 0, sizeof inline_);
  }
  size_ = static_cast<uint32_t>(n);
}

void cost::copyFrom(const cost& other) {
  dimensions_ = other.dimensions_;
  init_ = other.init_;
  if (other.size_ > kInlineValues) {
    heap_ = new int64_t[other.size_];
    std::memcpy(heap_, other.heap_, other.size_ * sizeof(int64_t));
  } else {
    std::memcpy(inline_, other.inline_, sizeof inline_);
  }
  size_ = other.size_;
}

void cost::moveFrom(cost& other) noexcept {
  dimensions_ = std::move(other.dimensions_);
  init_ = other.init_;
  if (other.size_ > kInlineValues) {
    heap_ = other.heap_;
  } else {
    std::memcpy(inline_, other.inline_, sizeof inline_);
  }
  size_ = other.size_;
  other.size_ = 0;
  other.init_ = false;
}

cost NewCostDimensions(Dimensions dimensions) {
  cost c;
  c.resize(dimensions ? dimensions->size() : 0);
  c.dimensions_ = std::move(dimensions);
  c.init_ = true;
  return c;
}

cost costFromParsed(Dimensions dimensions, const int64_t* v) {
  cost c;
  size_t n = dimensions ? dimensions->size() : 0;
  c.resize(n);
  if (n > 0) std::memcpy(c.data(), v, n * sizeof(int64_t));
  c.dimensions_ = std::move(dimensions);
  c.init_ = true;
  return c;
}

Result<cost> NewCostDimensionsValues(Dimensions dimensions,
                                     std::span<const std::string_view> values) {
  size_t ndims = dimensions ? dimensions->size() : 0;
  if (ndims != values.size()) {
    return Error(
        fmt::format("Number of values and dimensions mismatch. Got {} dimensions and {} values",
                    ndims, values.size()));
  }
  int64_t inline_buf[kStackValues];
  std::vector<int64_t> heap;
  int64_t* buf = inline_buf;
  if (values.size() > kStackValues) {
    heap.resize(values.size());
    buf = heap.data();
  }
  KVN_RETURN_IF_ERROR(parseValues(values, buf));
  return costFromParsed(std::move(dimensions), buf);
}

bool cost::IsZero() const {
  const int64_t* v = data();
  for (size_t i = 0; i < size_; ++i) {
    if (v[i] != 0) return false;
  }
  return true;
}

int64_t cost::Get(std::string_view name) const {
  if (!dimensions_) return 0;
  for (size_t i = 0; i < dimensions_->size() && i < size_; ++i) {
    if ((*dimensions_)[i] == name) return data()[i];
  }
  return 0;
}

void cost::Set(std::string_view name, int64_t v) {
  if (!dimensions_) return;
  for (size_t i = 0; i < dimensions_->size() && i < size_; ++i) {
    if ((*dimensions_)[i] == name) {
      data()[i] = v;
      return;
    }
  }
}

Status cost::SetString(std::string_view name, std::string_view text) {
  auto r = parseInt(text);
  if (!r.ok()) return r.status();
  Set(name, *r);
  return Status::OK();
}

int64_t cost::AbsGet(std::string_view name) const { return wrapAbs(Get(name)); }
int64_t cost::AbsGetByIndex(size_t i) const { return wrapAbs(GetByIndex(i)); }
int64_t cost::AbsMU() const { return wrapAbs(MU()); }

bool cost::Equals(const cost& other) const {
  return compareDimensions(dimensions_, other.dimensions_) && size_ == other.size_ &&
         std::equal(data(), data() + size_, other.data());
}

bool cost::LessThan(const cost& other) const {
  if (!dimensions_) return false;
  int below = 0, above = 0;
  for (size_t i = 0; i < dimensions_->size(); ++i) {
    if ((*dimensions_)[i] == "ct") continue;
    int64_t a = GetByIndex(i), b = other.GetByIndex(i);
    if (a < b) ++below;
    if (a > b) ++above;
  }
  return below > above;
}

void cost::Add(const cost& other) {
  size_t n = std::min(size_, other.size_);
  int64_t* v = data();
  const int64_t* o = other.data();
  for (size_t i = 0; i < n; ++i) v[i] = wrapAdd(v[i], o[i]);
}

cost& cost::Subtract(const cost& other) {
  size_t n = std::min(size_, other.size_);
  int64_t* v = data();
  const int64_t* o = other.data();
  for (size_t i = 0; i < n; ++i) v[i] = wrapSub(v[i], o[i]);
  return *this;
}

void cost::Apply(int64_t k) {
  int64_t* v = data();
  for (size_t i = 0; i < size_; ++i) v[i] = wrapMul(v[i], k);
}

Status cost::checkAdd(const Dimensions& dimensions, size_t nvalues) const {
  size_t ndims = dimensions ? dimensions->size() : 0;
  if (ndims != nvalues) {
    return Error(
        fmt::format("Number of values and dimensions mismatch. Got {} dimensions and {} values.",
                    ndims, nvalues));
  }
  if (!compareDimensions(dimensions_, dimensions)) {
    return Error(
        fmt::format("Dimensions mismatch. Got {} dimensions to add and {} values in existing cost.",
                    ndims, dimensions_ ? dimensions_->size() : 0));
  }
  return Status::OK();
}

void cost::addParsed(const int64_t* v) {
  int64_t* mine = data();
  for (size_t i = 0; i < size_; ++i) mine[i] = wrapAdd(mine[i], v[i]);
}

Status cost::AddValues(const Dimensions& dimensions, std::span<const std::string_view> values) {
  KVN_RETURN_IF_ERROR(checkAdd(dimensions, values.size()));
  int64_t inline_buf[kStackValues];
  std::vector<int64_t> heap;
  int64_t* buf = inline_buf;
  if (values.size() > kStackValues) {
    heap.resize(values.size());
    buf = heap.data();
  }
  KVN_RETURN_IF_ERROR(parseValues(values, buf));
  addParsed(buf);
  return Status::OK();
}

}  // namespace korvane::graph
