// Copyright korvane authors.
#include "base/status.h"

namespace korvane {

const std::string& Status::message() const {
  // OK holds no Rep, so a static empty string gives message() a reference that outlives the call.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Status Status::Wrap(std::string_view prefix) const {
  if (ok()) return *this;
  std::string m(prefix);
  m += message();
  return Status(code(), kind(), std::move(m));
}

}  // namespace korvane
