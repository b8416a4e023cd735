/*
 * Tests the MD5 value type and the seeded map hash together. Digests are compared with fixed hex
 * strings, but map hashes only with each other, because their seed changes from run to run.
 */
#include "engine/common/utils/hash.h"
#include "engine/common/utils/map_hash.h"

#include <gtest/gtest.h>

namespace bk::utils {
namespace {

// String gives 32 zeros rather than an empty text here, so callers need IsValid to tell that there
// is no hash.
TEST(HashType, ZeroValueIsNoHash) {
  HashType h;
  EXPECT_FALSE(h.IsValid());
  EXPECT_EQ(h.String(), std::string(32, '0'));
  EXPECT_EQ(HashType::Len(), 16u);
}

TEST(HashType, MakeHashIsMd5) {
  EXPECT_EQ(MakeHash("").String(), "d41d8cd98f00b204e9800998ecf8427e");
  const HashType h = MakeHash("The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(h.String(), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_TRUE(h.IsValid());
  EXPECT_TRUE(h.Equal(MakeHash("The quick brown fox jumps over the lazy dog")));
  EXPECT_FALSE(h.Equal(MakeHash("x")));
}

TEST(HashType, TextAndBinaryRoundTrip) {
  const HashType h = MakeHash("abc");
  HashType t;
  ASSERT_TRUE(t.UnmarshalText(h.MarshalText()));
  EXPECT_EQ(t, h);
  std::string upper = h.String();
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  HashType u;
  ASSERT_TRUE(u.UnmarshalText(upper));
  EXPECT_EQ(u, h);
  HashType b;
  const auto bytes = h.MarshalBinary();
  ASSERT_TRUE(b.UnmarshalBinary(bytes));
  EXPECT_EQ(b, h);
}

// The rows follow the order of the checks: 31 and 34 digits fail on length, 33 pass that test and
// fail as odd, and a "g" among 32 digits fails as a bad byte.
TEST(HashType, UnmarshalErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string good = MakeHash("abc").String();
  const Case cases[] = {
      {good.substr(0, 31), "invalid hash length"},
      {good + "00", "invalid hash length"},
      {"", "invalid hash length"},
      {good + "0", "encoding/hex: odd length hex string"},
      {"g" + good.substr(1), "encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    // Starts from a nonzero hash so that a partial write would show in the last comparison.
    HashType h = MakeHash("keep");
    const auto st = h.UnmarshalText(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.error) << c.text;
    EXPECT_EQ(h, MakeHash("keep")) << "a failed read must not change the value";
  }
  HashType h;
  const std::vector<uint8_t> short_bytes(15);
  EXPECT_EQ(h.UnmarshalBinary(short_bytes).error().Message(), "invalid hash length");
}

TEST(MapHash, StableInProcessAndSpreads) {
  EXPECT_NE(ProcessHashSeed(), 0u);
  EXPECT_EQ(MapHash("10.0.0.1:5353"), MapHash("10.0.0.1:5353"));
  EXPECT_NE(MapHash("a"), MapHash("b"));
  // The two inputs differ only in length, since a NUL byte adds nothing but zero bits to the final
  // block. The explicit size 1 is needed because a plain literal would end at the NUL.
  EXPECT_NE(MapHash(""), MapHash(std::string_view("\0", 1)));
  const uint64_t h = MapHash("127.0.0.1:1234");
  const auto id = GlobalID("127.0.0.1:1234");
  // Byte 0 holds the lowest eight bits of the hash and byte 7 the highest.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<uint8_t>(h >> (8 * i)));
}

}  // namespace
}  // namespace bk::utils
