/*
 * Drives the listener manager through its public functions and checks the outcome with GetPorts,
 * RunningTunnels and RunningInbounds, or with real loopback connections held open across a change.
 * The manager has no object of its own: its state is shared by the whole process, so the fixture's
 * teardown has to undo what a test left running. Sync finishes one coroutine before the next step
 * starts, which makes the order of the calls part of what is tested. The address and TUN-record
 * tests call plain functions and need no fixture.
 */
#include "engine/listener/listener.h"

#include "engine/listener/testing/fake_tunnel.h"
#include "engine/listener/testing/raw_client.h"
#include "tests/support/free_port.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

namespace bk::listener {
namespace {

namespace asio = boost::asio;
using testing::FakeTunnel;

// Blocks the calling thread on a future until the coroutine has finished on a runtime executor; an
// exception thrown inside it comes out of get(). Calling this from the thread that runs that
// executor would wait forever.
template <class T>
T Sync(net::awaitable<T> a) {
  return asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(a), asio::use_future).get();
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { tunnel_ = std::make_shared<FakeTunnel>(); }
  // StopListener covers the legacy kinds alone, so forwards and named inbounds each need a patch
  // with an empty set, the latter with drop_old true so that absent names are closed. The LAN flag
  // and bind address go back last, because they would change the addresses the next test listens
  // on.
  void TearDown() override {
    StopListener();
    Sync(PatchTunnel({}, tunnel_));
    Sync(PatchInboundListeners({}, tunnel_, true));
    SetAllowLan(false);
    SetBindAddress("*");
  }
  std::shared_ptr<FakeTunnel> tunnel_;
};

TEST(ManagerAddr, GenAddrAndPortIsZero) {
  EXPECT_EQ(GenAddr("*", 7890, true), ":7890");
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
  EXPECT_EQ(GenAddr("[::1]", 7890, true), "[::1]:7890");
  // With LAN access off the configured host is ignored and loopback is used.
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, false), "127.0.0.1:7890");
  // The bare IPv6 host gives "::1:7890", which has too many colons to split into host and port, so
  // it counts as zero. The bracketed form above is the one that works.
  EXPECT_TRUE(PortIsZero(GenAddr("::1", 7890, true)));
  EXPECT_TRUE(PortIsZero("127.0.0.1:0"));
  EXPECT_TRUE(PortIsZero("127.0.0.1:"));
  EXPECT_FALSE(PortIsZero(":7890"));
}

TEST_F(ManagerTest, LegacyKindsKeepUnchangedAndCloseOnZero) {
  auto http_port = support::FreePort().value();
  auto socks_port = support::FreePort().value();
  auto mixed_port = support::FreePort().value();
  Sync(ReCreateHTTP(http_port, tunnel_));
  Sync(ReCreateSocks(socks_port, tunnel_));
  EXPECT_TRUE(Sync(ReCreateMixed(mixed_port, tunnel_)));
  auto p = GetPorts();
  EXPECT_EQ(p.Port, http_port);
  EXPECT_EQ(p.SocksPort, socks_port);
  EXPECT_EQ(p.MixedPort, mixed_port);
  // Doubled braces are fmt's escape for literal ones; the single pairs take the three port
  // numbers.
  EXPECT_EQ(p.ToJSON(), fmt::format(R"({{"port":{},"socks-port":{},"redir-port":0,"tproxy-port":0,"mixed-port":{},)"
                                    R"("ss-config":"","vmess-config":""}})",
                                    http_port, socks_port, mixed_port));

  // An open connection survives an unchanged re-create.
  testing::RawClient held(http_port);
  ASSERT_TRUE(held.Connected());
  Sync(ReCreateHTTP(http_port, tunnel_));
  Sync(ReCreateSocks(socks_port, tunnel_));
  EXPECT_TRUE(Sync(ReCreateMixed(mixed_port, tunnel_)));
  EXPECT_FALSE(held.PeerClosed(50));
  EXPECT_EQ(GetPorts().Port, http_port);

  // Mixed and SOCKS on one port: the second start fails and says so.
  auto clash = Sync(ReCreateMixed(socks_port, tunnel_));
  // The mixed listener was running on mixed_port until this call. Its replacement cannot bind, and
  // the old one is not kept, so the reported port falls to 0.
  EXPECT_FALSE(clash);
  EXPECT_EQ(GetPorts().MixedPort, 0);

  auto redir_port = support::FreePort().value();
  Sync(ReCreateRedir(redir_port, tunnel_));
  EXPECT_EQ(GetPorts().RedirPort, redir_port);
  if (::geteuid() == 0) {  // transparent sockets need CAP_NET_ADMIN
    auto tproxy_port = support::FreePort().value();
    Sync(ReCreateTProxy(tproxy_port, tunnel_));
    EXPECT_EQ(GetPorts().TProxyPort, tproxy_port);
  }
  // Port 0 is how a caller switches a legacy kind off: the running listener closes and none
  // replaces it.
  Sync(ReCreateHTTP(0, tunnel_));
  EXPECT_EQ(GetPorts().Port, 0);
  StopListener();
  p = GetPorts();
  // Port numbers are not negative, so a sum of 0 proves that each of the five is 0.
  EXPECT_EQ(p.SocksPort + p.MixedPort + p.Port + p.RedirPort + p.TProxyPort, 0);
  // After a stop the same settings open the ports again.
  Sync(ReCreateSocks(socks_port, tunnel_));
  EXPECT_EQ(GetPorts().SocksPort, socks_port);
}

