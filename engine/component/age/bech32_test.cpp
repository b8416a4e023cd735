/*
 * Tests the Bech32 codec with fixed strings in both directions, with malformed strings, and with a
 * payload far longer than the usual limit. Valid strings are decoded and encoded again, so the two
 * functions check each other as well as the expected values.
 */
#include "engine/component/age/bech32.h"

#include <gtest/gtest.h>

namespace bk::age {
namespace {

std::string Hex(crypto::ByteView b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(Bech32, PublishedValidStrings) {
  struct Case {
    const char* text;
    const char* hrp;
    std::string data_hex;
  };
  // The cases include empty data, a '1' inside the prefix and all 32 data characters. In the last
  // one, 102 hex digits are 51 bytes or 408 bits, carried by 82 groups.
  for (const auto& c : std::vector<Case>{
           {"A12UEL5L", "A", ""},
           {"a12uel5l", "a", ""},
           {"an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
            "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio", ""},
           {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", "abcdef", "00443214c74254b635cf84653a56d7c675be77df"},
           {"11"
             "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
            "1", std::string(102, '0')},
       }) {
    SCOPED_TRACE(c.text);
    auto d = Bech32Decode(c.text);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->hrp, c.hrp);
    EXPECT_EQ(Hex(d->data), c.data_hex);
    // The exact text must come back, which also shows that the output case follows the prefix.
    auto again = Bech32Encode(d->hrp, d->data);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.text);
  }
}

TEST(Bech32, RejectsMalformedStrings) {
  // Among the causes are a missing separator, an empty prefix, a character outside the alphabet, a
  // checksum that is too short and mixed case.
  for (const char* text : {"pzry9x0s0muk", "1pzry9x0s0muk", "x1b4n0q5v", "li1dgmt3", "A1G7SGD8", "10a06t8",
                           "1qzzfhee", "a12UEL5L", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxx"}) {
    EXPECT_FALSE(Bech32Decode(text)) << text;
  }
}

// No length limit: a 1216-byte payload, as a post-quantum key carries.
TEST(Bech32, LongPayloadRoundTrip) {
  crypto::Bytes data(1216);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto text = Bech32Encode("age1pq", data);
  ASSERT_TRUE(text);
  // 1216 bytes need 1946 groups; with prefix, separator and checksum the text has 1959 characters.
  EXPECT_GT(text->size(), 1900u);
  auto back = Bech32Decode(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hrp, "age1pq");
  EXPECT_EQ(Hex(back->data), Hex(data));
  auto upper = Bech32Encode("AGE-SECRET-KEY-", crypto::ByteView(data).first(32));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->rfind("AGE-SECRET-KEY-1", 0), 0u);
  EXPECT_EQ(upper->find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

}  // namespace
}  // namespace bk::age
