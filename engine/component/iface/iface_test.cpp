/*
 * Checks the interface lookups against the machine's real loopback interface and the address
 * choice against interfaces made up by hand. The cache is shared by the process, so the tests that
 * use it reset it first.
 */
#include "engine/component/iface/iface.h"

#include "engine/common/clock/clock.h"

#include <linux/if.h>

#include <gtest/gtest.h>

namespace bk::iface {
namespace {

net::IpAddr Ip(const char* s) { return net::IpAddr::Parse(s).value(); }

TEST(Iface, LoopbackIsLocalAndFound) {
  ResetCache();
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_TRUE((*lo)->Loopback);
  EXPECT_TRUE((*lo)->Flags & IFF_UP);
  EXPECT_GT((*lo)->MTU, 0);
  EXPECT_EQ(PickIPv4Addr(**lo, Ip("127.0.0.9")).value().addr, Ip("127.0.0.1"));
  EXPECT_EQ(PickIPv4Addr(**lo, Ip("127.0.0.9")).value().bits, 8);
  EXPECT_EQ(IsLocalIp(Ip("127.0.0.1")).value(), true);
  // The IPv4-mapped form must be found as the plain address.
  EXPECT_EQ(IsLocalIp(Ip("::ffff:127.0.0.1")).value(), true);
  EXPECT_EQ(IsLocalIp(Ip("192.0.2.77")).value(), false);
  EXPECT_EQ(ResolveInterface("no-such-if0").error().Message(), "interface not found");
  // Not an address of lo, but inside its prefix.
  EXPECT_EQ(ResolveInterfaceByAddr(Ip("127.3.2.1")).value()->Name, "lo");
}

// Equal pointers mean the same snapshot, since every build makes new records.
TEST(Iface, SnapshotIsReusedForTwentySecondsAndDroppedOnReset) {
  ScopedFakeClock clock;
  ResetCache();
  auto a = ResolveInterface("lo").value();
  clock->Advance(std::chrono::seconds(19));
  EXPECT_EQ(ResolveInterface("lo").value(), a);
  // 19 s and 2 s add up to 21 s, just past the 20 s lifetime.
  clock->Advance(std::chrono::seconds(2));
  auto b = ResolveInterface("lo").value();
  EXPECT_NE(b, a);
  ResetCache();
  EXPECT_NE(ResolveInterface("lo").value(), b);
  // Drops the snapshot taken under the fake clock before later tests can see it.
  ResetCache();
}

TEST(Iface, PickPrefersTheDestinationsPrefixAndSkipsLinkLocal) {
  Interface i;
  // The link-local entries come first in their families, so taking simply the first address would
  // fail the checks.
  i.Addresses = {{Ip("169.254.3.3"), 16}, {Ip("10.0.0.2"), 24}, {Ip("192.168.1.5"), 24},
                 {Ip("fe80::1"), 64},     {Ip("2001:db8::5"), 64}};
  EXPECT_EQ(PickIPv4Addr(i, Ip("192.168.1.200")).value().addr, Ip("192.168.1.5"));
  EXPECT_EQ(PickIPv4Addr(i, Ip("8.8.8.8")).value().addr, Ip("10.0.0.2"));
  EXPECT_EQ(PickIPv4Addr(i, net::IpAddr()).value().addr, Ip("10.0.0.2"));
  // A destination inside the link-local prefix gets that address.
  EXPECT_EQ(PickIPv4Addr(i, Ip("169.254.9.9")).value().addr, Ip("169.254.3.3"));
  EXPECT_EQ(PickIPv6Addr(i, Ip("2001:db8::1")).value().addr, Ip("2001:db8::5"));
  // Outside the /64, so the fallback is used.
  EXPECT_EQ(PickIPv6Addr(i, Ip("2001:db9::1")).value().addr, Ip("2001:db8::5"));
  Interface linkLocalOnly;
  linkLocalOnly.Addresses = {{Ip("10.0.0.2"), 24}, {Ip("fe80::1"), 64}};
  // The IPv4 address does not count for IPv6, and a link-local one is no fallback.
  EXPECT_EQ(PickIPv6Addr(linkLocalOnly, Ip("2001:db8::1")).error().Message(), "addr not found");
}

}  // namespace
}  // namespace bk::iface
