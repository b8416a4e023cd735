/*
 * Runs the dialer against real loopback sockets and the local interface "lo", and checks its
 * decisions where no socket is needed. Coroutines are driven to completion on an io_context by
 * RunCo. Several tests change process-wide settings, so they put them back before they end;
 * otherwise later tests would see a leftover interface or mark. Exact error texts are compared
 * because they show which step refused the call.
 */
#include "engine/component/dialer/dialer.h"

#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace bk::dialer {
namespace {

using net::testing::RunCo;

net::IpAddr Ip(const char* s) { return net::IpAddr::Parse(s).value(); }

TEST(Dialer, DialsLoopbackAndReportsAddressErrors) {
  boost::asio::io_context io;
  // Port 0 lets the kernel pick a free port, which is read back from the listener for the dial.
  auto l = net::TcpListener::Listen(io.get_executor(), net::AddrPort(Ip("127.0.0.1"), 0)).value();
  auto port = l->Addr()->AddrPort()->Port();
  auto ctx = Context::Background();
  auto d = NewDialer({WithTFO(false)});
  auto c = RunCo(io, d->DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr()->String(), "127.0.0.1:" + std::to_string(port));
  (void)(*c)->Close();

  // The messages pin the order of the checks. "unix" with a valid address passes the lookup and
  // fails on the network name, but with an empty address it fails earlier, at the split.
  // WithOnlySingleStack(true) turns "tcp" into "tcp4", so the literal ::1 has no usable address.
  struct Case {
    std::string network, address;
    std::vector<Option> opts;
    std::string want;
  } cases[] = {
      {"unix", "127.0.0.1:1", {}, "invalided network stack"},
      {"ip", "127.0.0.1:1", {}, "invalided network stack"},
      {"tcp", "127.0.0.1", {}, "address 127.0.0.1: missing port in address"},
      {"tcp", "[::1]:1", {WithOnlySingleStack(true)}, "dns resolve failed: ip version error"},
      {"tcp6", "127.0.0.1:1", {}, "dns resolve failed: ip version error"},
      {"unix", "", {}, "address : missing port in address"},
  };
  for (const auto& tc : cases) {
    auto r = RunCo(io, DialContext(ctx, tc.network, tc.address, tc.opts));
    ASSERT_FALSE(r) << tc.network << " " << tc.address;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.network << " " << tc.address;
  }
  (void)l->Close();
}

TEST(Dialer, CustomNetDialerGetsResolvedAddress) {
  boost::asio::io_context io;
  std::vector<std::string> seen;
  auto nd = std::make_shared<NetDialerFunc>(
      [&seen](ContextPtr, std::string network, std::string address) -> awaitable<Result<net::ConnPtr>> {
        // Records what the dialer was given and then refuses, so no connection is made.
        seen.push_back(network + " " + address);
        co_return Fail("refused by test");
      });
  // A real socket would fail to bind to this interface. The custom dialer takes over before any
  // socket exists, so the only error is its own.
  auto r = RunCo(io, DialContext(Context::Background(), "tcp", "[::ffff:192.0.2.1]:80",
                                 {WithNetDialer(nd), WithInterface("nonexistent0"), WithRoutingMark(7)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refused by test");
  ASSERT_EQ(seen.size(), 1u);
  // IPv4-mapped answers are dialled as IPv4.
  EXPECT_EQ(seen[0], "tcp 192.0.2.1:80");
  seen.clear();
  (void)RunCo(io, DialContext(Context::Background(), "tcp", "[2001:db8::1]:443", {WithNetDialer(nd)}));
  // An IPv6 address gets its brackets back when it is joined with the port.
  EXPECT_EQ(seen.at(0), "tcp [2001:db8::1]:443");
}

TEST(Dialer, InterfaceAndMarkOnlyForGlobalUnicast) {
  // Cleared first because a global name or mark would also reach plans made from an empty record.
  SetGlobalInterfaceName("");
  SetGlobalRoutingMark(0);
  option o;
  o.interfaceName = "eth9";
  o.routingMark = 5;
  struct Case {
    const char* ip;
    bool applies;
  } cases[] = {{"127.0.0.1", false}, {"169.254.1.1", false}, {"fe80::1", false}, {"224.0.0.1", false},
               {"0.0.0.0", false},   {"255.255.255.255", false}, {"10.0.0.1", true}, {"192.0.2.1", true},
               {"2001:db8::1", true}, {"::ffff:10.0.0.1", true}};
  for (const auto& c : cases) {
    auto p = PlanDialSocket(o, Ip(c.ip));
    EXPECT_EQ(p.bindInterface, c.applies ? "eth9" : "") << c.ip;
    EXPECT_EQ(p.mark, c.applies ? 5 : 0) << c.ip;
  }

  // The record wins over the process-wide name, which wins over the finder.
  struct Finder : InterfaceFinder {
    std::string FindInterfaceName(const net::IpAddr&) override { return "tun-found"; }
  };
  // The sources are added from weakest to strongest: the finder alone gives "tun-found", the
  // global name then hides it, and the record's "eth9" hides both.
  SetGlobalInterfaceFinder(std::make_shared<Finder>());
  option none;
  EXPECT_EQ(PlanDialSocket(none, Ip("10.0.0.1")).bindInterface, "tun-found");
  SetGlobalInterfaceName("global0");
  EXPECT_EQ(PlanDialSocket(none, Ip("10.0.0.1")).bindInterface, "global0");
  EXPECT_EQ(PlanDialSocket(o, Ip("10.0.0.1")).bindInterface, "eth9");
  SetGlobalRoutingMark(9);
  // An unset record mark of 0 falls through to the global 9, while the record's own 5 wins.
  EXPECT_EQ(PlanDialSocket(none, Ip("10.0.0.1")).mark, 9);
  EXPECT_EQ(PlanDialSocket(o, Ip("10.0.0.1")).mark, 5);
  SetGlobalInterfaceFinder(nullptr);
  SetGlobalInterfaceName("");
  SetGlobalRoutingMark(0);
}

TEST(Dialer, OptionsApplyInOrder) {
  // The later interface name wins. The last option, with false, leaves the network at 6, so it
  // still pins one family and does not allow both.
  auto o = ApplyOptions({WithInterface("a"), WithOnlySingleStack(true), WithPreferIPv6(), WithInterface("b"),
                         WithOnlySingleStack(false)});
  EXPECT_EQ(o.interfaceName, "b");
  EXPECT_EQ(o.network, 6);
  EXPECT_EQ(o.prefer, 6);
  option base;
  base.routingMark = 3;
  // WithOption replaces everything set before it instead of merging, so "x" is lost.
  auto replaced = ApplyOptions({WithInterface("x"), WithOption(base)});
  EXPECT_EQ(replaced.interfaceName, "");
  EXPECT_EQ(replaced.routingMark, 3);
}

TEST(Dialer, ListenPacketLoopback) {
  boost::asio::io_context io;
  // The remote address is left unset, which is allowed because it only steers the choice of
  // interface.
  auto pc = RunCo(io, ListenPacket(Context::Background(), "udp", "127.0.0.1:0", net::AddrPort(), {}));
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ((*pc)->LocalAddr()->AddrPort()->Addr(), Ip("127.0.0.1"));
  (void)(*pc)->Close();
  auto bad = RunCo(io, ListenPacket(Context::Background(), "tcp", ":0", net::AddrPort(), {}));
  EXPECT_EQ(bad.error().Message(), "invalided network stack");
}

}  // namespace
}  // namespace bk::dialer

namespace bk::dialer {
namespace {

TEST(Dialer, LocalAddressOfAnInterface) {
  struct Case {
    std::string network;
    net::IpAddr destination;
    std::string want;  // address text, or the error
  } cases[] = {
      {"tcp4", net::IpAddr(), "127.0.0.1:8080"},
      {"udp", net::IpAddr::V4(127, 0, 0, 1), "127.0.0.1:8080"},
      {"tcp", net::IpAddr::Parse("::ffff:127.0.0.1").value(), "127.0.0.1:8080"},
      {"udp6", net::IpAddr(), "[::1]:8080"},
      {"tcp", net::IpAddr::Parse("::1").value(), "[::1]:8080"},
      {"ip", net::IpAddr::V4(127, 0, 0, 1), "addr not found"},
  };
  for (const auto& c : cases) {
    auto r = LookupLocalAddrFromIfaceName("lo", c.network, c.destination, 8080);
    std::string got = r ? (*r)->String() : r.error().Message();
    EXPECT_EQ(got, c.want) << c.network;
    if (r) {
      EXPECT_EQ((*r)->Network(), c.network.starts_with("tcp") ? "tcp" : "udp");
    }
  }
  auto missing = LookupLocalAddrFromIfaceName("no-such-if0", "tcp", net::IpAddr(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "interface not found");
}

TEST(Dialer, ICMPControlBindsOnlyForGlobalUnicast) {
  // ICMPControl only sets socket options, so an ordinary datagram socket is enough here.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ICMPControl(fd, net::IpAddr::V4(10, 0, 0, 1)));  // nothing configured
  SetGlobalInterfaceName("no-such-if0");
  // Loopback is skipped, so the missing device is never asked for.
  EXPECT_TRUE(ICMPControl(fd, net::IpAddr::V4(127, 0, 0, 1)));
  EXPECT_FALSE(ICMPControl(fd, net::IpAddr::V4(10, 0, 0, 1)));
  SetGlobalInterfaceName("");
  ::close(fd);
}

}  // namespace
}  // namespace bk::dialer
