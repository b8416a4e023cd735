// dnsmasq as an upstream over UDP and TCP, behind the resolver.
#include "engine/dns/plain_client.h"
#include "engine/dns/resolver.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;
using namespace std::chrono_literals;

// Checks that a Resolver with one PlainClient upstream gets dnsmasq's configured records over both
// transports. SetUp starts dnsmasq with fixed records, and the test drives each resolver coroutine
// to its end through Run. Only the upstream's network string differs between the two rounds.
struct DnsmasqTest : ::testing::Test {
  std::unique_ptr<support::Peer> dnsmasq;
  void SetUp() override {
    support::PeerSpec spec;
    spec.name = "dnsmasq";
    spec.argv = {"/usr/sbin/dnsmasq", "-k",         "--no-resolv",  "--no-hosts",        "--port={port}",
                 "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file={dir}/pid",
                 "--host-record=m.example.test,192.0.2.7,2001:db8::7", "--txt-record=t.example.test,hello world",
                 "--log-queries", "--log-facility=-"};
    auto p = support::Peer::Start(std::move(spec));
    ASSERT_TRUE(p) << p.error().Message();
    dnsmasq = std::move(*p);
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", dnsmasq->Port()); }

  // Each call gets its own loop, which run_for leaves early once the task is done. An exception
  // from the task is rethrown in the completion handler and so comes out of run_for into the test.
  template <class T>
  T Run(async::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.run_for(10s);
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
};

TEST_F(DnsmasqTest, UdpAndTcpThroughTheResolver) {
  for (const char* net : {"udp", "tcp"}) {
    ResolverConfig cfg;
    // A new client and resolver per round keep answers learned over UDP from satisfying the TCP
    // round.
    cfg.main = {std::make_shared<PlainClient>(Addr(), net, NewPlainDnsDialer())};
    auto r = Resolver::New(std::move(cfg));
    auto ips = Run(r->LookupIP(Context::Background(), "m.example.test"));
    ASSERT_TRUE(ips) << net << ": " << ips.error().Message();
    // The one host-record option yields an A and an AAAA record, and the checks below expect IPv4
    // first.
    ASSERT_EQ(ips->size(), 2u) << net;
    EXPECT_EQ((*ips)[0].String(), "192.0.2.7");
    EXPECT_EQ((*ips)[1].String(), "2001:db8::7");
    Message q = Message::Query("t.example.test", type::kTXT, 5);
    auto txt = Run(r->ExchangeContext(Context::Background(), q));
    ASSERT_TRUE(txt) << net;
    ASSERT_EQ(txt->answer.size(), 1u);
    EXPECT_EQ(std::get<rdata::TXT>(txt->answer[0].data).texts, std::vector<std::string>{"hello world"});
    // The name has no record and --no-resolv leaves dnsmasq no servers from resolv.conf to ask, so
    // the lookup must fail.
    auto none = Run(r->LookupIPv4(Context::Background(), "absent.example.test"));
    EXPECT_FALSE(none) << net;
  }
}

}  // namespace
}  // namespace bk::dns
