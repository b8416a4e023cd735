// The TUN device and its routes and rules inside a namespace the test makes.
// Every netlink call runs on a thread inside that namespace.
#include "engine/listener/tun/auto_route.h"
#include "engine/listener/tun/device.h"
#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace bk::listener::tun {
namespace {

using component::cidr::Prefix;

// Dereferences the parse result unchecked, so pass only literals that are valid prefixes.
Prefix P(const char* text) { return *Prefix::Parse(text); }

// One namespace without a peer is enough, as no traffic is sent. The tests call the device and
// route code through RunIn and then check the result with the ip tool, so they see the kernel's
// state and not what the code believes.
class TunRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::CanCreateNamespaces()) GTEST_SKIP() << "needs root for network namespaces";
    auto ns = support::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
  }
  std::string Run(std::vector<std::string> argv) {
    auto r = ns_->RunChecked(argv);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::string();
  }
  // The routes of a table; none when the kernel has no such table.
  std::string Routes(const char* fam) {
    auto r = ns_->Run({"ip", fam, "route", "show", "table", "2022"});
    EXPECT_TRUE(r);
    // After a removal ip may fail because the table no longer exists. That counts as no routes,
    // which is why Run, which records a failure, is not used here.
    if (!r || r->exit_code != 0) return "";
    return r->output;
  }
  std::unique_ptr<support::NetNamespace> ns_;
};

