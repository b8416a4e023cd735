/*
 * Runs the SOCKS server on loopback against a FakeTunnel that really relays, and speaks the
 * protocol to it byte by byte through RawClient. The fixture starts the TCP and UDP sides on one
 * port, as the association table requires. The tests then check both what the client reads back
 * and which metadata the tunnel recorded. Servers run on the shared runtime while the test thread
 * blocks, so effects without a reply are awaited with bounded polls.
 */
#include "engine/listener/socks/server.h"

#include "engine/adapter/inbound/listen_config.h"
#include "engine/listener/testing/fake_tunnel.h"
#include "engine/listener/testing/http_upstream.h"
#include "engine/listener/testing/raw_client.h"

#include <gtest/gtest.h>

namespace bk::listener::socks {
namespace {

namespace asio = boost::asio;
using testing::FakeTunnel;
using testing::HttpUpstream;
using testing::RawClient;

// Runs a coroutine on the runtime and blocks the caller for its result; an exception inside is
// rethrown by get(). It belongs on the test thread, since blocking a runtime thread could stall
// the very work it waits for.
template <class T>
T Sync(net::awaitable<T> a) {
  return asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(a), asio::use_future).get();
}

// Answers every datagram with "echo:" and its payload.
class UdpEcho {
 public:
  UdpEcho() {
    auto ex = async::Runtime::Default().NextExecutor();
    // Port 0 lets the kernel choose a free port, which Port() then reports.
    sock_ = net::packet::UdpConn::Listen(ex, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    async::Spawn(ex, Loop(sock_));
  }
  ~UdpEcho() { (void)sock_->Close(); }
  std::uint16_t Port() const { return sock_->LocalAddr()->AddrPort()->Port(); }

 private:
  // Static and given its own reference to the socket, so the loop does not touch the UdpEcho
  // object. It ends when the destructor closes the socket and the pending read fails.
  static net::awaitable<void> Loop(std::shared_ptr<net::packet::UdpConn> s) {
    std::array<std::byte, 2048> buf;
    for (;;) {
      auto r = co_await s->ReadFrom(buf);
      if (!r) co_return;
      std::string out = "echo:" + std::string(reinterpret_cast<const char*>(buf.data()), r->n);
      (void)co_await s->WriteTo(std::as_bytes(std::span(out.data(), out.size())), r->addr);
    }
  }
  std::shared_ptr<net::packet::UdpConn> sock_;
};

class SocksServerTest : public ::testing::Test {
 protected:
  // Brings up both listeners and stores the port they share. Without a store the default one is
  // used.
  void Start(auth::AuthStorePtr store = nullptr) {
    tunnel_ = std::make_shared<FakeTunnel>();
    // The captures live in the closure object and not in the coroutine frame, so work must outlast
    // the coroutine; Sync() blocks until it is done.
    auto work = [tunnel = tunnel_, store]() -> net::awaitable<Result<std::pair<ListenerPtr, UDPListenerPtr>>> {
      adapter::inbound::ListenConfig lc;
      config::AuthServer cfg;
      cfg.Listen = "127.0.0.1:0";
      cfg.AuthStore = store ? store : auth::DefaultAuthStore();
      BK_CO_TRY(auto tcp, co_await NewWithConfig(lc, cfg, tunnel, {}));
      // The TCP side has picked its port by now, and the UDP side binds the same number, under
      // which associations are looked up.
      cfg.Listen = tcp->Address();
      BK_CO_TRY(auto udp, co_await NewUDPWithConfig(lc, cfg, tunnel, {}));
      co_return std::pair{tcp, udp};
    };
    auto r = Sync(work());
    ASSERT_TRUE(r) << r.error().Message();
    tcp_ = r->first;
    udp_ = r->second;
    port_ = net::AddrPort::Parse(tcp_->Address())->Port();
  }
  void TearDown() override {
    if (tcp_) (void)tcp_->Close();
    if (udp_) (void)udp_->Close();
  }

