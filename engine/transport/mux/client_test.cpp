/*
 * Tests the bytes of the multiplex protocol, the pool's choice rule, and the client against a mux
 * server and an echo server on loopback. The tests with servers run one coroutine through RunCo:
 * it starts Servers, builds a Client from Servers::Options, opens streams and looks at what comes
 * back or at how many connections were used. Start copies the server options and Options reads the
 * port of a running listener, so the order is server options, Start, then client. Stop closes the
 * listeners, which ends the accept loops.
 */
#include "engine/transport/mux/client.h"
#include "engine/transport/mux/server.h"

#include "engine/common/async/runtime.h"
#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::transport::mux {
namespace {

namespace asio = boost::asio;
using net::testing::Bytes;
using net::testing::RunCo;

const net::IpAddr kLo = net::IpAddr::V4(127, 0, 0, 1);

TEST(MuxProtocol, ParseNames) {
  // An empty name selects h2mux, the same default that ClientOptions has.
  EXPECT_EQ(ParseProtocol("").value(), Protocol::kH2Mux);
  EXPECT_EQ(ParseProtocol("h2mux").value(), Protocol::kH2Mux);
  EXPECT_EQ(ParseProtocol("smux").value(), Protocol::kSmux);
  EXPECT_EQ(ParseProtocol("yamux").value(), Protocol::kYamux);
  auto bad = ParseProtocol("quic");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown protocol: quic");
}

TEST(MuxProtocol, RequestBytes) {
  // A version 0 request is just version and protocol. Version 1 adds a padding flag and, when that
  // is set, a two-byte length and as many bytes of filler.
  auto v0 = EncodeRequest({0, Protocol::kYamux, false});
  EXPECT_EQ(v0, (std::vector<std::byte>{std::byte{0}, std::byte{1}}));
  auto v1 = EncodeRequest({1, Protocol::kSmux, false});
  EXPECT_EQ(v1, (std::vector<std::byte>{std::byte{1}, std::byte{0}, std::byte{0}}));
  auto padded = EncodeRequest({1, Protocol::kH2Mux, true});
  ASSERT_GE(padded.size(), 5u);
  // The padding length varies, so it is read back from the request, high byte first, and then
  // checked against the total: a length of 300 has to make a request of 305 bytes.
  std::size_t n = std::size_t(padded[3]) << 8 | std::size_t(padded[4]);
  EXPECT_GE(n, 256u);
  EXPECT_LT(n, 768u);
  EXPECT_EQ(padded.size(), 5 + n);

  StreamRequest r;
  r.destination = net::SocketAddr::FromHost("example.com", 443);
  auto tcp = EncodeStreamRequest(r).value();
  // Two flag bytes, address type 3 for a host name, the name's length 11, the name itself, and
  // then port 443 as 01 BB.
  std::vector<std::byte> want{std::byte{0}, std::byte{0}, std::byte{3}, std::byte{11}};
  for (char c : std::string("example.com")) want.push_back(std::byte(c));
  want.push_back(std::byte{0x01});
  want.push_back(std::byte{0xbb});
  EXPECT_EQ(tcp, want);
  // UDP and packet address together turn the flag bytes into 0, 3. The IPv4 address has type 1
  // and, being of fixed size, no length byte.
  r.udp = r.packet_addr = true;
  r.destination = net::SocketAddr(net::IpAddr::V4(1, 2, 3, 4), 53);
  EXPECT_EQ(EncodeStreamRequest(r).value(),
            (std::vector<std::byte>{std::byte{0}, std::byte{3}, std::byte{1}, std::byte{1}, std::byte{2},
                                    std::byte{3}, std::byte{4}, std::byte{0}, std::byte{53}}));
  // A failed response is status 1, the length of the text, and the text.
  EXPECT_EQ(EncodeStreamResponse("no"),
            (std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{'n'}, std::byte{'o'}}));
}