TEST_F(ManagerTest, AllowLanChangesTheAddress) {
  auto port = support::FreePort().value();
  Sync(ReCreateHTTP(port, tunnel_));
  testing::RawClient held(port);
  SetBindAddress("127.0.0.2");  // no effect while LAN access is off
  Sync(ReCreateHTTP(port, tunnel_));
  EXPECT_FALSE(held.PeerClosed(50));
  SetAllowLan(true);
  Sync(ReCreateHTTP(port, tunnel_));
  EXPECT_EQ(GetPorts().Port, port);
  // The listener moved to 127.0.0.2; the loopback address is free again,
  // while the connection accepted before stays open.
  testing::RawClient fresh(port);
  EXPECT_FALSE(fresh.Connected());
  EXPECT_FALSE(held.PeerClosed(50));
}

TEST_F(ManagerTest, PatchTunnelOpensAndClosesOnlyWhatChanged) {
  auto port = support::FreePort().value();
  auto addr = fmt::format("127.0.0.1:{}", port);
  // One entry with two networks becomes two independent forwards, each with its own key.
  config::Tunnel both{{"tcp", "udp"}, addr, "127.0.0.1:53", "a/b"};
  Sync(PatchTunnel({both}, tunnel_));
  // The proxy name "a/b" adds a slash of its own to a key whose parts are joined by slashes, so
  // splitting the key at every slash would not give the parts back.
  auto key = fmt::format("{}/127.0.0.1:53/a/b", addr);
  EXPECT_EQ(RunningTunnels(), (std::vector<std::string>{"tcp " + key, "udp " + key}));
  testing::RawClient held(port);
  ASSERT_TRUE(held.Connected());
  ASSERT_TRUE(tunnel_->WaitTcp(1));
  EXPECT_EQ(tunnel_->Tcp()[0]->SpecialProxy, "a/b");

  // The proxy name with a slash is recognised as running: nothing reopens.
  config::Tunnel tcp_only{{"tcp"}, addr, "127.0.0.1:53", "a/b"};
  // Dropping "udp" from the entry closes that forward alone; the TCP one keeps its socket.
  Sync(PatchTunnel({tcp_only}, tunnel_));
  EXPECT_EQ(RunningTunnels(), (std::vector<std::string>{"tcp " + key}));
  testing::RawClient again(port);
  // The second connection reaching the tunnel shows that the kept forward still accepts.
  ASSERT_TRUE(tunnel_->WaitTcp(2));

  // Listening port 0 and a target without a port: the entry is left out, and the forward beside it
  // keeps running.
  config::Tunnel bad{{"tcp"}, "127.0.0.1:0", "no-port", ""};
  Sync(PatchTunnel({tcp_only, bad}, tunnel_));
  EXPECT_EQ(RunningTunnels().size(), 1u);
}

class FakeConfig final : public constant::InboundConfig {
 public:
  explicit FakeConfig(std::string v) : v_(std::move(v)) {}
  // The pointer form of dynamic_cast gives null for another config type, so a foreign config
  // compares as different instead of throwing.
  bool Equal(const constant::InboundConfig& o) const override {
    auto* f = dynamic_cast<const FakeConfig*>(&o);
    return f && f->v_ == v_;
  }
  std::string Name() const override { return v_; }

