#include "engine/transport/socks5/socks5.h"

#include "engine/common/net/buffered_conn.h"
#include "engine/common/net/test_util.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace bk::transport::socks5 {
namespace {

using net::testing::RunCo;
using net::testing::TcpPair;
using namespace boost::asio::experimental::awaitable_operators;

Addr Bytes(std::initializer_list<int> v) {
  Addr a;
  for (int x : v) a.push_back(static_cast<std::uint8_t>(x));
  return a;
}

TEST(Socks5Addr, ParseText) {
  Addr ex = Bytes({3, 11});
  for (char ch : std::string("example.com")) ex.push_back(static_cast<std::uint8_t>(ch));
  ex.push_back(1);
  ex.push_back(187);
  EXPECT_EQ(ParseAddr("example.com:443"), ex);
  EXPECT_EQ(ParseAddr(":80"), Bytes({3, 0, 0, 80}));
  EXPECT_EQ(ParseAddr("[::ffff:1.2.3.4]:53"), Bytes({1, 1, 2, 3, 4, 0, 53}));
  EXPECT_EQ(ParseAddr("1.2.3.4:65535"), Bytes({1, 1, 2, 3, 4, 255, 255}));
  EXPECT_EQ(ParseAddr("[::1]:1").size(), 19u);
  Addr zoned = ParseAddr("[fe80::1%eth0]:53");
  ASSERT_EQ(zoned.size(), 16u);
  EXPECT_EQ(zoned[0], kAtypDomainName);
  EXPECT_EQ(zoned[1], 12);
  EXPECT_EQ(String(zoned), "[fe80::1%eth0]:53");
  EXPECT_EQ(ParseAddr(std::string(255, 'a') + ":1").size(), 259u);
  for (std::string bad : {std::string(256, 'a') + ":1", std::string("host"), std::string("a:65536"),
                          std::string("a:-1"), std::string("a:+1"), std::string("a:b:1")}) {
    EXPECT_TRUE(ParseAddr(bad).empty()) << bad;
  }
}

TEST(Socks5Addr, FromValuesAndString) {
  auto mapped = net::IpAddr::Parse("::ffff:1.2.3.4").value();
  EXPECT_EQ(AddrFromStdAddrPort(mapped, 53).size(), 19u);
  EXPECT_EQ(AddrFromStdAddrPort(net::IpAddr::V4(1, 2, 3, 4), 53), Bytes({1, 1, 2, 3, 4, 0, 53}));
  Addr unset = AddrFromStdAddrPort(net::IpAddr(), 1);
  EXPECT_EQ(unset.size(), 19u);
  EXPECT_EQ(unset[5], 0);
  EXPECT_EQ(String(AddrFromStdAddrPort(mapped, 53)), "1.2.3.4:53");
  EXPECT_EQ(String(ParseAddr("[2001:db8::1]:8080")), "[2001:db8::1]:8080");
  EXPECT_EQ(String(Bytes({9, 1, 2})), ":");

  net::TcpAddr tcp(net::AddrPort(mapped, 7));
  EXPECT_EQ(ParseAddrToSocksAddr(&tcp), Bytes({1, 1, 2, 3, 4, 0, 7}));
  net::HostAddr host("tcp", net::SocketAddr::FromHost("a.b", 9));
  EXPECT_EQ(String(ParseAddrToSocksAddr(&host)), "a.b:9");
  EXPECT_TRUE(ParseAddrToSocksAddr(nullptr).empty());
}

TEST(Socks5Udp, DecodeAndEncode) {
  EXPECT_TRUE(DecodeUDPPacket(Bytes({0, 0, 0, 1})).error().Is(ErrInsufficientLength()));
  EXPECT_TRUE(DecodeUDPPacket(Bytes({0, 1, 0, 1, 1, 1, 1, 1, 0, 0})).error().Is(ErrReservedNotZero()));
  EXPECT_TRUE(DecodeUDPPacket(Bytes({0, 0, 1, 1, 1, 1, 1, 1, 0, 0})).error().Is(ErrFragmented()));
  EXPECT_TRUE(DecodeUDPPacket(Bytes({0, 0, 0, 3, 5, 'a', 'b'})).error().Is(ErrUDPHeader()));
  EXPECT_TRUE(DecodeUDPPacket(Bytes({0, 0, 0, 2, 5, 'a', 'b'})).error().Is(ErrUDPHeader()));
  auto p = Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53});
  auto d = DecodeUDPPacket(p);
  ASSERT_TRUE(d);
  EXPECT_EQ(String(d->addr), "127.0.0.1:53");
  EXPECT_TRUE(d->payload.empty());
  EXPECT_EQ(d->addr.data(), p.data() + 3);

  Addr a = ParseAddr("h:1");
  auto enc = EncodeUDPPacket(a, Bytes({'x', 'y'}));
  ASSERT_TRUE(enc);
  auto back = DecodeUDPPacket(*enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(String(back->addr), "h:1");
  EXPECT_EQ(back->payload.size(), 2u);
  EXPECT_TRUE(EncodeUDPPacket({}, {}).error().Is(ErrAddressInvalid()));
}

