// Copyright korvane authors.
#include "client/http/keychain.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/base64.h"
#include "client/http/json.h"
#include "client/sign/sign.h"

namespace korvane::http {
namespace {

// Makes an Ed25519 key pair with libsodium and writes the public key and signatures as URL-safe
// base64 of "Ed", eight filler bytes and the raw bytes. The tests rely on sign:: accepting this
// layout.
struct KeyPair {
  unsigned char pk[32];
  unsigned char sk[64];
  KeyPair() {
    // sodium_init returns 0 on first use and 1 when already initialised, and it must run before
    // crypto_sign_keypair.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string text() const {
    return base64::Encode(
        "Ed" + std::string(8, 'x') + std::string(reinterpret_cast<const char*>(pk), 32),
        base64::Alphabet::kURL);
  }
  std::string sign(std::string_view m) const {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                         sk);
    return base64::Encode(
        "Ed" + std::string(8, 'x') + std::string(reinterpret_cast<const char*>(sig), 64),
        base64::Alphabet::kURL);
  }
};

// 2030-06-15 12:00:00 UTC
const WallTime kNow = WallTime(std::chrono::seconds(1907755200));

TEST(Keychain, VerifiedKeepsVouchedUnexpiredKeys) {
  KeyPair master;
  // Installs this pair as the master key that Verified checks signatures against, so each test
  // sets it before verifying.
  ASSERT_TRUE(sign::UpdateMasterPublicKey(master.text()).ok());
  // With goodSig false the signature is over "other", which does not match key + "," + expires.
  auto entry = [&](std::string key, std::string expires, bool goodSig = true) {
    return PublicKey{key, goodSig ? master.sign(key + "," + expires) : master.sign("other"),
                     expires};
  };
  Keychain chain;
  // At kNow, noon of 2030-06-15, k-tomorrow expires at the next midnight and is kept. k-today
  // expired twelve hours ago. "2030-06-16" has ten bytes and "20300231" is no real date, so both
  // count as expired. k-badsig fails its signature check.
  chain.PublicKeys = {
      entry("k-tomorrow", "20300616"), entry("k-today", "20300615"),
      entry("k-dashes", "2030-06-16"), entry("k-badsig", "20300616", false),
      entry("k-feb31", "20300231"),
  };
  auto [kept, errs] = Verified(chain, kNow);
  ASSERT_EQ(kept.PublicKeys.size(), 1u);
  EXPECT_EQ(kept.PublicKeys[0].Key, "k-tomorrow");
  std::vector<std::string> texts;
  for (const auto& e : errs.Errors) texts.push_back(e.Error());
  // Errors follow the chain's order, one per dropped key. No kNoValidKey is appended because one
  // key was kept.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Public key expired k-today", "Public key expired k-dashes",
                                      "Failed to verify signature=" + chain.PublicKeys[3].Signature,
                                      "Public key expired k-feb31"}));
  // The invalid signature is the most severe entry, above the debug level of the expired ones.
  EXPECT_EQ(errs.GetLogSeverity(), log::Severity::kWarning);
  // A signature longer than 12 bytes is logged as its first 12 bytes plus "...", hence 15 bytes
  // beyond the prefix text.
  EXPECT_EQ(errs.Errors[2].LogText().size(),
            std::string("Failed to verify signature=").size() + 15);
}

TEST(Keychain, NothingKeptEndsWithNoValidKey) {
  KeyPair master;
  ASSERT_TRUE(sign::UpdateMasterPublicKey(master.text()).ok());
  Keychain chain;
  // An expiry at midnight of 2030-01-01 lies months before kNow.
  chain.PublicKeys = {PublicKey{"k", master.sign("k,20300101"), "20300101"}};  // expired at kNow
  auto [kept, errs] = Verified(chain, kNow);
  EXPECT_TRUE(kept.PublicKeys.empty());
  // One kExpiredKey entry, then the kNoValidKey entry that Verified adds when nothing is kept.
  ASSERT_EQ(errs.Len(), 2u);
  EXPECT_EQ(errs.Errors.back().Error(), "No valid public key found");
  EXPECT_EQ(errs.GetLogSeverity(), log::Severity::kError);
  // An empty list reports the debug level.
  EXPECT_EQ(VerificationErrors().GetLogSeverity(), log::Severity::kDebug);
}

