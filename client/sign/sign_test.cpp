// Copyright korvane authors.
#include "client/sign/sign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "signify/signify.h"
#include "testing/testing.h"

namespace korvane::sign {
namespace {

struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string keyText() const {
    return base64::Encode(
        "Ed" + std::string(8, 'f') + std::string(reinterpret_cast<const char*>(pk), 32),
        base64::Alphabet::kURL);
  }
  std::string rawSignature(std::string_view msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    return "Ed" + std::string(8, 'f') + std::string(reinterpret_cast<const char*>(sig), 64);
  }
  std::string sign(std::string_view msg) const {
    return base64::Encode(rawSignature(msg), base64::Alphabet::kURL);
  }
};

TEST(Signify, RecordLengthsAndAlgorithm) {
  struct Case {
    std::string data;
    std::string err;
  } cases[] = {
      {"", signify::kErrUnknownAlgorithm},
      {"E", signify::kErrUnknownAlgorithm},
      {"Xd" + std::string(40, 'a'), signify::kErrUnknownAlgorithm},
      {"Ed" + std::string(39, 'a'), signify::kErrUnexpectedEOF},
      {"Ed" + std::string(40, 'a'), ""},
      {"Ed" + std::string(48, 'a'), ""},  // read from its first 42 bytes
  };
  for (const auto& c : cases) {
    auto k = signify::ParsePublicKey(c.data);
    EXPECT_EQ(k.ok() ? "" : k.status().message(), c.err) << c.data.size();
  }
  EXPECT_EQ(signify::ParseSignature("Ed" + std::string(71, 'a')).status().message(),
            signify::kErrUnexpectedEOF);
  auto k = signify::ParsePublicKey("Ed01234567" + std::string(32, 'k') + "tail");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->Fingerprint[0], '0');
  EXPECT_EQ(k->Bytes[31], 'k');
}

TEST(Verify, WithAGivenKey) {
  TestKey key;
  const std::string msg = "query=a&b=c";
  const std::string sig = key.sign(msg);
  ASSERT_EQ(sig.size(), 100u);
  ASSERT_EQ(key.keyText().size(), 56u);
  // A message whose signature text needs "-" or "_", so that its standard-alphabet form differs.
  std::string stdMsg = msg;
  while (key.sign(stdMsg).find_first_of("-_") == std::string::npos) stdMsg += "+";
  const std::string stdSig = base64::Encode(key.rawSignature(stdMsg), base64::Alphabet::kStd);
  struct Case {
    std::string keyText, sig, msg;
    bool want;
  } cases[] = {
      {key.keyText(), key.sign(stdMsg), stdMsg, true},
      {key.keyText(), stdSig, stdMsg, false},
      {key.keyText(), sig, msg, true},
      {key.keyText(), sig, msg + " ", false},
      {key.keyText(), key.sign("other"), msg, false},
      {key.keyText(), base64::Encode(key.rawSignature(msg), base64::Alphabet::kStd), msg,
       base64::Encode(key.rawSignature(msg), base64::Alphabet::kStd) ==
           sig},                                       // same text only without + and /
      {key.keyText(), sig.substr(0, 99), msg, false},  // padding removed
      {key.keyText(), "", msg, false},
      {"", sig, msg, false},
      {TestKey().keyText(), sig, msg, false},
      // A signature naming another key number is not this key's.
      {key.keyText(),
       base64::Encode("Ed" + std::string(8, 'z') + key.rawSignature(msg).substr(10),
                      base64::Alphabet::kURL),
       msg, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VerifyWithPublicKeyBase64(c.keyText, c.sig, c.msg), c.want) << c.sig;
}

// Rewriting any byte of the key number (bytes 2-9) of a valid signature, or of
// the key, gives a pair that never verifies, with a given key or as the master
// key.
TEST(Verify, RewrittenKeyNumberNeverVerifies) {
  TestKey key;
  const std::string msg = "agentIds=a&profileSlot=s&expires=1";
  const std::string rawSig = key.rawSignature(msg);
  const std::string rawKey = *base64::Decode(key.keyText(), base64::Alphabet::kURL);
  auto text = [](const std::string& raw) { return base64::Encode(raw, base64::Alphabet::kURL); };
  auto rewrite = [](std::string raw, size_t at, unsigned char flip) {
    raw[at] = static_cast<char>(static_cast<unsigned char>(raw[at]) ^ flip);
    return raw;
  };
  ASSERT_TRUE(UpdateMasterPublicKey(key.keyText()).ok());
  ASSERT_TRUE(VerifyWithPublicKeyBase64(key.keyText(), text(rawSig), msg));
  ASSERT_TRUE(VerifyBase64(text(rawSig), msg));
  for (size_t at = 2; at < 10; ++at) {
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      const std::string sig = text(rewrite(rawSig, at, flip));
      EXPECT_FALSE(VerifyWithPublicKeyBase64(key.keyText(), sig, msg)) << at << " " << +flip;
      EXPECT_FALSE(VerifyBase64(sig, msg)) << at << " " << +flip;
      const std::string otherKey = text(rewrite(rawKey, at, flip));
      EXPECT_FALSE(VerifyWithPublicKeyBase64(otherKey, text(rawSig), msg)) << at << " " << +flip;
    }
  }
  // The same number rewritten in both: the pair verifies again.
  EXPECT_TRUE(VerifyWithPublicKeyBase64(text(rewrite(rawKey, 5, 0x80)),
                                        text(rewrite(rawSig, 5, 0x80)), msg));
}

