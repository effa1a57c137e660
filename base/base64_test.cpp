// Copyright korvane authors.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace korvane::base64 {
namespace {

// Lengths 0 to 69 cover the empty input and all three remainders of length modulo 3, in both
// alphabets, padded and raw.
TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 70; ++len) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    for (auto a : {Alphabet::kStd, Alphabet::kURL}) {
      for (bool pad : {true, false}) {
        auto back = Decode(Encode(data, a, pad), a, pad);
        ASSERT_TRUE(back.ok()) << len;
        EXPECT_EQ(*back, data);
      }
    }
  }
  // The expected strings show '+' and '/' becoming '-' and '_', the only characters where the two
  // alphabets differ.
  EXPECT_EQ(Encode("\xfb\xff", Alphabet::kStd), "+/8=");
  EXPECT_EQ(Encode("\xfb\xff", Alphabet::kURL), "-_8=");
}

// Error positions follow Decode's checks. "-_8" padded ends after three sextets with no "=",
// giving byte 3. "-_8==" exceeds the single "=" allowed, giving byte 4. In "QQ==QQ==", the "Q"
// after the two "=" is at byte 4.
TEST(Base64, StrictDecoding) {
  struct Case {
    std::string in;
    Alphabet a;
    bool pad;
    std::string err;  // empty: decodes
  } cases[] = {
      {"-_8=", Alphabet::kURL, true, ""},
      {"+/8=", Alphabet::kURL, true, "illegal base64 data at input byte 0"},
      {"-_8", Alphabet::kURL, true, "illegal base64 data at input byte 3"},
      {"-_8==", Alphabet::kURL, true, "illegal base64 data at input byte 4"},
      {"-_8=", Alphabet::kURL, false, "illegal base64 data at input byte 3"},
      {"QQ==", Alphabet::kStd, true, ""},
      {"QR==", Alphabet::kStd, true, ""},  // unused trailing bits are ignored
      {"Q===", Alphabet::kStd, true, "illegal base64 data at input byte 1"},
      {"QUJD\nRA==", Alphabet::kStd, true, ""},
      {"QQ==QQ==", Alphabet::kStd, true, "illegal base64 data at input byte 4"},
  };
  // An empty err means the case must decode; otherwise both the failure and its exact message are
  // checked.
  for (const auto& c : cases) {
    auto r = Decode(c.in, c.a, c.pad);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.in << ": " << r.status().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace korvane::base64
