/*
 * Checks the TLS 1.3 key derivation step by step against fixed vectors, from the early secret
 * through the handshake secrets to one direction's key and IV, so a mismatch shows which step
 * broke. A second test covers suite lookup, the SHA-384 sizes and the running transcript hash,
 * which it compares with one-shot digests of the same bytes.
 */
#include "engine/transport/tls/key_schedule.h"

#include <gtest/gtest.h>

namespace bk::tls {
namespace {

Bytes FromHex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits.push_back(c);
  // The bound i + 1 < size drops an odd last digit; std::stoi throws on a pair that does not start
  // with a hex digit.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The simple 1-RTT handshake of RFC 8448, section 3.
TEST(KeyScheduleTest, Rfc8448HandshakeSecrets) {
  KeySchedule ks(*LookupSuite(kAes128GcmSha256));
  EXPECT_EQ(ks.EarlySecret(), FromHex("33ab8fdebe2bde2377d006321373a2e8941cd3ed2b2017eee1d84434338dfa86"));
  // The context is the hash of empty input, 32 bytes long, and not an empty context.
  Bytes derived = HkdfExpandLabel(EVP_sha256(), ks.EarlySecret(), "derived", Digest(EVP_sha256(), {}), 32);
  EXPECT_EQ(derived, FromHex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));

  ks.SetHandshake(FromHex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"),
                  FromHex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8"));
  EXPECT_EQ(ks.ClientHandshakeSecret(), FromHex("b3e83ff79522caccdb8f33867a4584613fe335495d39359278f4854fe3703351"));
  EXPECT_EQ(ks.ServerHandshakeSecret(), FromHex("b6718aec4baa835f692d371ec253a095c1ca29ddc245f6ae7c9eab0384ac8ddc"));
  auto keys = ks.KeysFor(ks.ServerHandshakeSecret());
  EXPECT_EQ(Bytes(keys.key.data(), keys.key.data() + keys.key.size()), FromHex("3fce516009c21727d0f2e4e86ee403bc"));
  EXPECT_EQ(Bytes(keys.iv.data(), keys.iv.data() + keys.iv.size()), FromHex("5d313eb2671276ee13000b30"));
}

TEST(KeyScheduleTest, SuitesAndTranscript) {
  EXPECT_FALSE(LookupSuite(0xc02f));
  auto s384 = LookupSuite(kAes256GcmSha384);
  ASSERT_TRUE(s384);
  EXPECT_EQ(s384->hashLen, 48u);
  KeySchedule ks(*s384);
  EXPECT_EQ(ks.EarlySecret().size(), 48u);
  // The secret is as long as the hash, 48 bytes, but the AES-256 key is 32, so the key length has
  // to come from the suite.
  EXPECT_EQ(ks.KeysFor(Bytes(48, 1)).key.size(), 32u);

  // Current() leaves the running hash usable.
  Transcript t(EVP_sha256());
  t.Add(crypto::AsBytes("abc"));
  auto first = t.Current();
  EXPECT_EQ(first, Digest(EVP_sha256(), crypto::AsBytes("abc")));
  t.Add(crypto::AsBytes("def"));
  EXPECT_EQ(t.Current(), Digest(EVP_sha256(), crypto::AsBytes("abcdef")));
  t.Reset();
  EXPECT_EQ(t.Current(), Digest(EVP_sha256(), {}));
}

}  // namespace
}  // namespace bk::tls
