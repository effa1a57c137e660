// Copyright korvane authors.
#include "base/status.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

// Is compares kinds by address, so these two constants differ whatever their names, and constexpr
// at namespace scope gives them the static storage a kind needs.
constexpr StatusKind kBusy("busy");
constexpr StatusKind kThrottled("throttled");

TEST(Status, IsComparesCodeAndKindNeverText) {
  const Status busy(StatusCode::kUnavailable, kBusy, "try later");
  // The last case relies on the private constructor keeping no Rep for kOk, which drops both the
  // kind and the text.
  struct Case {
    const char* name;
    Status a, b;
    bool want;
  } cases[] = {
      {"both OK", Status::OK(), Status(), true},
      {"OK against a failure", Status::OK(), Error("x"), false},
      {"same code, no kind, other text", Error("a"), Error("b"), true},
      {"other code, same text", Status(StatusCode::kNotFound, "x"), Error("x"), false},
      {"a copy", busy, Status(busy), true},
      {"same kind, other text", busy, Status(StatusCode::kUnavailable, kBusy, "another text"),
       true},
      {"wrapped keeps its kind", busy.Wrap("upload: "), busy, true},
      {"kind against none, same code and text", Status(StatusCode::kUnavailable, "try later"), busy,
       false},
      {"other kind, same code and text", Status(StatusCode::kUnavailable, kThrottled, "try later"),
       busy, false},
      {"same kind, other code", Status(StatusCode::kTimeout, kBusy, "try later"), busy, false},
      {"a kind on OK is dropped", Status(StatusCode::kOk, kBusy, "x"), Status::OK(), true},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(cs.a.Is(cs.b), cs.want) << cs.name;
    // Each case is checked in both orders, so a pair that matched only one way would fail.
    EXPECT_EQ(cs.b.Is(cs.a), cs.want) << cs.name << " (reversed)";
  }
}

TEST(Status, KindsOfOneCodeAreToldApartEvenWithOneText) {
  // Three failures a retry treats alike; only their kinds tell them apart.
  static constexpr StatusKind kA("a"), kB("b"), kC("c");
  // All three share their code and their text, so only the kind pointers can tell them apart.
  const std::vector<Status> all = {
      Status(StatusCode::kUnavailable, kA, "The service is unavailable."),
      Status(StatusCode::kUnavailable, kB, "The service is unavailable."),
      Status(StatusCode::kUnavailable, kC, "The service is unavailable."),
  };
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].code(), StatusCode::kUnavailable);
    for (size_t j = 0; j < all.size(); ++j) {
      // Is holds only on the diagonal, i == j, because each status has its own kind.
      EXPECT_EQ(all[i].Is(all[j]), i == j) << i << " against " << j;
      // Equal values: == compares what users see, so it cannot tell these apart.
      EXPECT_EQ(all[i], all[j]) << i << " against " << j;
    }
  }
}

TEST(Status, WrapKeepsCodeAndKindAndPrefixesTheText) {
  const Status busy(StatusCode::kUnavailable, kBusy, "try later");
  const Status wrapped = busy.Wrap("upload: ");
  EXPECT_EQ(wrapped.code(), StatusCode::kUnavailable);
  EXPECT_EQ(wrapped.kind(), &kBusy);
  EXPECT_EQ(wrapped.message(), "upload: try later");
  // Wrap returns an OK status unchanged, so no prefix can turn a success into a failure.
  EXPECT_TRUE(Status::OK().Wrap("upload: ").ok());
  // Error passes no kind, so kind() is null although the status failed.
  EXPECT_EQ(Error("x").kind(), nullptr);
}

}  // namespace
}  // namespace korvane