TEST(Verify, MasterKeyReplacementKeepsTheOldKeyOnFailure) {
  TestKey master;
  ASSERT_TRUE(UpdateMasterPublicKey(master.keyText()).ok());
  const std::string msg = "key,20991231";
  EXPECT_TRUE(VerifyBase64(master.sign(msg), msg));
  EXPECT_FALSE(VerifyBase64(TestKey().sign(msg), msg));

  EXPECT_EQ(UpdateMasterPublicKey("not base64!").message(), "illegal base64 data at input byte 3");
  EXPECT_EQ(
      UpdateMasterPublicKey(base64::Encode("Xd" + std::string(40, 'a'), base64::Alphabet::kURL))
          .message(),
      signify::kErrUnknownAlgorithm);
  EXPECT_TRUE(VerifyBase64(master.sign(msg), msg));  // still the old key
  EXPECT_EQ(BuiltinMasterPublicKey().size(), 56u);
}

// An Ed25519 signature made by the openssl command, independent of libsodium.
TEST(Verify, AcceptsASignatureMadeByOpenSSL) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  testing::TempDir dir("kvn-sign");
  const std::string& d = dir.path();
  const std::string msg = "signed by openssl";
  dir.WriteFile("msg", msg);
  std::string cmd = "cd " + d +
                    " && openssl genpkey -algorithm ed25519 -out k.pem 2>/dev/null"
                    " && openssl pkey -in k.pem -pubout -outform DER 2>/dev/null | tail -c 32 > pub"
                    " && openssl pkeyutl -sign -rawin -inkey k.pem -in msg -out sig 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string pub = testing::ReadFile(dir.Join("pub")), sig = testing::ReadFile(dir.Join("sig"));
  ASSERT_EQ(pub.size(), 32u);
  ASSERT_EQ(sig.size(), 64u);
  std::string keyText = base64::Encode("Ed12345678" + pub, base64::Alphabet::kURL);
  std::string sigText = base64::Encode("Ed12345678" + sig, base64::Alphabet::kURL);
  EXPECT_TRUE(VerifyWithPublicKeyBase64(keyText, sigText, msg));
  EXPECT_FALSE(VerifyWithPublicKeyBase64(keyText, sigText, msg + "!"));
}

}  // namespace
}  // namespace korvane::sign