// The pool's choice for a new stream, from the stream counts of the usable
// connections and the number of live ones.
TEST(MuxClient, ChoiceRule) {
  struct Case {
    const char* what;
    int max_conns, min_streams, max_streams;
    bool brutal;
    std::vector<std::size_t> streams;
    // May be larger than the number of stream counts, because a live connection that can take no
    // new stream has no entry there.
    std::size_t live;
    std::optional<std::size_t> want;
  };
  // In {3, 1, 2} index 1 has the fewest streams and is below the limit of 4, so it wins; in {2, 2}
  // even the least loaded has reached the limit of 2, so a new connection is wanted. The brutal
  // row with {5, 0} expects index 0 although index 1 is idle.
  const Case cases[] = {
      {"none live opens", 0, 0, 4, false, {}, 0, std::nullopt},
      {"fewest streams wins", 0, 0, 4, false, {3, 1, 2}, 3, 1},
      {"idle connection is used", 0, 0, 4, false, {2, 0}, 2, 1},
      {"max-streams reached opens", 0, 0, 2, false, {2, 2}, 2, std::nullopt},
      {"max-streams 0 opens unless idle", 0, 8, 0, false, {1}, 1, std::nullopt},
      {"below max-connections and min-streams reached opens", 2, 2, 0, false, {2}, 1, std::nullopt},
      {"below min-streams reuses", 2, 4, 0, false, {2}, 1, 0},
      {"at max-connections reuses", 2, 1, 0, false, {5, 3}, 2, 1},
      {"brutal takes the first", 0, 0, 1, true, {5, 0}, 2, 0},
      {"brutal opens when none", 0, 0, 1, true, {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    o.max_connections = c.max_conns;
    o.min_streams = c.min_streams;
    o.max_streams = c.max_streams;
    o.brutal.enabled = c.brutal;
    EXPECT_EQ(Client::Choose(o, c.streams, c.live), c.want) << c.what;
  }
}

// A mux server and a TCP echo server on loopback. The accept loops own
// what they use, so they may finish after the test's objects are gone.
struct Servers {
  std::shared_ptr<net::TcpListener> mux, echo;
  // Connections taken by the mux listener, for comparison with the client's own count.
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  // Start hands a copy to the accept loop, so a test has to fill this in before calling Start.
  ServerOptions opts;

  asio::awaitable<void> Start() {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the kernel pick a free port, so test runs side by side do not collide; Port
    // reads back the one chosen.
    mux = net::TcpListener::Listen(ex, net::AddrPort(kLo, 0)).value();
    echo = net::TcpListener::Listen(ex, net::AddrPort(kLo, 0)).value();
    asio::co_spawn(ex, MuxLoop(mux, accepted, opts), asio::detached);
    asio::co_spawn(ex, EchoLoop(echo), asio::detached);
  }
  // Being static, the coroutine has no hidden pointer to Servers, and its by-value arguments live
  // in its own frame. It ends when Accept fails, as happens once Stop has closed the listener.
  static asio::awaitable<void> MuxLoop(std::shared_ptr<net::TcpListener> l, std::shared_ptr<std::atomic<int>> n,
                                       ServerOptions o) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ++*n;
      asio::co_spawn(ex, ServeOne(*c, o), asio::detached);
    }
  }
  // Keeps the connection and the options in its own frame for as long as ServeConn runs, since the
  // accept loop moves on at once.
  static asio::awaitable<void> ServeOne(net::ConnPtr c, ServerOptions o) { (void)co_await ServeConn(c, o); }
  static asio::awaitable<void> EchoLoop(std::shared_ptr<net::TcpListener> l) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Each connection gets its own coroutine, so one slow peer does not hold up the others.
      // co_spawn keeps the function object alive while the coroutine runs, and with it the
      // captured connection.
      asio::co_spawn(
          ex,
          [c = *c]() -> asio::awaitable<void> {
            std::vector<std::byte> b(4096);
            for (;;) {
              auto n = co_await c->Read(b);
              if (!n || !co_await net::WriteAll(*c, std::span(b).first(*n))) break;
            }
            (void)c->Close();
          },
          asio::detached);
    }
  }
  std::uint16_t Port(const std::shared_ptr<net::TcpListener>& l) const { return l->Addr()->AddrPort()->Port(); }
  // Needs a started server, because the port comes from the mux listener. The dial function
  // captures only the port number, so it does not depend on this object afterwards.
  ClientOptions Options(Protocol p, bool padding) const {
    ClientOptions o;
    o.protocol = p;
    o.padding = padding;
    auto port = Port(mux);
    o.dial = [port](ContextPtr) -> asio::awaitable<Result<net::ConnPtr>> {
      auto c = co_await net::DialTcp(net::AddrPort(kLo, port));
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    };
    return o;
  }
  void Stop() {
    (void)mux->Close();
    (void)echo->Close();
  }
};

struct Variant {
  const char* name;
  Protocol protocol;
  bool padding;
};
class MuxClientTest : public ::testing::TestWithParam<Variant> {};

