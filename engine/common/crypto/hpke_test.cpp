/*
 * Checks the HPKE setup functions and the contexts they return, then the hybrid KEM on its own.
 * The first test compares derived keys and ciphertext with fixed hex values, which is possible
 * because the recipient and ephemeral keys come from given input. The second draws fresh keys, so
 * it compares sender with recipient instead. Call order matters there: a context numbers its
 * messages, so the recipient has to open them in the order they were sealed.
 */
#include "engine/common/crypto/hpke.h"

#include <gtest/gtest.h>

#include "engine/common/crypto/mlkem768_x25519.h"
#include "engine/common/crypto/test_util_test.h"
#include "engine/common/crypto/x25519.h"

namespace bk::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// The published base-mode vector for DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256, AES-128-GCM.
TEST(Hpke, X25519Aes128GcmVector) {
  HpkeSuite suite{HpkeKem::kX25519HkdfSha256, HpkeKdf::kHkdfSha256, HpkeAead::kAes128Gcm};
  Bytes info = Hex("4f6465206f6e2061204772656369616e2055726e");
  auto sk_r = HpkeDeriveX25519PrivateKey(Hex("6db4151040c6359bab742a04ac72223dd07e1da483ea585f06bd1c3312cda979"));
  EXPECT_EQ(ToHex(sk_r), "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
  auto pk_r = X25519::PublicFromPrivate(sk_r);
  ASSERT_TRUE(pk_r);
  EXPECT_EQ(ToHex(*pk_r), "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");

  // The last argument replaces the random ephemeral key, so enc and everything derived from it can
  // be compared with constants.
  auto s = HpkeSetupBaseS(suite, *pk_r, info, Hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(ToHex(s->enc), "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  EXPECT_EQ(ToHex(s->ctx.Key()), "4531685d41d65f03dc48f6b8302c05b0");
  EXPECT_EQ(ToHex(s->ctx.BaseNonce()), "56d890e5accaaf011cff4b7d");
  EXPECT_EQ(ToHex(s->ctx.ExporterSecret()), "45fa57b0b4bb2bfac11df3b8b598214d8dbc7b670ba73d20be92ef4f57cc53d9");

  Bytes pt = Hex("4265617574792069732074727574682c20747275746820626561757479");
  auto ct = s->ctx.Seal(pt, Hex("436f756e742d30"));
  ASSERT_TRUE(ct);
  // The 29 plaintext bytes grow to 45, because the 16-byte GCM tag is appended.
  EXPECT_EQ(ToHex(*ct), "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a");

  // The recipient gets only enc, its private key and info, and must arrive at the same key and
  // nonce for Open to succeed.
  auto r = HpkeSetupBaseR(suite, s->enc, sk_r, info);
  ASSERT_TRUE(r);
  auto back = r->Open(*ct, Hex("436f756e742d30"));
  ASSERT_TRUE(back);
  EXPECT_EQ(ToHex(*back), ToHex(pt));
}

// Both KEMs with every AEAD: sequence numbers advance in step, a wrong
// info or a replayed message fails, and the exporters agree.
TEST(Hpke, RoundTripsAndFailures) {
  for (HpkeAead aead : {HpkeAead::kAes128Gcm, HpkeAead::kAes256Gcm, HpkeAead::kChaCha20Poly1305}) {
    for (HpkeKem kem : {HpkeKem::kX25519HkdfSha256, HpkeKem::kMlKem768X25519}) {
      // The AEAD ids are below 10, so each pair gets its own number: X25519 (32) with AES-128-GCM
      // (1) traces as 321.
      SCOPED_TRACE(static_cast<int>(kem) * 10 + static_cast<int>(aead));
      HpkeSuite suite{kem, HpkeKdf::kHkdfSha256, aead};
      Bytes sk, pk;
      if (kem == HpkeKem::kX25519HkdfSha256) {
        auto k = X25519::GeneratePrivateKey();
        sk.assign(k->v.begin(), k->v.end());
        auto p = X25519::PublicFromPrivate(sk);
        pk.assign(p->begin(), p->end());
      } else {
        auto k = MlKem768X25519::Generate();
        // The hybrid's private key is its seed, not an expanded key.
        sk.assign(k->seed.v.begin(), k->seed.v.end());
        pk.assign(k->pk.begin(), k->pk.end());
      }
      auto s = HpkeSetupBaseS(suite, pk, AsBytes("info"));
      ASSERT_TRUE(s);
      auto c1 = s->ctx.Seal(AsBytes("one"), AsBytes("aad"));
      auto c2 = s->ctx.Seal(AsBytes("two"));
      ASSERT_TRUE(c1 && c2);

      auto r = HpkeSetupBaseR(suite, s->enc, sk, AsBytes("info"));
      ASSERT_TRUE(r);
      auto p1 = r->Open(*c1, AsBytes("aad"));
      ASSERT_TRUE(p1);
      EXPECT_EQ(std::string(p1->data(), p1->data() + p1->size()), "one");
      EXPECT_FALSE(r->Open(*c1));  // replay at the next sequence number
      auto e1 = s->ctx.Export(AsBytes("ctx"), 42);
      // The sender has sealed two messages and the recipient has opened one, so equal exports also
      // show that the message count plays no part.
      auto e2 = r->Export(AsBytes("ctx"), 42);
      ASSERT_TRUE(e1 && e2);
      EXPECT_EQ(ToHex(*e1), ToHex(*e2));

      // Setup cannot detect a differing info. It only leads to other keys, so the mismatch shows
      // when a message is opened.
      auto wrong = HpkeSetupBaseR(suite, s->enc, sk, AsBytes("other"));
      ASSERT_TRUE(wrong);
      EXPECT_FALSE(wrong->Open(*c1, AsBytes("aad")));
      // A truncated enc, by contrast, is already refused during setup.
      EXPECT_FALSE(HpkeSetupBaseR(suite, ByteView(s->enc).first(5), sk, AsBytes("info")));
    }
  }
}

TEST(MlKem768X25519, RoundTripAndLowOrderShare) {
  auto k = MlKem768X25519::Generate();
  ASSERT_TRUE(k);
  // The seed alone must be enough to rebuild the same public key.
  auto again = MlKem768X25519::FromSeed(k->seed);
  EXPECT_EQ(ToHex(again->pk), ToHex(k->pk));
  auto e = MlKem768X25519::Encapsulate(k->pk);
  ASSERT_TRUE(e);
  auto ss = MlKem768X25519::Decapsulate(*k, e->first);
  ASSERT_TRUE(ss);
  EXPECT_EQ(ToHex(*ss), ToHex(e->second));
  // An all-zero X25519 share gives the all-zero secret, which is refused.
  auto ct = e->first;
  // The X25519 share is the last 32 bytes of the hybrid ciphertext; the part before it stays
  // valid.
  std::fill(ct.end() - 32, ct.end(), 0);
  EXPECT_FALSE(MlKem768X25519::Decapsulate(*k, ct));
}

}  // namespace
}  // namespace bk::crypto
