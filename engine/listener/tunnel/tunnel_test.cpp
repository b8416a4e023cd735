/*
 * Runs real forwards on loopback sockets and checks both the bytes that come back and the metadata
 * the fake tunnel recorded. Sync lets the plain test thread start a forward on the default
 * runtime, where its loop then keeps running. The forwards listen on port 0, so clients must ask
 * Address() for the port actually bound.
 */
#include "engine/listener/tunnel/tunnel.h"

#include "engine/adapter/inbound/listen_config.h"
#include "engine/listener/testing/fake_tunnel.h"
#include "engine/listener/testing/http_upstream.h"
#include "engine/listener/testing/raw_client.h"

#include <gtest/gtest.h>

namespace bk::listener::tunnel {
namespace {

namespace asio = boost::asio;
using testing::FakeTunnel;
using testing::RawClient;

template <class T>
T Sync(net::awaitable<T> a) {
  // Blocks until the coroutine finishes, so it must be called from outside the runtime's own
  // threads. New spawns its loop on the executor chosen here.
  return asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(a), asio::use_future).get();
}

awaitable<Result<ListenerPtr>> StartTcp(std::string target, std::string proxy, constant::TunnelPtr t,
                                        adapter::inbound::Additions add) {
  // lc lives in this coroutine's frame, which lasts until the awaited New has finished with the
  // reference.
  adapter::inbound::ListenConfig lc;
  co_return co_await New("127.0.0.1:0", target, proxy, lc, t, add);
}
awaitable<Result<PacketConnPtr>> StartUdp(std::string target, constant::TunnelPtr t) {
  adapter::inbound::ListenConfig lc;
  adapter::inbound::Additions add;
  add.push_back(adapter::inbound::WithInName("fwd"));
  co_return co_await NewUDP("127.0.0.1:0", target, "", lc, t, add);
}

TEST(TunnelListener, TcpForwardCarriesTargetAndProxy) {
  auto t = std::make_shared<FakeTunnel>();
  testing::HttpUpstream up([](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
  auto l = Sync(StartTcp(fmt::format("127.0.0.1:{}", up.Port()), "px", t,
                         {adapter::inbound::WithInName("fwd")}));
  ASSERT_TRUE(l) << l.error().Message();
  RawClient c(net::AddrPort::Parse((*l)->Address())->Port());
  c.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(c.ReadUntil("\r\n\r\n").find("204"), std::string::npos);
  // The tunnel works on other threads, so wait for the record before reading it.
  ASSERT_TRUE(t->WaitTcp(1));
  auto m = t->Tcp()[0];
  EXPECT_EQ(m->Type, constant::Type::TUNNEL);
  EXPECT_EQ(m->SpecialProxy, "px");
  EXPECT_EQ(m->InName, "fwd");
  EXPECT_EQ(m->DstPort, up.Port());
  (void)(*l)->Close();

  // A caller's addition runs after the proxy's and may change it.
  auto l2 = Sync(StartTcp("127.0.0.1:1", "px", t, {adapter::inbound::WithSpecialProxy("mine")}));
  ASSERT_TRUE(l2);
  // Connecting is enough: metadata is built on accept, before any bytes are sent.
  RawClient c2(net::AddrPort::Parse((*l2)->Address())->Port());
  ASSERT_TRUE(t->WaitTcp(2));
  EXPECT_EQ(t->Tcp()[1]->SpecialProxy, "mine");
  (void)(*l2)->Close();

  // The first target has no port. The second has a 256-character host, one more than the single
  // length byte of a SOCKS5 address can express.
  for (const std::string& bad : std::vector<std::string>{"127.0.0.1", std::string(256, 'h') + ":53"}) {
    auto r = Sync(StartTcp(bad, "", t, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid target address " + bad);
  }
}

TEST(TunnelListener, UdpForwardRepliesFromItsOwnAddress) {
  auto t = std::make_shared<FakeTunnel>();
  auto echo = net::packet::UdpConn::Listen(async::Runtime::Default().NextExecutor(),
                                           net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0))
                  .value();
  auto echo_port = echo->LocalAddr()->AddrPort()->Port();
  // Echoes a single datagram and ends. The socket is passed by value, so the coroutine keeps it
  // alive.
  auto serve = [](std::shared_ptr<net::packet::UdpConn> s) -> net::awaitable<void> {
    std::array<std::byte, 512> b;
    auto r = co_await s->ReadFrom(b);
    if (r) (void)co_await s->WriteTo(std::span(b.data(), r->n), r->addr);
  };
  async::Spawn(async::Runtime::Default().NextExecutor(), serve(echo));
  auto l = Sync(StartUdp(fmt::format("127.0.0.1:{}", echo_port), t));
  ASSERT_TRUE(l) << l.error().Message();
  auto fwd_port = net::AddrPort::Parse((*l)->Address())->Port();
  RawClient c(fwd_port, SOCK_DGRAM);
  c.Send("query");
  pollfd p{c.Fd(), POLLIN, 0};
  // Waits at most 3 seconds for the reply, so a lost datagram fails the test instead of blocking
  // recvfrom.
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char buf[64];
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  auto n = ::recvfrom(c.Fd(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "query");
  // The reply has to come from the forward's port, not from the echo server's, since the client
  // only knows the forward.
  EXPECT_EQ(ntohs(from.sin_port), fwd_port);
  ASSERT_TRUE(t->WaitUdp(1));
  EXPECT_EQ(t->Udp()[0]->Type, constant::Type::TUNNEL);
  EXPECT_EQ(t->Udp()[0]->DstPort, echo_port);
  EXPECT_EQ(t->Udp()[0]->InName, "fwd");
  (void)(*l)->Close();
  (void)echo->Close();
}

}  // namespace
}  // namespace bk::listener::tunnel
