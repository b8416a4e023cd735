/*
 * Compares the Keccak hashes and extendable-output functions with fixed digests and with OpenSSL.
 * The inputs and piece sizes are chosen to reach the block edges and both the bytewise and the
 * lane-wise absorbing path. A last test covers reuse after Reset.
 */
#include "engine/common/crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/common/crypto/test_util_test.h"

namespace bk::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(Keccak, KnownDigests) {
  EXPECT_EQ(ToHex(Sha3_256::Hash({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(ToHex(Sha3_256::Hash(AsBytes("abc"))),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(ToHex(Sha3_512::Hash(AsBytes("abc"))),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
  Shake128 s;
  Bytes out(32);
  // Squeezing without any Absorb gives the output for the empty message.
  s.Squeeze(out);
  EXPECT_EQ(ToHex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(ToHex(Shake256::Hash({}, 64)),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
            "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
}

Bytes OpensslDigest(const EVP_MD* md, ByteView in, size_t out_len) {
  Bytes out(out_len);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, md, nullptr);
  EVP_DigestUpdate(c, in.data(), in.size());
  // Extendable-output functions need the call that takes a length. The other one writes the
  // digest's own size, so out_len must be at least that for fixed digests.
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(c, out.data(), out.size());
  } else {
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, out.data(), &n);
  }
  EVP_MD_CTX_free(c);
  return out;
}

// Lengths around the rate boundaries, absorbed and squeezed in uneven
// pieces, against OpenSSL's own SHA-3.
TEST(Keccak, MatchesOpensslAcrossBlockBoundaries) {
  Bytes msg(700);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
  // The lengths sit on and beside the lane size 8 and the rates 72, 136 and 168, then go on to
  // several blocks, such as 336 = 2 * 168.
  for (size_t len : {0, 1, 7, 8, 9, 71, 72, 73, 135, 136, 137, 167, 168, 169, 300, 336, 337, 700}) {
    ByteView in(msg.data(), len);
    SCOPED_TRACE(len);
    EXPECT_EQ(ToHex(Sha3_256::Hash(in)), ToHex(OpensslDigest(EVP_sha3_256(), in, 32)));
    EXPECT_EQ(ToHex(Sha3_512::Hash(in)), ToHex(OpensslDigest(EVP_sha3_512(), in, 64)));

    Shake128 x;
    // Pieces of at most five bytes never fill a lane, so this takes the bytewise path, while the
    // one-shot hashes above take lanes where they can.
    for (size_t i = 0; i < len; i += 5) x.Absorb(in.subspan(i, std::min<size_t>(5, len - i)));
    Bytes got;
    // These add up to 540 bytes and must equal one continuous OpenSSL output, wherever the cuts
    // fall.
    for (size_t piece : {1, 3, 167, 168, 200, 1}) {
      Bytes part(piece);
      x.Squeeze(part);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(ToHex(got), ToHex(OpensslDigest(EVP_shake128(), in, got.size())));

    Shake256 y;
    y.Absorb(in);
    Bytes out(500);
    y.Squeeze(out);
    EXPECT_EQ(ToHex(out), ToHex(OpensslDigest(EVP_shake256(), in, out.size())));
  }
}

TEST(Keccak, ResetStartsOver) {
  Shake256 x;
  x.Absorb(AsBytes("first"));
  Bytes a(16);
  x.Squeeze(a);
  x.Reset();
  Bytes b(32);
  x.Squeeze(b);
  // Nothing was absorbed after Reset, so any trace of the earlier input or read position would
  // change this result.
  EXPECT_EQ(ToHex(b), ToHex(Shake256::Hash({}, 32)));
}

}  // namespace
}  // namespace bk::crypto
