// Copyright korvane authors.

#include "client/graph/cost.h"

#include <fmt/format.h>

#include <limits>

#include "base/text.h"

namespace korvane::graph {

namespace {

Status numError(std::string_view num, std::string_view reason) {
  return Error(fmt::format("Graph.parseInt: parsing {}: {}", text::Quote(num), reason));
}

// Small vectors are parsed on the stack: one profile line rarely has more than a dozen values.
constexpr size_t kInlineValues = 32;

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

Status parseValues(std::span<const std::string_view> values, int64_t* out) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) {
      out[i] = 0;
      continue;
    }
    auto r = parseInt(values[i]);
    if (!r.ok()) return r.status();
    out[i] = *r;
  }
  return Status::OK();
}

cost NewCostDimensions(Dimensions dimensions) {
  cost c;
  c.values_.assign(dimensions ? dimensions->size() : 0, 0);
  c.dimensions_ = std::move(dimensions);
  c.init_ = true;
  return c;
}

cost costFromParsed(Dimensions dimensions, const int64_t* v) {
  cost c;
  size_t n = dimensions ? dimensions->size() : 0;
  c.values_.assign(v, v + n);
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
  int64_t inline_buf[kInlineValues];
  std::vector<int64_t> heap;
  int64_t* buf = inline_buf;
  if (values.size() > kInlineValues) {
    heap.resize(values.size());
    buf = heap.data();
  }
  KVN_RETURN_IF_ERROR(parseValues(values, buf));
  return costFromParsed(std::move(dimensions), buf);
}

bool cost::IsZero() const {
  for (int64_t v : values_) {
    if (v != 0) return false;
  }
  return true;
}

int64_t cost::Get(std::string_view name) const {
  if (!dimensions_) return 0;
  for (size_t i = 0; i < dimensions_->size() && i < values_.size(); ++i) {
    if ((*dimensions_)[i] == name) return values_[i];
  }
  return 0;
}

void cost::Set(std::string_view name, int64_t v) {
  if (!dimensions_) return;
  for (size_t i = 0; i < dimensions_->size() && i < values_.size(); ++i) {
    if ((*dimensions_)[i] == name) {
      values_[i] = v;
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
  return compareDimensions(dimensions_, other.dimensions_) && values_ == other.values_;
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
  size_t n = std::min(values_.size(), other.values_.size());
  for (size_t i = 0; i < n; ++i) values_[i] = wrapAdd(values_[i], other.values_[i]);
}

cost& cost::Subtract(const cost& other) {
  size_t n = std::min(values_.size(), other.values_.size());
  for (size_t i = 0; i < n; ++i) values_[i] = wrapSub(values_[i], other.values_[i]);
  return *this;
}

void cost::Apply(int64_t k) {
  for (int64_t& v : values_) v = wrapMul(v, k);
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
  for (size_t i = 0; i < values_.size(); ++i) values_[i] = wrapAdd(values_[i], v[i]);
}

Status cost::AddValues(const Dimensions& dimensions, std::span<const std::string_view> values) {
  KVN_RETURN_IF_ERROR(checkAdd(dimensions, values.size()));
  int64_t inline_buf[kInlineValues];
  std::vector<int64_t> heap;
  int64_t* buf = inline_buf;
  if (values.size() > kInlineValues) {
    heap.resize(values.size());
    buf = heap.data();
  }
  KVN_RETURN_IF_ERROR(parseValues(values, buf));
  addParsed(buf);
  return Status::OK();
}

}  // namespace korvane::graph
