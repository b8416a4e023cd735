// DHCP-learnt nameservers from dnsmasq's DHCP server on one end of a veth
// pair; the discovery runs in the other namespace, on the other end.
#include "engine/dns/dhcp_client.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Members are destroyed in reverse order: the dnsmasq process goes first, then the directory with
// its lease and pid files, and last the namespaces it ran in.
struct DhcpDnsmasqTest : ::testing::Test {
  std::unique_ptr<support::NetnsPair> pair;
  std::unique_ptr<support::TempDir> dir;
  std::unique_ptr<support::Subprocess> dnsmasq;

  void SetUp() override {
    if (!support::CanCreateNamespaces()) GTEST_SKIP() << "needs network namespaces";
    auto p = support::NetnsPair::Create(support::NetnsPair::Options{.mtu = 1500, .ipv6 = false});
    ASSERT_TRUE(p) << p.error().Message();
    pair = std::move(*p);
    dir = support::TempDir::Create("dhcp").value();
  }
  void TearDown() override {
    // Null after a skip, and in the test that starts no server.
    if (dnsmasq) dnsmasq->Stop();
  }
  // Runs the server in namespace A and returns once it is ready. The empty configuration file
  // keeps the host's own settings out, and the lease and pid files stay in the temporary
  // directory. extra is added at the end and decides what the server offers and whether it answers
  // DNS.
  void StartDnsmasq(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",   "--no-daemon",       "--conf-file=/dev/null",
                                     "--bind-interfaces", "--interface=" + pair->IfA(),
                                     "--dhcp-range=10.200.0.100,10.200.0.150,255.255.255.0,1h",
                                     "--dhcp-leasefile=" + dir->Sub("leases"), "--pid-file=" + dir->Sub("pid"),
                                     "--user=root",         "--log-dhcp",        "--no-ping"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto s = pair->A().Spawn(argv);
    ASSERT_TRUE(s) << s.error().Message();
    dnsmasq = std::move(*s);
    // The log line about the address range shows that DHCP is being served; a discovery sent
    // before that could go unanswered.
    ASSERT_TRUE(dnsmasq->WaitForOutput("DHCP, IP range", 5000ms)) << dnsmasq->Output();
  }
  // Discovery from namespace B, bounded by limit.
  Result<std::vector<net::IpAddr>> Discover(Duration limit) {
    // There are two layers of result: the outer one tells whether the code could run in the
    // namespace, the inner one how the discovery ended. The io_context is created and run inside
    // the call, so the sockets opened by the discovery belong to namespace B.
    auto r = pair->B().RunIn([&] {
      asio::io_context io;
      std::optional<Result<std::vector<net::IpAddr>>> out;
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
      asio::co_spawn(io, ResolveDNSFromDHCP(ctx, pair->IfB()),
                     [&](std::exception_ptr e, Result<std::vector<net::IpAddr>> v) {
                       if (e) std::rethrow_exception(e);
                       out = std::move(v);
                     });
      // Runs two seconds past the limit, so the discovery's own timeout comes first and its error
      // is the one returned. With a limit of 1 s the loop gives up after 3 s. It returns earlier
      // when no work is left.
      io.run_for(limit + 2s);
      cancel();
      if (!out) return Result<std::vector<net::IpAddr>>(Fail("discovery did not end"));
      return std::move(*out);
    });
    if (!r) return Fail(r.error());
    return std::move(*r);
  }
};

TEST_F(DhcpDnsmasqTest, LearnsTheOfferedNameServers) {
  // Port 0 turns off dnsmasq's DNS side, leaving DHCP alone. Option 6 is the DHCP option for name
  // servers, and its two addresses must arrive in the order given.
  StartDnsmasq({"--port=0", "--dhcp-option=6,10.200.0.53,10.200.0.54"});
  auto got = Discover(10s);
  ASSERT_TRUE(got) << got.error().Message() << "\n" << dnsmasq->Output();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].String(), "10.200.0.53");
  EXPECT_EQ((*got)[1].String(), "10.200.0.54");
}

// The whole path: the client learns dnsmasq itself as the name server and
// asks it over the veth.
TEST_F(DhcpDnsmasqTest, QueriesGoToTheLearntServer) {
  // dnsmasq offers its own address as the name server and answers the name itself; --no-resolv
  // keeps it from asking the host's resolvers.
  StartDnsmasq({"--port=53", "--no-resolv", "--address=/a.example.test/192.0.2.1",
                std::string("--dhcp-option=6,") + support::NetnsPair::kAddrA});
  auto r = pair->B().RunIn([&]() -> Result<dnsmsg::Message> {
    asio::io_context io;
    auto c = std::make_shared<DhcpClient>(pair->IfB());
    std::optional<Result<dnsmsg::Message>> out;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    dnsmsg::Message q = dnsmsg::Message::Query("a.example.test", dnsmsg::type::kA, 7);
    asio::co_spawn(io, c->ExchangeContext(ctx, q), [&](std::exception_ptr e, Result<dnsmsg::Message> v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    io.run_for(12s);
    cancel();
    // Read after the exchange, when the address has been learnt from the DHCP offer.
    EXPECT_EQ(c->Address(), fmt::format("udp://{}:53", support::NetnsPair::kAddrA));
    if (!out) return Fail("no answer in time");
    return std::move(*out);
  });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(*r) << r->error().Message() << "\n" << dnsmasq->Output();
  ASSERT_EQ((*r)->answer.size(), 1u);
  EXPECT_EQ((*r)->header.id, 7);
  EXPECT_EQ(std::get<dnsmsg::rdata::A>((*r)->answer[0].data).addr[3], 1);
}

TEST_F(DhcpDnsmasqTest, SilentServerIsNotResponding) {
  // Nothing serves DHCP: the discovery ends at its limit.
  auto got = Discover(1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "DHCP not responding");
}

}  // namespace
}  // namespace bk::dns
