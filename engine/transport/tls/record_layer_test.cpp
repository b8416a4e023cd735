#include "engine/transport/tls/record_layer.h"

#include <gtest/gtest.h>

namespace bk::tls {
namespace {

TrafficKeys Keys(size_t keyLen) {
  TrafficKeys k;
  k.key = SecretBytes(Bytes(keyLen, 7));
  k.iv = SecretBytes(Bytes(12, 9));
  return k;
}

class RecordLayerTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(RecordLayerTest, SealOpenTamperAndOrder) {
  auto suite = *LookupSuite(GetParam());
  auto tx = RecordProtector::Create(suite, Keys(suite.keyLen)).value();
  auto rx = RecordProtector::Create(suite, Keys(suite.keyLen)).value();
  Bytes msg{'h', 'i'};
  Bytes r1 = tx.Seal(ContentType::kApplicationData, msg, 10);
  Bytes r2 = tx.Seal(ContentType::kHandshake, msg);
  // Outer type and version are fixed; the length covers padding and tag.
  EXPECT_EQ(r1[0], 23);
  EXPECT_EQ(r1[1], 3);
  EXPECT_EQ(r1[2], 3);
  EXPECT_EQ(r1.size(), 5 + 2 + 1 + 10 + 16u);

  RecordReader reader;
  reader.Feed(ByteView(r1).first(3));
  EXPECT_FALSE(*reader.Next());
  reader.Feed(ByteView(r1).subspan(3));
  reader.Feed(r2);
  auto a = reader.Next().value().value();
  auto b = reader.Next().value().value();
  EXPECT_FALSE(*reader.Next());

  auto o1 = rx.Open(a.body);
  ASSERT_TRUE(o1) << o1.error().Message();
  EXPECT_EQ(o1->type, ContentType::kApplicationData);
  EXPECT_EQ(o1->body, msg);  // padding stripped
  // A flipped bit fails, and so does a record out of order.
  Bytes bad = b.body;
  bad[0] ^= 1;
  auto copy = RecordProtector::Create(suite, Keys(suite.keyLen)).value();
  EXPECT_FALSE(copy.Open(b.body));  // sequence 0 against record 1
  EXPECT_FALSE(rx.Open(bad));
}

INSTANTIATE_TEST_SUITE_P(Suites, RecordLayerTest,
                         ::testing::Values(kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256));

TEST(RecordReaderTest, RefusesOversizedRecords) {
  RecordReader r;
  Bytes hdr{23, 3, 3, uint8_t((kMaxCiphertext + 1) >> 8), uint8_t(kMaxCiphertext + 1)};
  r.Feed(hdr);
  EXPECT_FALSE(r.Next());
}

TEST(RecordLayerOpenTest, AllPaddingIsAnError) {
  auto suite = *LookupSuite(kAes128GcmSha256);
  auto tx = RecordProtector::Create(suite, Keys(16)).value();
  auto rx = RecordProtector::Create(suite, Keys(16)).value();
  // A record whose inner type byte is zero has no content type.
  Bytes rec = tx.Seal(static_cast<ContentType>(0), {}, 3);
  auto r = rx.Open(ByteView(rec).subspan(5));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("unexpected message"), std::string::npos);
}

}  // namespace
}  // namespace bk::tls
