/*
 * Checks the text of each sniffer protocol, the fallback for 3, the first number past the enum,
 * and the number behind QUIC.
 */
#include "engine/constant/sniffer/sniffer.h"
#include "engine/constant/sniffer/sniffer_type.h"

#include <gtest/gtest.h>

namespace bk::constant::sniffer {
namespace {

TEST(SnifferTypeTest, Texts) {
  EXPECT_EQ(String(Type::TLS), "TLS");
  EXPECT_EQ(String(Type::HTTP), "HTTP");
  EXPECT_EQ(String(Type::QUIC), "QUIC");
  EXPECT_EQ(String(static_cast<Type>(3)), "Unknown");
  EXPECT_EQ(static_cast<int>(Type::QUIC), 2);
}

}  // namespace
}  // namespace bk::constant::sniffer
