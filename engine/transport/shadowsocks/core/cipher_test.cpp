/*
 * Exercises name lookup, key derivation and stream wrapping of the Shadowsocks ciphers through
 * PickCipher and Kdf. A cipher picked by name is cast to its concrete class, so the tests can look
 * at the key and the salt or IV size behind the common interface. The round trip runs on in-memory
 * connections: one cipher object writes to the first, and the recorded bytes are replayed through
 * a second.
 */
#include "engine/transport/shadowsocks/core/cipher.h"

#include "engine/transport/shadowsocks/test_conn.h"

#include <gtest/gtest.h>

namespace bk::transport::shadowsocks::core {
namespace {

using namespace sstest;

TEST(ShadowsocksCoreTest, KdfChainsMd5) {
  EXPECT_EQ(Kdf("foobar", 16), Hex("3858f62230ac3c915f300c664312c63f"));
  EXPECT_EQ(Kdf("foobar", 32), Hex("3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf"));
  // 24 bytes are the first 16-byte digest plus the first 8 bytes of the second, so a shorter key
  // is a prefix of a longer one.
  EXPECT_EQ(Kdf("foobar", 24), Hex("3858f62230ac3c915f300c664312c63f568378529614d22d"));
  EXPECT_EQ(Kdf("", 16), Hex("d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_TRUE(Kdf("x", 0).empty());
}

TEST(ShadowsocksCoreTest, PickCipherByNameAndAlias) {
  struct Case {
    const char* name;
    bool aead;
    int size;  // salt or IV size
  };
  // The AEAD salt is as long as the key, while a stream IV depends on the algorithm: the three
  // ChaCha20 variants take 12, 8 and 24 bytes.
  for (auto c : {Case{"aes-256-gcm", true, 32}, Case{"ChaCha20-IETF-Poly1305", true, 32},
                 Case{"aead_aes_128_gcm", true, 16}, Case{"aes-192-ccm", true, 24},
                 Case{"xchacha20-ietf-poly1305", true, 32}, Case{"xchacha8-ietf-poly1305", true, 32},
                 Case{"chacha20-ietf", false, 12}, Case{"AES-128-CTR", false, 16}, Case{"rc4-md5", false, 16},
                 Case{"chacha20", false, 8}, Case{"xchacha20", false, 24}, Case{"aes-256-cfb", false, 16}}) {
    auto ci = PickCipher(c.name, {}, "password");
    ASSERT_TRUE(ci) << c.name << ": " << ci.error().Message();
    if (c.aead) {
      auto a = std::dynamic_pointer_cast<const AeadCipher>(*ci);
      ASSERT_NE(a, nullptr) << c.name;
      EXPECT_EQ(a->SaltSize(), c.size) << c.name;
      EXPECT_EQ(a->Key, Kdf("password", a->Key.size()));
    } else {
      auto s = std::dynamic_pointer_cast<const StreamCipher>(*ci);
      ASSERT_NE(s, nullptr) << c.name;
      EXPECT_EQ(s->IVSize(), c.size) << c.name;
    }
  }
  EXPECT_NE(std::dynamic_pointer_cast<const DummyCipher>(PickCipher("dUmMy", {}, "").value()), nullptr);
  for (auto bad : {"none", "", "chacha20-poly1305", "aes-128-gcm-siv"}) {
    auto r = PickCipher(bad, {}, "p");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrCipherNotSupported())) << bad;
  }
  auto c8 = PickCipher("chacha8-ietf-poly1305", {}, "p");
  ASSERT_FALSE(c8);
  EXPECT_NE(c8.error().Message().find("unsupported"), std::string::npos);
}

TEST(ShadowsocksCoreTest, GivenKeyReplacesPassword) {
  Bytes key(32, std::byte{0x42});
  auto a = std::dynamic_pointer_cast<const AeadCipher>(PickCipher("AEAD_AES_256_GCM", key, "ignored").value());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Key, key);
  // A key of the wrong length must fail, although a password is there to derive one from.
  auto bad = PickCipher("AEAD_AES_256_GCM", Bytes(16), "p");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "key size error: need 32 bytes");
  EXPECT_NE(bad.error().As<shadowaead::KeySizeError>(), nullptr);
  auto sbad = PickCipher("aes-128-ctr", Bytes(32), "p");
  ASSERT_FALSE(sbad);
  EXPECT_NE(sbad.error().As<shadowstream::KeySizeError>(), nullptr);
}

TEST(ShadowsocksCoreTest, StreamConnRoundTrip) {
  for (auto name : {"aes-128-gcm", "rc4-md5", "dummy"}) {
    auto c = PickCipher(name, {}, "pw").value();
    auto mem = std::make_shared<MemConn>();
    auto conn = c->StreamConn(mem);
    ASSERT_TRUE(RunCo(conn->Write(B("payload"))));
    // The reading side shares only the cipher object, so it must recover the salt or IV from the
    // recorded bytes.
    auto back = c->StreamConn(std::make_shared<MemConn>(mem->All()));
    Bytes got(7);
    ASSERT_TRUE(RunCo(net::ReadFull(*back, got)));
    EXPECT_EQ(got, B("payload")) << name;
  }
}

}  // namespace
}  // namespace bk::transport::shadowsocks::core
