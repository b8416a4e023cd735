/*
 * Pins the accepted and refused inputs of the TUN validators, with values on both sides of each
 * limit.
 */
#include "engine/listener/tun/validate.h"

#include <gtest/gtest.h>

namespace bk::listener::tun {
namespace {

TEST(TunValidate, InterfaceNames) {
  // The last name is exactly 15 characters, the longest allowed; the refused list has one of 16.
  for (const char* ok : {"Ivex", "tun0", "a", "utun-1.x_2", "123456789012345"}) {
    EXPECT_TRUE(ValidateInterfaceName(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "1234567890123456", "a b", "a/b", "a:b", "tab\t", "x\n", "\x7f"}) {
    EXPECT_FALSE(ValidateInterfaceName(bad)) << bad;
  }
}

TEST(TunValidate, TablesPrioritiesAndMarks) {
  EXPECT_TRUE(ValidateTableIndex(2022));
  // 1 << 32 is refused as a 64-bit number; narrowed to 32 bits it would become 0.
  for (int64_t t : {int64_t(0), int64_t(-1), int64_t(253), int64_t(254), int64_t(255), int64_t(1) << 32}) EXPECT_FALSE(ValidateTableIndex(t)) << t;
  EXPECT_TRUE(ValidateRulePriority(9000));
  EXPECT_TRUE(ValidateRulePriority(32768));
  for (int64_t p : {int64_t(0), int64_t(-5), int64_t(32766), int64_t(32767)}) EXPECT_FALSE(ValidateRulePriority(p)) << p;
  EXPECT_TRUE(ValidateMark(0x2023));
  EXPECT_FALSE(ValidateMark(0));
}

TEST(TunValidate, MaskAndContain) {
  auto p = component::cidr::Prefix::Parse("198.18.0.1/30");
  ASSERT_TRUE(p);
  EXPECT_EQ(Masked(*p).String(), "198.18.0.0/30");
  EXPECT_TRUE(PrefixContains(*p, *net::IpAddr::Parse("198.18.0.3")));
  EXPECT_FALSE(PrefixContains(*p, *net::IpAddr::Parse("198.18.0.4")));
  auto p6 = component::cidr::Prefix::Parse("fdfe:dcba:9876::1/126");
  ASSERT_TRUE(p6);
  EXPECT_EQ(Masked(*p6).String(), "fdfe:dcba:9876::/126");
  // An IPv4 address is never inside an IPv6 prefix.
  EXPECT_FALSE(PrefixContains(*p6, *net::IpAddr::Parse("198.18.0.1")));
}

}  // namespace
}  // namespace bk::listener::tun
