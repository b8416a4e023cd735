#include "engine/component/iface/iface.h"

#include <gtest/gtest.h>

namespace bk::iface {
namespace {

net::IpAddr Ip(const char* s) { return net::IpAddr::Parse(s).value(); }

TEST(Iface, LoopbackIsLocalAndFound) {
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_TRUE(lo->Loopback);
  EXPECT_EQ(PickIPv4Addr(*lo, Ip("127.0.0.9")).value(), Ip("127.0.0.1"));
  EXPECT_EQ(IsLocalIp(Ip("127.0.0.1")).value(), true);
  EXPECT_EQ(IsLocalIp(Ip("::ffff:127.0.0.1")).value(), true);
  EXPECT_EQ(IsLocalIp(Ip("192.0.2.77")).value(), false);
  EXPECT_EQ(ResolveInterface("no-such-if0").error().Message(), "interface not found");
}

TEST(Iface, PickPrefersTheDestinationsPrefix) {
  Interface i;
  i.Addresses = {{Ip("10.0.0.2"), 24}, {Ip("192.168.1.5"), 24}, {Ip("2001:db8::5"), 64}};
  EXPECT_EQ(PickIPv4Addr(i, Ip("192.168.1.200")).value(), Ip("192.168.1.5"));
  EXPECT_EQ(PickIPv4Addr(i, Ip("8.8.8.8")).value(), Ip("10.0.0.2"));
  EXPECT_EQ(PickIPv4Addr(i, net::IpAddr()).value(), Ip("10.0.0.2"));
  EXPECT_EQ(PickIPv6Addr(i, Ip("2001:db8::1")).value(), Ip("2001:db8::5"));
  Interface v4only;
  v4only.Addresses = {{Ip("10.0.0.2"), 24}};
  EXPECT_EQ(PickIPv6Addr(v4only, Ip("2001:db8::1")).error().Message(), "addr not found");
}

}  // namespace
}  // namespace bk::iface