// TCP through the pool reaches the echo server; UDP packets come back with
// their address; a refused destination reports the server's error.
TEST_P(MuxClientTest, TcpUdpAndErrors) {
  asio::io_context io;
  // The closure is a temporary that lives until RunCo returns; the coroutine reads v through it
  // and so has to finish within that call.
  RunCo(io, [v = GetParam()]() -> asio::awaitable<void> {
    Servers srv;
    co_await srv.Start();
    auto client = Client::New(srv.Options(v.protocol, v.padding)).value();
    auto ctx = Context::Background();

    auto c = co_await client->DialTcp(ctx, net::SocketAddr(kLo, srv.Port(srv.echo)));
    // EXPECT is used in these coroutines because a failing ASSERT does a plain return, which a
    // coroutine does not allow.
    EXPECT_TRUE(c.has_value());
    std::string big(100000, 'x');
    // The repeating alphabet makes lost or swapped pieces visible. The echo server reads at most
    // 4096 bytes at a time, which is not a multiple of 26, so neighbouring full blocks start on
    // different letters.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    EXPECT_TRUE(co_await net::WriteAll(**c, Bytes(big)));
    std::string back(big.size(), '\0');
    auto rd = co_await net::ReadFull(**c, std::as_writable_bytes(std::span(back)));
    EXPECT_TRUE(rd.has_value()) << (rd ? "" : rd.error().Message());
    EXPECT_TRUE(back == big);

    auto dest = net::SocketAddr(net::IpAddr::V4(127, 0, 0, 9), 5353);
    auto pc = co_await client->ListenPacket(ctx, dest);
    EXPECT_TRUE(pc.has_value());
    auto to = std::make_shared<net::HostAddr>("udp", dest);
    EXPECT_EQ((co_await (*pc)->WriteTo(Bytes("ping"), to)).value_or(0), 4u);
    std::array<std::byte, 16> buf;
    auto r = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->n), "ping");
      // The reply has to carry the address the packet was sent to, not that of the mux server.
      EXPECT_EQ(r->addr->String(), "127.0.0.9:5353");
    }

    // A port with nothing listening: the server's dial error comes back.
    auto probe = net::TcpListener::Listen(co_await asio::this_coro::executor, net::AddrPort(kLo, 0)).value();
    // Binding a listener and closing it again yields a port that was free a moment ago, so a
    // connection to it is refused.
    auto dead_port = srv.Port(probe);
    (void)probe->Close();
    auto refused = co_await client->DialTcp(ctx, net::SocketAddr(kLo, dead_port));
    // DialTcp succeeds because it does not wait for the server's answer; the refusal arrives with
    // the first read.
    EXPECT_TRUE(refused.has_value());
    auto rr = co_await (*refused)->Read(buf);
    EXPECT_FALSE(rr.has_value());
    if (!rr) {
      EXPECT_NE(rr.error().Message().find("refused"), std::string::npos) << rr.error().Message();
    }
    // No limits are set, so Choose shares no busy connection and these streams may each have
    // opened their own. Whatever the number, the client and the server have to agree on it.
    EXPECT_EQ(client->NumConnections(), static_cast<std::size_t>(srv.accepted->load()));
    (void)(*c)->Close();
    (void)(*pc)->Close();
    (void)(*refused)->Close();
    (void)client->Reset();
    // Reset empties the session list before it returns, so the count is 0 at once.
    EXPECT_EQ(client->NumConnections(), 0u);
    srv.Stop();
  }());
}

// GoogleTest accepts only letters, digits and underscores in parameter names, hence "smux_padded"
// rather than a name with a dash.
INSTANTIATE_TEST_SUITE_P(Protocols, MuxClientTest,
                         ::testing::Values(Variant{"smux", Protocol::kSmux, false},
                                           Variant{"smux_padded", Protocol::kSmux, true},
                                           Variant{"yamux", Protocol::kYamux, false},
                                           Variant{"yamux_padded", Protocol::kYamux, true},
                                           Variant{"h2mux", Protocol::kH2Mux, false},
                                           Variant{"h2mux_padded", Protocol::kH2Mux, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With max-streams 2, three open streams need two connections; a closed
// stream frees room on its connection again.
TEST(MuxClient, PoolGrowsByMaxStreams) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    Servers srv;
    co_await srv.Start();
    auto o = srv.Options(Protocol::kYamux, false);
    o.max_streams = 2;
    auto client = Client::New(o).value();
    auto ctx = Context::Background();
    auto dest = net::SocketAddr(kLo, srv.Port(srv.echo));
    std::vector<net::ConnPtr> conns;
    // The first dial finds an empty pool and opens a connection, the second sees one stream and
    // shares it, and the third sees two, the limit, and opens another.
    for (int i = 0; i < 3; ++i) conns.push_back((co_await client->DialTcp(ctx, dest)).value());
    EXPECT_EQ(client->NumConnections(), 2u);
    (void)conns[2]->Close();
    // The first connection still holds two streams while the second is below the limit, so this
    // dial goes to the second.
    conns.push_back((co_await client->DialTcp(ctx, dest)).value());
    EXPECT_EQ(client->NumConnections(), 2u);
    for (auto& c : conns) (void)c->Close();
    (void)client->Reset();
    srv.Stop();
  }());
}

