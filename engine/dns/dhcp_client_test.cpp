// The DHCP client's schedule under a fake clock: one discovery for waiting
// queries, rediscovery on an address change, back-off after failures.
#include "engine/dns/dhcp_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace dnsmsg;

net::IpAddr Ip(std::string_view s) { return net::IpAddr::Parse(s).value(); }

// Learnt servers are never dialled here: the exchange fails at once.
struct RefusingDialer : DnsDialer {
  async::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string address) override {
    co_return Fail("refused " + address);
  }
};

struct DhcpTest : ::testing::Test {
  ScopedFakeClock clock;
  asio::io_context io;
  std::string prefix = "10.0.0.5/24";
  Result<std::vector<net::IpAddr>> offer = std::vector<net::IpAddr>{Ip("192.168.1.1"), Ip("192.168.1.2")};
  int discovered = 0;
  std::shared_ptr<DhcpClient> client;

  void SetUp() override {
    DhcpSeams s;
    s.IfaceAddr = [this](const std::string&) -> Result<component::cidr::Prefix> {
      if (prefix.empty()) return Fail("route ip+net: no such network interface");
      return component::cidr::Prefix::Parse(prefix);
    };
    s.Discover = [this](ContextPtr, std::string iface) -> async::awaitable<Result<std::vector<net::IpAddr>>> {
      EXPECT_EQ(iface, "veth9");
      ++discovered;
      co_return offer;
    };
    s.Dialer = [](const std::string&) { return std::make_shared<RefusingDialer>(); };
    client = std::make_shared<DhcpClient>("veth9", s);
  }

  // Runs n queries at once; their error texts.
  std::vector<std::string> Ask(int n = 1) {
    io.restart();
    std::vector<std::string> out;
    Message q = Message::Query("a.test", type::kA, 1);
    for (int i = 0; i < n; ++i)
      asio::co_spawn(io, client->ExchangeContext(Context::Background(), q), [&](std::exception_ptr e, Result<Message> r) {
        if (e) std::rethrow_exception(e);
        out.push_back(r ? "ok" : r.error().Message());
      });
    io.run();
    return out;
  }
};

TEST_F(DhcpTest, WaitingQueriesShareOneDiscovery) {
  auto errs = Ask(2);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(discovered, 1);
  for (const auto& e : errs) EXPECT_NE(e.find("refused 192.168.1.1:53"), std::string::npos) << e;
  EXPECT_EQ(client->Address(), "udp://192.168.1.1:53,udp://192.168.1.2:53");

  // Within the hour and with the same address: no new discovery.
  clock->Advance(30min);
  Ask();
  EXPECT_EQ(discovered, 1);
  // A new address is noticed at the next check.
  prefix = "10.0.1.5/24";
  Ask();
  EXPECT_EQ(discovered, 1) << "checked 20 s ago";
  clock->Advance(20s);
  Ask();
  EXPECT_EQ(discovered, 2);
  clock->Advance(10s);
  prefix = "10.0.2.5/24";
  Ask();
  EXPECT_EQ(discovered, 2) << "interface checks are 20 s apart";
  clock->Advance(10s);
  Ask();
  EXPECT_EQ(discovered, 3);
}

TEST_F(DhcpTest, FailedDiscoveryIsRetriedWithBackOff) {
  offer = Fail("DNS option not found");
  EXPECT_EQ(Ask(), std::vector<std::string>{"DNS option not found"});
  EXPECT_EQ(client->Address(), "");
  clock->Advance(20s);
  EXPECT_EQ(Ask(), std::vector<std::string>{"DNS option not found"});
  EXPECT_EQ(discovered, 2);
  // The wait doubles: not at +20 s, but at +40 s.
  clock->Advance(20s);
  Ask();
  EXPECT_EQ(discovered, 2);
  clock->Advance(20s);
  offer = std::vector<net::IpAddr>{Ip("192.168.1.1")};
  auto errs = Ask();
  EXPECT_EQ(discovered, 3);
  EXPECT_NE(errs.at(0).find("refused 192.168.1.1:53"), std::string::npos) << errs.at(0);

  // A lost interface fails queries with the lookup error.
  prefix.clear();
  clock->Advance(20s);
  EXPECT_EQ(Ask(), std::vector<std::string>{"route ip+net: no such network interface"});
}

}  // namespace
}  // namespace bk::dns
