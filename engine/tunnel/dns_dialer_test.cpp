/*
 * Checks how the DNS dialer picks an outbound, resolves names and has its connections tracked,
 * using proxy doubles and loopback listeners. The fixture loads the global proxy table, rules,
 * mode and statistics manager, and the test bodies run as coroutines on an io_context of their
 * own. Because that state is global, SetUp replaces the proxies and rules an earlier test
 * installed, and TearDown takes out what points into the finished test.
 */
#include "engine/tunnel/dns_dialer.h"

#include "engine/common/net/test_util.h"
#include "engine/tunnel/test_doubles.h"
#include "engine/tunnel/tunnel.h"

#include <gtest/gtest.h>

namespace bk::tunnel {
namespace {

namespace asio = boost::asio;
using constant::AdapterType;
using testing::FakeProxy;
using testing::FnRule;

class DNSDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    direct = std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct);
    // Built without UDP support, which the UDP test below depends on.
    named = std::make_shared<FakeProxy>("dns-out", AdapterType::Socks5, false);
    UpdateProxies({{"DIRECT", direct}, {"dns-out", named}}, {});
    UpdateRules({}, nullptr, {});
    SetMode(TunnelMode::Rule);
    SetManager(&manager);
  }
  // The manager is a member of the fixture and a process finder may capture locals of a test body,
  // so both are unset before those objects go away.
  void TearDown() override {
    SetManager(nullptr);
    SetProcessFinder(nullptr);
  }

 public:
  // Public because the coroutine lambdas reach them through a DNSDialerTest pointer, which a
  // derived test class may not do with protected members.
  std::shared_ptr<FakeProxy> direct, named;
  statistic::Manager manager;
};

// Takes the listener by value, so the detached coroutine keeps it alive after the caller's frame
// is gone.
asio::awaitable<void> AcceptOne(std::shared_ptr<net::TcpListener> l) {
  auto c = co_await l->Accept();
  if (c) (void)(*c)->Close();
}

TEST_F(DNSDialerTest, NamedOutboundIsTrackedButNotCounted) {
  asio::io_context io;
  net::testing::RunCo(io, [](DNSDialerTest* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port; the dial address is read back from the listener.
    auto l = net::TcpListener::Listen(ex, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    asio::co_spawn(ex, AcceptOne(l), asio::detached);
    auto d = NewDNSDialer(nullptr, nullptr, "dns-out");
    auto c = co_await d.DialContext(Context::Background(), "tcp", l->Addr()->String());
    // ASSERT macros expand to a plain return, which a coroutine does not allow, hence EXPECT
    // followed by co_return.
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) co_return;
    EXPECT_EQ(t->named->dials.load(), 1);
    auto snap = t->manager.GetSnapshot();
    EXPECT_EQ(snap.Connections.size(), 1u);
    if (snap.Connections.size() != 1) co_return;
    EXPECT_EQ(snap.Connections[0].Metadata->SpecialProxy, "dns-out");
    EXPECT_EQ(snap.Connections[0].Metadata->Type, constant::Type::INNER);
    EXPECT_TRUE(co_await net::WriteAll(**c, net::testing::Bytes("query")));
    // The five bytes of "query" went through the tracked connection and the manager's total still
    // reads 0.
    EXPECT_EQ(t->manager.Total().first, 0);
    EXPECT_EQ(snap.Connections[0].UploadTotal.load(), 0);
    (void)(*c)->Close();
    (void)l->Close();
  }(this));
}

TEST_F(DNSDialerTest, UdpThroughOutboundWithoutUdpFailsAtOnce) {
  asio::io_context io;
  net::testing::RunCo(io, [](DNSDialerTest* t) -> asio::awaitable<void> {
    auto d = NewDNSDialer(nullptr, nullptr, "dns-out");
    auto c = co_await d.DialContext(Context::Background(), "udp", "127.0.0.1:53");
    EXPECT_FALSE(c);
    if (c) co_return;
    EXPECT_EQ(c.error().Message(), "proxy adapter [dns-out] UDP is not supported");
    // Both entry points have to refuse before the outbound is asked for a socket, so its listen
    // count stays 0.
    auto p = co_await d.ListenPacket(Context::Background(), "udp", "127.0.0.1:53");
    EXPECT_FALSE(p);
    EXPECT_EQ(t->named->listens.load(), 0);
  }(this));
}

TEST_F(DNSDialerTest, HostResolvedWithTheClientsResolver) {
  asio::io_context io;
  net::testing::RunCo(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = net::TcpListener::Listen(ex, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    asio::co_spawn(ex, AcceptOne(l), asio::detached);
    std::vector<std::string> asked;
    HostResolver r = [&asked](ContextPtr, std::string host) -> constant::awaitable<Result<net::IpAddr>> {
      asked.push_back(host);
      co_return net::IpAddr::V4(127, 0, 0, 1);
    };
    auto d = NewDNSDialer(r, nullptr, "");
    auto c = co_await d.DialContext(Context::Background(), "tcp",
                                    "dns.test:" + std::to_string(l->Addr()->AddrPort()->Port()));
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) co_return;
    // The resolver is asked once, and for the bare host: "dns.test:port" reaches it without the
    // port.
    EXPECT_EQ(asked, std::vector<std::string>{"dns.test"});
    (void)(*c)->Close();
    (void)l->Close();
  }());
}

TEST_F(DNSDialerTest, RulesMatchWithoutProcessLookup) {
  int lookups = 0;
  SetProcessFinder([&](std::string_view, const net::IpAddr&, std::uint16_t) -> Result<process::ProcessInfo> {
    ++lookups;
    return process::ProcessInfo{0, "/usr/bin/x"};
  });
  bool helperOffered = true;
  UpdateRules({std::make_shared<FnRule>("dns-out",
                                        [&](constant::Metadata& m, const constant::RuleMatchHelper& h) {
                                          // The rule calls the helper whenever it is offered, so a
                                          // lookup that did reach the finder would show up in the
                                          // counter.
                                          helperOffered = static_cast<bool>(h.FindProcess);
                                          if (h.FindProcess) h.FindProcess();
                                          return m.DstIP == net::IpAddr::V4(127, 0, 0, 53);
                                        })},
              nullptr, {});
  asio::io_context io;
  net::testing::RunCo(io, [](DNSDialerTest* t) -> asio::awaitable<void> {
    // The double fails the dial, so no server is needed; the message must come back unchanged and
    // after a single dial, without a retry.
    t->named->dialError = Error("refused by test");
    auto d = NewDNSDialer(nullptr, nullptr, "RULES");
    auto c = co_await d.DialContext(Context::Background(), "tcp", "127.0.0.53:53");
    EXPECT_FALSE(c);
    if (c) co_return;
    EXPECT_EQ(c.error().Message(), "refused by test");
    EXPECT_EQ(t->named->dials.load(), 1);
  }(this));
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE(helperOffered);
}

}  // namespace
}  // namespace bk::tunnel
