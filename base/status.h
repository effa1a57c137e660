// Copyright korvane authors.
//
// Status and Result<T>: failures are values. A Status is either OK or carries a
// code and the fixed English text that users and logs see. Callers that must tell
// one failure apart (end of stream, a 404 of the service, a closed channel) test
// the code with a predicate, never the text. Where several failures share a code
// (the service's rate limit and its outage are both kUnavailable, so retries treat
// them alike) each carries a StatusKind as well, and callers test it with Is.
// Both types are cheap to move and safe to copy; neither is thread-safe for
// concurrent mutation.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvane {

enum class StatusCode : int {
  kOk = 0,
  kUnknown,        // any failure that callers need not tell apart
  kEndOfStream,    // a reader reached the end of its input
  kUnexpectedEnd,  // the input ended in the middle of a record
  kNotFound,
  kInvalidArgument,
  kTimeout,
  kClosed,       // channel or connection closed
  kUnavailable,  // retry may help
  kPermissionDenied,
  kAlreadyExists,
  kUnauthorized,
  kCanceled,
  kOutOfRange,
  kIO,
  kConfiguration,
};

// One failure that callers tell apart from the others of its code. A kind is
// known by its address, not its name: define each once, with static storage, and
// never copy it. The name only helps a reader of a test's output.
class StatusKind {
 public:
  constexpr explicit StatusKind(const char* name) : name_(name) {}
  StatusKind(const StatusKind&) = delete;
  StatusKind& operator=(const StatusKind&) = delete;

  constexpr const char* name() const { return name_; }

 private:
  const char* name_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK
  Status(StatusCode code, std::string message) : Status(code, nullptr, std::move(message)) {}
  Status(StatusCode code, const StatusKind& kind, std::string message)
      : Status(code, &kind, std::move(message)) {}

  static Status OK() { return Status(); }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const = delete;  // spell out ok(): avoids inverted checks

  StatusCode code() const { return rep_ ? rep_->code : StatusCode::kOk; }
  // The kind this failure was built with; null for OK and for failures without one.
  const StatusKind* kind() const { return rep_ ? rep_->kind : nullptr; }
  // The fixed text of the failure; empty when OK.
  const std::string& message() const;

  bool IsEndOfStream() const { return code() == StatusCode::kEndOfStream; }
  bool IsNotFound() const { return code() == StatusCode::kNotFound; }
  bool IsTimeout() const { return code() == StatusCode::kTimeout; }
  bool IsClosed() const { return code() == StatusCode::kClosed; }

  // Whether this is the same failure as other: the same code and the same kind
  // (or both none). The text plays no part, so a wrapped failure is still
  // what it wraps. Every OK status is OK.
  bool Is(const Status& other) const { return code() == other.code() && kind() == other.kind(); }

  // Returns a status of the same code and kind whose text is prefix + this text.
  Status Wrap(std::string_view prefix) const;

  // Equal values: the same code and the same text. For tests that check the text
  // users see; to tell failures apart, use Is.
  friend bool operator==(const Status& a, const Status& b) {
    return a.code() == b.code() && a.message() == b.message();
  }

 private:
  Status(StatusCode code, const StatusKind* kind, std::string message)
      : rep_(code == StatusCode::kOk
                 ? nullptr
                 : std::make_shared<const Rep>(Rep{code, kind, std::move(message)})) {}

  struct Rep {
    StatusCode code;
    const StatusKind* kind;
    std::string message;
  };
  std::shared_ptr<const Rep> rep_;
};

// A failure with the generic code: the usual way to build an error value.
inline Status Error(std::string message) {
  return Status(StatusCode::kUnknown, std::move(message));
}

// Result<T>: a T, or a failed Status.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : v_(std::in_place_index<1>, std::move(status)) {  // NOLINT
    assert(!std::get<1>(v_).ok() && "Result built from an OK status");
  }

  bool ok() const { return v_.index() == 0; }
  Status status() const { return ok() ? Status::OK() : std::get<1>(v_); }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace korvane

#define KVN_STATUS_CONCAT_INNER(a, b) a##b
#define KVN_STATUS_CONCAT(a, b) KVN_STATUS_CONCAT_INNER(a, b)

// Returns the status from the enclosing function when expr fails.
#define KVN_RETURN_IF_ERROR(expr)              \
  do {                                         \
    ::korvane::Status kvn_status_ = (expr);    \
    if (!kvn_status_.ok()) return kvn_status_; \
  } while (0)

// KVN_ASSIGN_OR_RETURN(auto x, MakeX()); declares x from a Result or returns its status.
#define KVN_ASSIGN_OR_RETURN(lhs, expr) \
  KVN_ASSIGN_OR_RETURN_IMPL(KVN_STATUS_CONCAT(kvn_result_, __LINE__), lhs, expr)
#define KVN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.status();             \
  lhs = std::move(tmp).value()
