/*
 * Tests how the REALITY and ECH options parse: which input switches a feature off, which is
 * accepted and which error text a bad one gives. One test goes through the YAML decoder to check
 * the field tags as well.
 */
#include "engine/transport/tls/options.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace bk::tls {
namespace {

// A valid key: 32 bytes in URL-safe base64 without padding.
const std::string kKey = "SfRh8ip36cv2Jp_EUnAfF3SVXh_d69CZlgXbjJQ0Xj8";

// Selects the "proxy" tags of the option records, so the YAML keys are the hyphenated names given
// there.
structure::Decoder ProxyDecoder() { return structure::Decoder({"proxy", true, &structure::DefaultKeyNormalizer()}); }

TEST(RealityOptionsTest, PublicKeyForms) {
  RealityOptions o;
  EXPECT_FALSE(o.Parse().value());  // off
  o.PublicKey = kKey;
  auto c = o.Parse();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(*c);
  // The first four characters, SfRh, decode to 49 f4 61.
  EXPECT_EQ((*c)->PublicKey[0], 0x49);
  EXPECT_EQ((*c)->ShortID, (std::array<uint8_t, 8>{}));
  // In order: padding, which this form refuses; the standard alphabet; 42 characters, which make
  // 31 bytes; 45 characters, a length that leaves a lone last one; and characters outside the
  // alphabet. Parse reports the same message for each.
  for (std::string bad : {kKey + "=", std::string("SfRh8ip36cv2Jp+EUnAfF3SVXh/d69CZlgXbjJQ0Xj8"), kKey.substr(0, 42),
                          kKey + "AA", std::string("not base64!")}) {
    o.PublicKey = bad;
    auto r = o.Parse();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid REALITY public key") << bad;
  }
}

TEST(RealityOptionsTest, ShortIds) {
  const std::pair<std::string, const char*> cases[] = {
      {"0123456789abcdef", nullptr},
      {"0123456789abcdef0", "invalid REALITY short ID"},
      {"0123456789abcdef01", "invalid REALITY short id"},
      {"abc", "invalid REALITY short ID"},
      {"zz", "invalid REALITY short ID"},
      {"", nullptr},
  };
  // The exact text matters, since "id" and "ID" tell the length check from the other two.
  for (auto& [sid, err] : cases) {
    RealityOptions o{kKey, sid, true};
    auto r = o.Parse();
    if (!err) {
      ASSERT_TRUE(r) << sid;
      EXPECT_TRUE((*r)->SupportX25519MLKEM768);
    } else {
      ASSERT_FALSE(r) << sid;
      EXPECT_EQ(r.error().Message(), err) << sid;
    }
  }
  // Missing digits count as zeros at the end, not at the front.
  RealityOptions partial{kKey, "a1b2", false};
  EXPECT_EQ(partial.Parse().value()->ShortID, (std::array<uint8_t, 8>{0xa1, 0xb2, 0, 0, 0, 0, 0, 0}));
}

TEST(RealityOptionsTest, PublicKeyIsRequiredByTheDecoder) {
  RealityOptions o;
  // The tag of public-key has no omitempty, so leaving it out is an error, while the other two
  // fields may be absent.
  auto st = ProxyDecoder().Decode(YAML::Load("{short-id: ab}"), &o);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("has unset fields: public-key"), std::string::npos) << st.error().Message();
  ASSERT_TRUE(ProxyDecoder().Decode(YAML::Load("{public-key: " + kKey + ", support-x25519mlkem768: true}"), &o));
  EXPECT_TRUE(o.SupportX25519MLKEM768);
}

TEST(EchOptionsTest, Parse) {
  // Off means off, whatever the config holds.
  ECHOptions off{false, "%%%", ""};
  EXPECT_FALSE(off.Parse().value());

  ECHOptions lookup{true, "", ""};
  auto l = lookup.Parse().value();
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->Fixed);

  // "AAEC" is 0, 0, 4, 2 in six-bit groups, which makes the bytes 0, 1, 2.
  ECHOptions fixed{true, "AAEC", "public.example"};
  auto f = fixed.Parse().value();
  ASSERT_TRUE(f && f->Fixed);
  EXPECT_EQ(*f->Fixed, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(f->QueryServerName, "public.example");

  // The first lacks its padding, the second uses the URL-safe '-', and in the third Decode strips
  // two '=' at the most, so the one left is a bad character.
  for (std::string bad : {"AAE", "AA-C", "A==="}) {
    ECHOptions o{true, bad, ""};
    auto r = o.Parse();
    ASSERT_FALSE(r) << bad;
    // A search from position 0 with rfind can match at the start alone, so this tests the prefix.
    EXPECT_EQ(r.error().Message().rfind("base64 decode ech config string failed: ", 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(DecodeStdBase64("AAE=").value(), (std::vector<uint8_t>{0, 1}));
}

}  // namespace
}  // namespace bk::tls