TEST(Keychain, ExpiryIsMidnightUTCOfTheDate) {
  PublicKey k{"k", "", "20300615"};
  // 1907712000 is kNow minus 43200 seconds, the midnight that starts 2030-06-15.
  const WallTime midnight = WallTime(std::chrono::seconds(1907712000));
  ASSERT_TRUE(k.ExpiresAt().ok());
  EXPECT_EQ(*k.ExpiresAt(), midnight);
  EXPECT_FALSE(k.Expired(midnight));
  EXPECT_TRUE(k.Expired(midnight + std::chrono::seconds(1)));
  // Seven digits, nine digits, month 13, February 29 of a non-leap year and a letter O among the
  // digits all fail expiryDay, so Expired holds even 9999 hours before the date.
  for (const char* bad : {"2030061", "203006150", "20301301", "20300229", "2030O615"}) {
    PublicKey key{"k", "", bad};
    EXPECT_TRUE(key.Expired(midnight - std::chrono::hours(9999))) << bad;
  }
  // 2028 is a leap year, so February 29 is a real date.
  PublicKey leap{"k", "", "20280229"};
  EXPECT_TRUE(leap.ExpiresAt().ok());
}

// Dates outside the range of a nanosecond clock (about 1678-2262) are real
// dates of the format: a far-future expiry is valid, a far-past one expired.
TEST(Keychain, ExpiryFarFromTodayDoesNotOverflow) {
  struct {
    const char* expires;
    bool expired;
  } cases[] = {
      {"99991231", false}, {"22620412", false}, {"22630101", false}, {"30000101", false},
      {"10300101", true},  {"16770921", true},  {"00010101", true},  {"19700101", true},
  };
  for (const auto& cs : cases) {
    PublicKey k{"k", "", cs.expires};
    ASSERT_TRUE(k.ExpiresAt().ok()) << cs.expires;
    EXPECT_EQ(k.Expired(kNow), cs.expired) << cs.expires;
    // The clock's last instant falls on 2262-04-11.
    EXPECT_EQ(k.Expired(WallTime::max()), std::string(cs.expires) < "22620412") << cs.expires;
  }
  // Ordered like the dates, clamped to the clock's range.
  const PublicKey far{"k", "", "99991231"}, past{"k", "", "10300101"};
  // ExpiresAt clamps: 9999-12-31 lies past the clock's end and 1030-01-01 before its start.
  EXPECT_EQ(*far.ExpiresAt(), WallTime::max());
  EXPECT_EQ(*past.ExpiresAt(), WallTime::min());
}

TEST(Keychain, LogTextsHoldNoLineBreaksOfTheService) {
  // A key from the service may hold line breaks; the expected text shows them written as escapes.
  const VerificationError expired{VerificationError::Kind::kExpiredKey, "key\nERROR: forged"};
  EXPECT_EQ(expired.LogText(), "Public key expired key\\nERROR: forged");
  const VerificationError invalid{VerificationError::Kind::kInvalidKey,
                                  "sig\r\nERROR: forged line"};
  // The first 12 bytes are "sig", CR, LF and "ERROR: ", so the forged line is cut off before
  // "forged".
  EXPECT_EQ(invalid.LogText(), "Failed to verify signature=sig\\r\\nERROR: ...");
}

TEST(Keychain, DecodesTheServiceRecord) {
  Keychain chain;
  // The unknown member "x" is ignored.
  ASSERT_TRUE(
      json::Unmarshal(
          R"({"publicKeys":[{"publicKey":"K","signature":"S","expires":"20300101"}],"x":1})",
          &chain)
          .ok());
  ASSERT_EQ(chain.PublicKeys.size(), 1u);
  EXPECT_EQ(chain.PublicKeys[0].Expires, "20300101");
}

}  // namespace
}  // namespace korvane::http