// Dials that start together wait for each other's connections instead of
// each opening one.
TEST(MuxClient, ConcurrentDialsShareConnections) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Servers srv;
    co_await srv.Start();
    auto o = srv.Options(Protocol::kSmux, false);
    // Six dials at three streams each fill exactly two connections. If the choices were not
    // serialised, several dials could find the pool empty and each open its own.
    o.max_streams = 3;
    auto client = Client::New(o).value();
    auto dest = net::SocketAddr(kLo, srv.Port(srv.echo));
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(
          ex,
          [client, dest, &conns]() -> asio::awaitable<void> {
            auto c = co_await client->DialTcp(Context::Background(), dest);
            EXPECT_TRUE(c.has_value());
            if (c) conns.push_back(*c);
          },
          asio::detached);
    }
    asio::steady_timer t(ex);
    // Awaiting the timer hands the io_context back to the spawned dials, which a blocking sleep
    // would hold up. The 5000 rounds of a millisecond bound the wait, so a stuck dial fails the
    // count below instead of hanging the test.
    for (int i = 0; i < 5000 && conns.size() < 6; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(conns.size(), 6u);
    EXPECT_EQ(client->NumConnections(), 2u);
    // The server's count would also reveal a surplus connection that the client had opened and
    // closed again.
    EXPECT_EQ(srv.accepted->load(), 2);
    for (auto& c : conns) (void)c->Close();
    (void)client->Reset();
    srv.Stop();
  }());
}

// A destination that speaks first: reading before any write still sends
// the stream request, so the banner arrives instead of both sides waiting.
TEST(MuxClient, ServerSpeaksFirst) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    Servers srv;
    // This handler takes the place of the server's own, so it has to write the success response
    // itself; without it the client would take the start of the banner for the response. It
    // ignores the destination, so nothing needs to listen on port 25.
    srv.opts.tcp = [](net::ConnPtr stream, net::SocketAddr) -> asio::awaitable<void> {
      auto out = EncodeStreamResponse(std::nullopt);
      for (char c : std::string("220 ready\r\n")) out.push_back(std::byte(c));
      (void)co_await net::WriteAll(*stream, out);
      (void)stream->CloseWrite();
      (void)stream->Close();
    };
    co_await srv.Start();
    auto client = Client::New(srv.Options(Protocol::kYamux, false)).value();
    auto c = co_await client->DialTcp(Context::Background(), net::SocketAddr(kLo, 25));
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    // Opening the stream has not yet sent the request. The read below sends it and takes in the
    // response, after which the flag is expected to be off.
    EXPECT_TRUE((*c)->NeedHandshake());
    // Nine characters of text plus CR and LF make the eleven bytes that ReadFull waits for.
    std::string banner(11, '\0');
    auto r = co_await net::ReadFull(**c, std::as_writable_bytes(std::span(banner)));
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(banner, "220 ready\r\n");
    EXPECT_FALSE((*c)->NeedHandshake());
    (void)(*c)->Close();
    (void)client->Reset();
    srv.Stop();
  }());
}

// Brutal runs its exchange on the new connection; setting the congestion
// control needs the kernel module, so without it the dial fails clearly.
TEST(MuxClient, BrutalExchange) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    Servers srv;
    srv.opts.brutal_receive_bps = 1000000;
    co_await srv.Start();
    auto o = srv.Options(Protocol::kSmux, false);
    // Sending at 5,000,000 and receiving at 2,000,000, against a server set to receive 1,000,000:
    // the smaller figure, 1,000,000, is the rate to apply if the server reports it.
    o.brutal = {true, 5000000, 2000000};
    auto client = Client::New(o).value();
    auto c = co_await client->DialTcp(Context::Background(), net::SocketAddr(kLo, srv.Port(srv.echo)));
    if (c) {
      EXPECT_EQ(client->NumConnections(), 1u);
      (void)(*c)->Close();
    } else {
      // This text comes from SetBrutal, which runs only after the exchange has succeeded, so the
      // exchange is tested even where the module is absent.
      EXPECT_NE(c.error().Message().find("brutal: set congestion control"), std::string::npos)
          << c.error().Message();
      // A failed set-up closes the session before OpenStream could add it to the pool.
      EXPECT_EQ(client->NumConnections(), 0u);
    }
    (void)client->Reset();
    srv.Stop();
  }());
}

// The dial function's error reaches the caller unchanged.
TEST(MuxClient, DialErrorUnchanged) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    ClientOptions o;
    o.protocol = Protocol::kSmux;
    o.dial = [](ContextPtr) -> asio::awaitable<Result<net::ConnPtr>> { co_return Fail("upstream down"); };
    auto client = Client::New(o).value();
    auto c = co_await client->DialTcp(Context::Background(), net::SocketAddr(kLo, 1));
    EXPECT_FALSE(c.has_value());
    if (!c) {
      // The whole text is compared, so a prefix added by NewConnection, OpenStream or DialTcp on
      // the way up would fail the test.
      EXPECT_EQ(c.error().Message(), "upstream down");
    }
  }());
}

}  // namespace
}  // namespace bk::transport::mux