// The client side sends raw bytes and reads the server's answer; the
// server side runs the handshake.
struct Exchange {
  Result<ServerRequest> result = Fail("not run");
  std::string user;
  Addr reply;
};

Exchange Serve(const component::auth::Authenticator* auth, Addr client_bytes, std::size_t reply_len) {
  boost::asio::io_context io;
  Exchange ex;
  RunCo(io, [&]() -> net::awaitable<void> {
    auto [client, server] = co_await TcpPair();
    auto serve = [&]() -> net::awaitable<void> {
      ex.result = co_await ServerHandshake(*server, auth, &ex.user);
      (void)server->Close();
    };
    auto talk = [&]() -> net::awaitable<void> {
      (void)co_await net::WriteAll(*client, std::as_bytes(std::span(client_bytes)));
      std::byte buf[600];
      std::size_t got = 0;
      while (got < reply_len) {
        auto r = co_await client->Read(std::span(buf).subspan(got));
        if (!r) break;
        got += *r;
      }
      auto* u = reinterpret_cast<const std::uint8_t*>(buf);
      ex.reply.assign(u, u + got);
    };
    co_await (serve() && talk());
  }());
  return ex;
}

Addr Cat(std::initializer_list<Addr> parts) {
  Addr out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Addr kConnect = Cat({Bytes({5, 1, 0}), Bytes({1, 10, 0, 0, 1, 0, 80})});
const Addr kLocalReply = Bytes({5, 0, 0, 1, 127, 0, 0, 1});

TEST(Socks5Server, MethodChoice) {
  auto users = component::auth::NewAuthenticator({{"u", "p"}});
  {  // no methods offered, no authenticator: 5,0 and the request goes on
    auto ex = Serve(nullptr, Cat({Bytes({5, 0}), kConnect}), 12);
    ASSERT_TRUE(ex.result) << ex.result.error().Message();
    EXPECT_EQ(String(ex.result->target), "10.0.0.1:80");
    EXPECT_EQ(ex.result->command, kCmdConnect);
    EXPECT_EQ(Addr(ex.reply.begin(), ex.reply.begin() + 2), Bytes({5, 0}));
    EXPECT_EQ(Addr(ex.reply.begin() + 2, ex.reply.begin() + 10), kLocalReply);
  }
  {  // methods 0 and 2 without authenticator: no auth
    auto ex = Serve(nullptr, Cat({Bytes({5, 2, 0, 2}), kConnect}), 12);
    ASSERT_TRUE(ex.result);
    EXPECT_EQ(ex.reply[1], 0);
  }
  {  // only method 2 without authenticator: any pair is accepted
    auto ex = Serve(nullptr, Cat({Bytes({5, 1, 2, 1, 3, 'b', 'o', 'b', 1, 'x'}), kConnect}), 14);
    ASSERT_TRUE(ex.result);
    EXPECT_EQ(ex.result->user, "bob");
    EXPECT_EQ(Addr(ex.reply.begin(), ex.reply.begin() + 4), Bytes({5, 2, 1, 0}));
  }
  {  // only method 0 offered to a server with users: 5,2 anyway
    auto ex = Serve(users.get(), Cat({Bytes({5, 1, 0, 1, 1, 'u', 1, 'p'}), kConnect}), 14);
    ASSERT_TRUE(ex.result);
    EXPECT_EQ(Addr(ex.reply.begin(), ex.reply.begin() + 4), Bytes({5, 2, 1, 0}));
  }
}

TEST(Socks5Server, Failures) {
  auto users = component::auth::NewAuthenticator({{"u", "p"}});
  {
    auto ex = Serve(users.get(), Bytes({5, 1, 2, 1, 0}), 4);
    EXPECT_TRUE(ex.result.error().Is(ErrAuth()));
    EXPECT_EQ(ex.reply, Bytes({5, 2, 1, 1}));
  }
  {
    auto ex = Serve(users.get(), Bytes({5, 1, 2, 1, 1, 'u', 1, 'q'}), 4);
    EXPECT_TRUE(ex.result.error().Is(ErrAuth()));
    EXPECT_EQ(ex.user, "u");
    EXPECT_EQ(ex.reply, Bytes({5, 2, 1, 1}));
  }
  {  // BIND: code 7 and nothing written after the method answer
    auto ex = Serve(nullptr, Cat({Bytes({5, 0}), Bytes({5, 2, 0}), Bytes({1, 10, 0, 0, 1, 0, 80})}), 10);
    auto* se = ex.result.error().As<SocksError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Code(), 7);
    EXPECT_EQ(ex.result.error().Message(), "SOCKS error: 7");
    EXPECT_EQ(ex.reply, Bytes({5, 0}));
  }
  {
    auto ex = Serve(nullptr, Bytes({5, 0, 5, 1, 0, 2, 0, 0}), 10);
    EXPECT_EQ(ex.result.error().Message(), "SOCKS error: 8");
  }
}