TEST_F(TunRoute, DeviceGetsAddressesAndRoutesGoOnRemove) {
  // Both are declared outside the lambda because the device and its routes must outlive the RunIn
  // call while ip inspects them.
  std::unique_ptr<Device> dev;
  std::unique_ptr<AutoRoute> route;
  auto st = ns_->RunIn([&]() -> Status {
    DeviceOptions o;
    o.name = "bkt0";
    o.inet4_address = {P("198.18.0.1/30")};
    o.inet6_address = {P("fdfe:dcba:9876::1/126")};
    o.mtu = 1400;
    auto d = Device::Open(o);
    if (!d) return Fail(d.error());
    dev = std::move(*d);
    AutoRouteOptions ro;
    ro.tun_name = dev->Name();
    ro.tun_index = dev->Index();
    ro.inet4 = ro.inet6 = true;
    ro.exclude4 = {P("10.9.0.0/16")};
    ro.exclude_uid = {{1000, 1999}};
    ro.exclude_interface = {"lan0"};
    route = std::make_unique<AutoRoute>(ro);
    return route->Install();
  });
  // There are two layers: st tells whether the lambda could be run in the namespace, *st what Open
  // and Install returned.
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st) << st->error().Message();
  std::string link = Run({"ip", "-o", "link", "show", "bkt0"});
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find("UP"), std::string::npos) << link;
  EXPECT_NE(Run({"ip", "-o", "addr", "show", "bkt0"}).find("198.18.0.1/30"), std::string::npos);
  EXPECT_NE(Run({"ip", "-o", "-6", "addr", "show", "bkt0"}).find("fdfe:dcba:9876::1/126"), std::string::npos);

  // The kernel keeps separate rules and tables for IPv4 and IPv6, so each family is checked by
  // itself.
  for (const char* fam : {"-4", "-6"}) {
    std::string rules = Run({"ip", fam, "rule", "list"});
    EXPECT_NE(rules.find("9000:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos) << rules;
    EXPECT_NE(rules.find("9001:\tfrom all lookup 2022"), std::string::npos) << rules;
    // The excluded users are sent to the main table at 9000, before rule 9001 is reached, and
    // without the suppression, so the default route there counts for them.
    EXPECT_NE(rules.find("9000:\tfrom all uidrange 1000-1999 lookup main"), std::string::npos) << rules;
    // lan0 does not exist here: ip shows the rule as detached.
    EXPECT_NE(rules.find("9000:\tfrom all iif lan0 "), std::string::npos) << rules;
    std::string routes = Run({"ip", fam, "route", "show", "table", "2022"});
    EXPECT_NE(routes.find("default dev bkt0"), std::string::npos) << routes;
  }
  EXPECT_NE(Run({"ip", "-4", "route", "show", "table", "2022"}).find("throw 10.9.0.0/16"), std::string::npos);

  // Removed while the device still exists. Were the device closed first, the kernel would drop the
  // routes through it by itself and the check would not prove that Remove works.
  ASSERT_TRUE(ns_->RunIn([&] { EXPECT_TRUE(route->Remove()); }));
  for (const char* fam : {"-4", "-6"}) {
    std::string rules = Run({"ip", fam, "rule", "list"});
    // "900" matches both priorities, 9000 and 9001. The kernel's own rules at 0, 32766 and 32767
    // do not contain it.
    EXPECT_EQ(rules.find("900"), std::string::npos) << rules;
    EXPECT_EQ(Routes(fam), "");
  }
  ASSERT_TRUE(ns_->RunIn([&] {
    route.reset();
    dev.reset();
  }));
  EXPECT_FALSE(ns_->RunChecked({"ip", "link", "show", "bkt0"}));
}

TEST_F(TunRoute, StaleStateOfACrashedRunIsRemovedAtStart) {
  // What a killed run leaves: its rules and a route in its table.
  Run({"ip", "link", "add", "dummy9", "type", "veth", "peer", "name", "dummy9p"});
  // The kernel refuses a route through a device that is down, so this has to come before the route
  // is added.
  Run({"ip", "link", "set", "dummy9", "up"});
  Run({"ip", "link", "set", "dummy9p", "up"});
  Run({"ip", "rule", "add", "priority", "9001", "lookup", "2022"});
  Run({"ip", "rule", "add", "priority", "9000", "lookup", "main", "suppress_prefixlength", "0", "protocol", "123"});
  // The priority is far from 9000, but the rule looks up table 2022, and the checks below expect
  // it to be removed as well.
  Run({"ip", "rule", "add", "priority", "12000", "fwmark", "0x5", "lookup", "2022"});
  Run({"ip", "route", "add", "203.0.113.0/24", "dev", "dummy9", "table", "2022"});
  // A rule of someone else in the same range stays.
  Run({"ip", "rule", "add", "priority", "9000", "lookup", "main"});
  // Takes the table number and the first rule priority, matching the rules and the route set up
  // above.
  auto st = ns_->RunIn([&]() -> Status { return AutoRoute::CleanStale(2022, 9000); });
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st) << st->error().Message();
  std::string rules = Run({"ip", "rule", "list"});
  EXPECT_EQ(rules.find("2022"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("suppress_prefixlength"), std::string::npos) << rules;
  // This text is also the beginning of the suppressing rule's line. Only because the check above
  // found no such rule does a match prove that the foreign one survived.
  EXPECT_NE(rules.find("9000:\tfrom all lookup main"), std::string::npos) << rules;
  EXPECT_EQ(Routes("-4"), "");
}

TEST_F(TunRoute, AdoptedDescriptorAndBadValues) {
  auto st = ns_->RunIn([&]() -> Status {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(ifr.ifr_name, "bkfd7");
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return Fail("TUNSETIFF");
    auto name = GetTunnelName(fd);
    if (!name || *name != "bkfd7") return Fail("GetTunnelName");
    DeviceOptions o;
    // No name is set, so the device has to learn it from the descriptor. From here on the device
    // owns fd.
    o.file_descriptor = fd;
    o.inet4_address = {P("198.18.4.1/30")};
    auto d = Device::Open(o);
    if (!d) return Fail(d.error());
    if ((*d)->Name() != "bkfd7") return Fail("adopted name " + (*d)->Name());
    d->reset();
    // fcntl fails on a closed descriptor, so -1 shows that destroying the device closed the one it
    // had adopted.
    if (::fcntl(fd, F_GETFD) != -1) return Fail("adopted descriptor left open");

    DeviceOptions bad;
    bad.name = "bad name";
    if (Device::Open(bad)) return Fail("a name with a blank was accepted");
    AutoRouteOptions ro;
    // The loopback device has index 1 in a namespace, so name and index are valid and the refusal
    // must come from the table. 254 is the kernel's number for main.
    ro.tun_name = "lo";
    ro.tun_index = 1;
    ro.table = 254;
    if (AutoRoute(ro).Install()) return Fail("the main table was accepted");
    // The table is valid again, which leaves the IPv6 prefix in route4 as the reason for the
    // refusal.
    ro.table = 2022;
    ro.inet4 = true;
    ro.route4 = {P("fd00::/8")};
    if (AutoRoute(ro).Install()) return Fail("an IPv6 prefix in the IPv4 list was accepted");
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st) << st->error().Message();
  // A refused Install must not leave rules behind.
  EXPECT_EQ(Run({"ip", "rule", "list"}).find("2022"), std::string::npos);
}

}  // namespace
}  // namespace bk::listener::tun
