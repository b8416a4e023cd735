/*
 * Tests pin parsing and the error texts of AddCertificate, without needing a real certificate.
 */
#include "engine/component/ca/ca.h"

#include <gtest/gtest.h>

namespace bk::ca {
namespace {

TEST(Fingerprint, Texts) {
  std::string hex64(64, 'a');
  EXPECT_TRUE(ParseFingerprint(hex64));
  // The colon and outer spaces are dropped and upper case is accepted, leaving 2 + 62 = 64 digits.
  EXPECT_TRUE(ParseFingerprint(" AA:" + std::string(62, 'B') + " "));
  EXPECT_EQ(ParseFingerprint(std::string(62, 'a')).error().Message(),
            "fingerprint string length error,need sha256 fingerprint");
  // 66 digits decode cleanly to 33 bytes, so the length check rejects them, as it does 31 bytes
  // above.
  EXPECT_EQ(ParseFingerprint(std::string(66, 'a')).error().Message(),
            "fingerprint string length error,need sha256 fingerprint");
  EXPECT_TRUE(ParseFingerprint("chrome").error().Message().find("`client-fingerprint`") != std::string::npos);
  EXPECT_TRUE(ParseFingerprint("zz" + std::string(62, 'a')).error().Message().starts_with("fingerprint string decode error: "));
  EXPECT_EQ(AddCertificate("").error().Message(), "certificate is empty");
  EXPECT_EQ(AddCertificate("not a certificate").error().Message(), "add certificate failed");
}

}  // namespace
}  // namespace bk::ca