// Listeners peek at the first byte through a buffered connection before
// the handshake runs on it.
TEST(Socks5Server, AfterPeekOnBufferedConn) {
  boost::asio::io_context io;
  RunCo(io, [&]() -> net::awaitable<void> {
    auto [client, server] = co_await TcpPair();
    auto b = net::BufferedConn::New(server);
    Result<ServerRequest> req = Fail("not run");
    auto s = [&]() -> net::awaitable<void> {
      auto first = co_await b->Peek(1);
      EXPECT_TRUE(first && (*first)[0] == std::byte{5});
      req = co_await ServerHandshake(*b, nullptr);
    };
    auto c = [&]() -> net::awaitable<void> {
      auto bound = co_await ClientHandshake(*client, ParseAddr("peek.example:80"), kCmdConnect, nullptr);
      EXPECT_TRUE(bound);
    };
    co_await (s() && c());
    EXPECT_TRUE(req);
    if (req) {
      EXPECT_EQ(String(req->target), "peek.example:80");
    }
  }());
}

TEST(Socks5Client, AgainstServerHandshake) {
  boost::asio::io_context io;
  RunCo(io, [&]() -> net::awaitable<void> {
    auto users = component::auth::NewAuthenticator({{"u", "p"}});
    for (bool good : {true, false}) {
      auto [client, server] = co_await TcpPair();
      ClientCredentials creds{"u", good ? "p" : "wrong"};
      Result<Addr> bound = Fail("not run");
      Result<ServerRequest> req = Fail("not run");
      auto c = [&]() -> net::awaitable<void> {
        bound = co_await ClientHandshake(*client, ParseAddr("example.org:443"), kCmdConnect, &creds);
      };
      auto s = [&]() -> net::awaitable<void> {
        req = co_await ServerHandshake(*server, users.get());
        (void)server->Close();
      };
      co_await (c() && s());
      if (good) {
        EXPECT_TRUE(bound);
        if (!bound) co_return;
        EXPECT_EQ(String(*bound), server->LocalAddr()->String());
        EXPECT_EQ(String(req->target), "example.org:443");
      } else {
        EXPECT_TRUE(bound.error().Is(ErrRejectedPassword()));
      }
    }
  }());
}

// A scripted server: answers the greeting with `method`, then (for 0) a
// reply with code `rep`.
Result<Addr> ClientAgainst(std::uint8_t method, std::uint8_t rep, const ClientCredentials* creds) {
  boost::asio::io_context io;
  Result<Addr> out = Fail("not run");
  RunCo(io, [&]() -> net::awaitable<void> {
    auto [client, server] = co_await TcpPair();
    auto s = [&]() -> net::awaitable<void> {
      std::byte b[3];
      (void)co_await net::ReadFull(*server, b);
      Addr answer = Bytes({5, method});
      if (method == 0) answer = Cat({answer, Bytes({5, rep, 0, 1, 9, 9, 9, 9, 0, 1})});
      (void)co_await net::WriteAll(*server, std::as_bytes(std::span(answer)));
    };
    auto c = [&]() -> net::awaitable<void> {
      out = co_await ClientHandshake(*client, ParseAddr("a:1"), kCmdConnect, creds);
    };
    co_await (s() && c());
  }());
  return out;
}

TEST(Socks5Client, ServerAnswers) {
  EXPECT_TRUE(ClientAgainst(255, 0, nullptr).error().Is(ErrSocksNeedAuth()));
  EXPECT_TRUE(ClientAgainst(2, 0, nullptr).error().Is(ErrAuth()));
  auto ok = ClientAgainst(0, 0, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(String(*ok), "9.9.9.9:1");
  // A refused CONNECT is an error, not a dead stream.
  auto refused = ClientAgainst(0, 5, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "SOCKS error: 5");
}

TEST(Socks5Addr, ReadAddrNeedsFullBuffer) {
  boost::asio::io_context io;
  RunCo(io, [&]() -> net::awaitable<void> {
    auto [a, b] = co_await TcpPair();
    std::array<std::uint8_t, 258> small;
    auto r = co_await ReadAddr(*a, small);
    EXPECT_TRUE(r.error().Is(ErrShortBuffer()));
    Addr name = ParseAddr("host.example:8443");
    (void)co_await net::WriteAll(*b, std::as_bytes(std::span(name)));
    auto got = co_await ReadAddr0(*a);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(*got, name);
    }
  }());
}

}  // namespace
}  // namespace bk::transport::socks5