 private:
  std::string v_;
};

// Stands in for a real inbound and counts calls, so a test can see which object the manager
// started or closed. The config text alone decides equality, and a failing Listen is still
// counted.
class FakeInbound final : public constant::InboundListener {
 public:
  FakeInbound(std::string name, std::string cfg, bool fail = false)
      : name_(std::move(name)), cfg_(std::make_shared<FakeConfig>(std::move(cfg))), fail_(fail) {}
  std::string Address() const override { return ""; }
  Status Close() override {
    ++closes;
    return Ok();
  }
  constant::InboundConfigPtr Config() const override { return cfg_; }
  Status Listen(constant::TunnelPtr) override {
    ++listens;
    if (fail_) return Fail("bind failed");
    return Ok();
  }
  std::string Name() const override { return name_; }
  std::string RawAddress() const override { return ""; }
  int listens = 0;
  int closes = 0;

 private:
  std::string name_;
  constant::InboundConfigPtr cfg_;
  bool fail_;
};

TEST_F(ManagerTest, PatchInboundListenersKeepsEqualAndDropsOld) {
  auto a = std::make_shared<FakeInbound>("a", "1");
  auto b = std::make_shared<FakeInbound>("b", "1");
  Sync(PatchInboundListeners({{"a", a}, {"b", b}}, tunnel_, true));
  EXPECT_EQ(RunningInbounds(), (std::vector<std::string>{"a", "b"}));

  auto a2 = std::make_shared<FakeInbound>("a", "1");   // same settings
  auto bad = std::make_shared<FakeInbound>("c", "1", true);
  // Three outcomes in one patch: "a" has equal settings, so the first object stays and a2 is never
  // started; "b" is absent and is closed because drop_old is true; "c" fails to start and is not
  // listed as running.
  Sync(PatchInboundListeners({{"a", a2}, {"c", bad}}, tunnel_, true));
  EXPECT_EQ(a2->listens, 0);
  EXPECT_EQ(a->closes, 0);
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(bad->closes, 1);  // a failed start releases what it opened
  EXPECT_EQ(RunningInbounds(), (std::vector<std::string>{"a"}));

  auto a3 = std::make_shared<FakeInbound>("a", "2");
  // drop_old false does not protect a name that is present with new settings: config "1" became
  // "2", so the old object is closed and a3 started.
  Sync(PatchInboundListeners({{"a", a3}}, tunnel_, false));
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(a3->listens, 1);
}

}  // namespace
}  // namespace bk::listener

namespace bk::listener {
namespace {

component::cidr::Prefix P(const char* s) { return component::cidr::Prefix::Parse(s).value(); }

TEST(TunRecord, SortThenEqual) {
  tun::Options a;
  a.enable = true;
  a.route_address_set = {"geoip-cn", "custom"};
  a.route_address = {P("fd00::/8"), P("10.0.0.0/8"), P("10.0.0.0/16"), P("1.0.0.0/8")};
  a.include_uid = {1000, 20};
  a.exclude_dst_port = {53};
  tun::Options b = a;
  b.route_address_set = {"custom", "geoip-cn"};
  b.route_address = {P("10.0.0.0/16"), P("1.0.0.0/8"), P("fd00::/8"), P("10.0.0.0/8")};
  b.include_uid = {20, 1000};
  b.exclude_dst_port = {53, 443};  // not compared: the running TUN stays
  // The lists hold the same members in another order, and TunEqual compares position by position,
  // so both records must be sorted first.
  EXPECT_FALSE(TunEqual(a, b));
  SortTun(a);
  SortTun(b);
  EXPECT_TRUE(TunEqual(a, b));
  std::vector<std::string> order;
  for (const auto& p : a.route_address) order.push_back(p.String());
  EXPECT_EQ(order, (std::vector<std::string>{"1.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "fd00::/8"}));
  EXPECT_EQ(a.exclude_dst_port, (std::vector<std::uint16_t>{53}));  // left in its order

  b.mtu = 1400;
  EXPECT_FALSE(TunEqual(a, b));
  // Restored so that the next difference comes from the address list alone.
  b.mtu = a.mtu;
  b.inet4_address = {P("198.18.0.1/30")};
  EXPECT_FALSE(TunEqual(a, b));
}

}  // namespace
}  // namespace bk::listener