  std::shared_ptr<FakeTunnel> tunnel_;
  ListenerPtr tcp_;
  UDPListenerPtr udp_;
  std::uint16_t port_ = 0;
};

// Returns one datagram, or an empty string when none comes in time.
std::string Datagram(RawClient& c, int timeout_ms) {
  pollfd p{c.Fd(), POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return "";
  char buf[2048];
  auto n = ::recv(c.Fd(), buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// Two bytes, high byte first, as SOCKS sends ports: 8080 is 0x1f90 and becomes 0x1f, 0x90.
std::string Port16(std::uint16_t p) { return std::string{char(p >> 8), char(p & 0xff)}; }

TEST_F(SocksServerTest, Socks4ConnectReachesTarget) {
  Start();
  HttpUpstream up([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"); });
  RawClient c(port_);
  // Version 4, command 1 (CONNECT), port, IPv4 address, then the user name closed by a zero byte.
  // The reply is 0, 90 (granted) followed by the same port and address.
  c.Send(std::string{4, 1} + Port16(up.Port()) + std::string{127, 0, 0, 1} + std::string("id") + '\0');
  EXPECT_EQ(c.Read(8), (std::string{0, 90} + Port16(up.Port()) + std::string{127, 0, 0, 1}));
  c.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(c.ReadUntil("hi").find("200 OK"), std::string::npos);
  ASSERT_TRUE(tunnel_->WaitTcp(1));
  auto m = tunnel_->Tcp()[0];
  EXPECT_EQ(m->Type, constant::Type::SOCKS4);
  EXPECT_EQ(m->InUser, "id");
  EXPECT_EQ(m->InName, "DEFAULT-SOCKS");
  EXPECT_EQ(m->DstPort, up.Port());
}

TEST_F(SocksServerTest, RefusedOpeningsClose) {
  // SOCKS4 carries a user name but no password. The name bob is not in the store and gets code 93,
  // while ok passes and lets the last case reach the target check.
  auto store = auth::NewAuthStore(component::auth::NewAuthenticator({{"alice", "pw"}, {"ok", ""}}));
  Start(store);
  struct Case {
    std::string bytes;
    std::string reply;
  };
  // The first case fails on its version byte, as 'G' is neither 4 nor 5; the second asks for
  // command 2 (BIND). Both are closed without a reply.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", ""},
      {std::string{4, 2, 0, 80, 1, 2, 3, 4, 0}, ""},
      {std::string{4, 1, 0, 80, 1, 2, 3, 4} + "bob" + '\0', std::string{0, 93, 0, 80, 1, 2, 3, 4}},
      // A SOCKS4a name too long for the record: granted, then closed.
      {std::string{4, 1, 0, 80, 0, 0, 0, 1, 'o', 'k', 0} + std::string(256, 'h') + '\0',
       std::string{0, 90, 0, 80, 0, 0, 0, 1}},
  };
  for (const auto& cs : cases) {
    RawClient c(port_);
    c.Send(cs.bytes);
    // 64 is more than any expected reply, so the read goes on until the close and would also show
    // surplus bytes.
    EXPECT_EQ(c.Read(64), cs.reply);
    EXPECT_TRUE(c.PeerClosed());
  }
  EXPECT_TRUE(tunnel_->Tcp().empty());
}

TEST_F(SocksServerTest, Socks5UdpAssociateRelaysOnlyForAssociatedClients) {
  Start();
  UdpEcho echo;
  RawClient ctl(port_);
  // The greeting offers one method, 0 (no authentication), and the server picks it. The request
  // after it is command 3, UDP ASSOCIATE, with an all-zero IPv4 address and port.
  ctl.Send(std::string{5, 1, 0});
  EXPECT_EQ(ctl.Read(2), (std::string{5, 0}));
  ctl.Send(std::string{5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  auto reply = ctl.Read(10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply.substr(0, 2), (std::string{5, 0}));
  // Data on the control connection is discarded and must not end the association.
  ctl.Send("ignored bytes");

  RawClient udp(port_, SOCK_DGRAM);
  // Two reserved bytes, fragment number 0, address type 1, then address and port: ten bytes before
  // the payload.
  std::string header = std::string{0, 0, 0, 1, 127, 0, 0, 1} + Port16(echo.Port());
  udp.Send(header + "ping");
  // The answer comes back behind a header naming the target.
  EXPECT_EQ(Datagram(udp, 3000), header + "echo:ping");
  ASSERT_TRUE(tunnel_->WaitUdp(1));
  auto m = tunnel_->Udp()[0];
  EXPECT_EQ(m->Type, constant::Type::SOCKS5);
  EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m->DstPort, echo.Port());
  EXPECT_EQ(m->InName, "DEFAULT-SOCKS");

  // A fragment is dropped.
  udp.Send(std::string{0, 0, 1, 1, 127, 0, 0, 1} + Port16(echo.Port()) + "frag");
  // Silence is the expected result, so the wait is kept short at 200 ms.
  EXPECT_EQ(Datagram(udp, 200), "");

  // Once the control connection is gone, nothing is relayed.
  ::shutdown(ctl.Fd(), SHUT_RDWR);
  // The server deregisters on its own thread once its read fails, so this polls for up to 100
  // times 10 ms, about a second.
  for (int i = 0; i < 100 && IsAssociated(port_, net::IpAddr::V4(127, 0, 0, 1)); ++i) ::usleep(10000);
  EXPECT_FALSE(IsAssociated(port_, net::IpAddr::V4(127, 0, 0, 1)));
  udp.Send(header + "late");
  EXPECT_EQ(Datagram(udp, 200), "");
  // Still the one packet from "ping": neither the fragment nor the late datagram reached the
  // tunnel.
  EXPECT_EQ(tunnel_->Udp().size(), 1u);
}

}  // namespace
}  // namespace bk::listener::socks
