/*
 * Tests the chained dialers over real loopback connections, and the argument conversion of
 * SingDialer with a dialer that only records. Recording plays the front outbound: it keeps a copy
 * of the metadata and then truly connects, so an HTTP outbound behind it can finish its CONNECT
 * exchange. The statistic test reads the shared default manager, so it compares totals with an
 * earlier reading instead of with zero.
 */
#include "engine/adapter/outbound/proxy_dialer.h"

#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/http.h"
#include "engine/common/net/test_util.h"
#include "engine/tunnel/statistic/manager.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace bk::outbound {
namespace {

using net::testing::RunCo;
using namespace boost::asio::experimental::awaitable_operators;

// An outbound that records what it was asked to dial and dials directly.
class Recording final : public Base {
 public:
  Recording() : Base(opt()) {}
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override {
    // Copied before the dial, so it shows what the caller asked for, whatever happens to the
    // shared metadata afterwards.
    seen = *m;
    co_return co_await direct_->DialContext(ctx, m);
  }
  constant::Metadata seen;

 private:
  // Static because it supplies the argument of the Base constructor, which runs before the members
  // of Recording exist.
  static BaseOption opt() {
    BaseOption o;
    o.Name = "front";
    o.Type = constant::AdapterType::Socks5;
    return o;
  }
  std::shared_ptr<Direct> direct_ = NewDirect();
};

TEST(ProxyDialer, DialerProxyGoesThroughTheNamedOutboundAtDialTime) {
  boost::asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
  auto front = std::make_shared<Recording>();
  std::map<std::string, constant::ProxyAdapterPtr> table{{"front", front}};
  HttpOption o;
  o.Name = "behind";
  o.Server = "127.0.0.1";
  o.Port = l->Addr()->AddrPort()->Port();
  o.Basic.DialerProxy = "front";
  // The table is captured by reference, so clearing it later is seen by the outbound built now. A
  // null result means that the name is unknown.
  o.Basic.TunnelForAPI = [&table](const std::string& n) -> constant::ProxyAdapterPtr {
    auto it = table.find(n);
    return it == table.end() ? nullptr : it->second;
  };
  auto h = NewHttp(o).value();
  EXPECT_EQ(h->ProxyInfo().DialerProxy, "front");
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.test";
  m->DstPort = 443;

  // Reads once without checking the request, then answers 200, which is enough for the dial to
  // succeed.
  auto serve = [](std::shared_ptr<net::TcpListener> l) -> net::awaitable<void> {
    auto c = (co_await l->Accept()).value();
    std::array<std::byte, 512> b{};
    (void)co_await c->Read(b);
    (void)co_await net::WriteAll(*c, net::testing::Bytes("HTTP/1.1 200 OK\r\n\r\n"));
  };
  // Both sides must run together: the dial cannot finish before the proxy has accepted and
  // answered.
  auto conn = RunCo(io, [&]() -> net::awaitable<Result<constant::ConnPtr>> {
    co_return co_await (serve(l) && h->DialContext(Context::Background(), m));
  }());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The front outbound must be asked for the HTTP server's address. The final target,
  // example.test:443, belongs in the CONNECT request and must not show up here.
  EXPECT_EQ(front->seen.Type, constant::Type::INNER);
  EXPECT_EQ(front->seen.DstIP, net::IpAddr::V4(127, 0, 0, 1));
  EXPECT_EQ(front->seen.DstPort, o.Port);
  (void)(*conn)->Close();

  // A reload removed the outbound: every dial names it.
  table.clear();
  // The same outbound h dialed successfully before, so this failure shows that the name is looked
  // up at each dial. The lookup error arrives behind the HTTP outbound's own connect prefix.
  auto gone = RunCo(io, h->DialContext(Context::Background(), m));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), fmt::format("127.0.0.1:{} connect error: proxyName[front] not found", o.Port));

  auto pd = NewProxyDialer(front);
  // The network name is checked before the outbound is used, so the empty address does not matter.
  auto bad = RunCo(io, pd->ListenPacket(Context::Background(), "tcp", "", net::AddrPort()));
  EXPECT_EQ(bad.error().Message(), "proxyDialer only support udp network, but got: tcp");
  (void)l->Close();
}

TEST(ProxyDialer, StatisticListsTheConnectionWithoutCountingItsBytesInTheTotals) {
  boost::asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
  auto front = std::make_shared<Recording>();
  auto& mgr = statistic::DefaultManager();
  // Other tests in the process may have moved the totals already, so this reading is the reference
  // for the check below.
  auto before = mgr.Total();
  // Holds the accepted ends after serve returns, so the peers still exist while the test writes
  // and takes snapshots.
  std::vector<net::ConnPtr> accepted;
  auto serve = [&accepted](std::shared_ptr<net::TcpListener> l) -> net::awaitable<void> {
    accepted.push_back((co_await l->Accept()).value());
  };
  auto port = l->Addr()->AddrPort()->Port();
  auto viaTracked = [&](bool statistic) {
    auto pd = NewProxyDialer(front, statistic);
    // A coroutine lambda reads its captures from the closure object, so dial is a named local that
    // lives until RunCo has returned.
    auto dial = [pd, port]() -> net::awaitable<Result<net::ConnPtr>> {
      co_return co_await pd->DialContext(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", port));
    };
    auto c = RunCo(io, [&]() -> net::awaitable<Result<net::ConnPtr>> {
      co_return co_await (serve(l) && dial());
    }());
    return c;
  };
  auto plain = viaTracked(false);
  ASSERT_TRUE(plain) << plain.error().Message();
  // Without statistic the open connection must not be listed at all.
  EXPECT_EQ(mgr.GetSnapshot().Connections.size(), 0u);
  (void)(*plain)->Close();

  auto tracked = viaTracked(true);
  ASSERT_TRUE(tracked) << tracked.error().Message();
  auto snap = mgr.GetSnapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  EXPECT_EQ(snap.Connections[0].Metadata->Type, constant::Type::INNER);
  EXPECT_EQ(snap.Connections[0].Metadata->DstPort, port);
  auto w = RunCo(io, net::WriteAll(**tracked, net::testing::Bytes("hello")));
  ASSERT_TRUE(w);
  // A snapshot is a copy: the one taken before the write still shows 0, while a new one shows the
  // 5 bytes of "hello".
  EXPECT_EQ(snap.Connections[0].UploadTotal.load(), 0);
  EXPECT_EQ(mgr.GetSnapshot().Connections[0].UploadTotal.load(), 5);
  // Only the connection's own counter moved; the manager's totals equal the reading taken before
  // both dials.
  EXPECT_EQ(mgr.Total(), before);
  (void)(*tracked)->Close();
  // Closing the tracked connection must also take it off the list.
  EXPECT_EQ(mgr.GetSnapshot().Connections.size(), 0u);
  (void)l->Close();
}

// Records what a SingDialer hands to the engine dialer.
class SeenDialer final : public constant::Dialer {
 public:
  // Fails on purpose after recording, so no socket is needed and the test can tell that the error
  // was passed back.
  awaitable<Result<net::ConnPtr>> DialContext(ContextPtr, std::string network, std::string address) override {
    seen = network + " " + address;
    co_return Fail("recorded");
  }
  awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string network, std::string address,
                                                     net::AddrPort r) override {
    // Prints "-" for an invalid address and the port separately, so a domain destination on port
    // 53 reads "udp [] - 53": the name is gone, the port is kept.
    seen = network + " [" + address + "] " + (r.Addr().IsValid() ? r.String() : "-") + " " + std::to_string(r.Port());
    co_return Fail("recorded");
  }
  std::string seen;
};

TEST(SingDialer, PassesSocketAddressesAsTextAndOnlyIPsToPacketListening) {
  boost::asio::io_context io;
  auto inner = std::make_shared<SeenDialer>();
  auto d = NewSingDialer(inner);
  struct Case {
    net::SocketAddr to;
    std::string dial, listen;
  } cases[] = {
      {net::SocketAddr(net::IpAddr::V4(192, 0, 2, 1), 80), "tcp 192.0.2.1:80", "udp [] 192.0.2.1:80 80"},
      {net::SocketAddr(net::IpAddr::Parse("2001:db8::1").value(), 443), "tcp [2001:db8::1]:443",
       "udp [] [2001:db8::1]:443 443"},
      {net::SocketAddr::FromHost("example.test", 53), "tcp example.test:53", "udp [] - 53"},
  };
  for (const auto& c : cases) {
    auto r = RunCo(io, d->DialContext(Context::Background(), "tcp", c.to));
    EXPECT_EQ(r.error().Message(), "recorded");
    // Checked before ListenPacket is called, because that call overwrites seen.
    EXPECT_EQ(inner->seen, c.dial);
    auto p = RunCo(io, d->ListenPacket(Context::Background(), c.to));
    EXPECT_FALSE(p);
    EXPECT_EQ(inner->seen, c.listen);
  }
}

}  // namespace
}  // namespace bk::outbound
