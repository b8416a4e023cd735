/*
 * Checks the HTTP CONNECT outbound at two levels: the request head built from its options, and
 * whole dials against a scripted proxy on a loopback listener. The head checks need no I/O, since
 * ConnectRequest returns the text directly. The tunnel checks run the fake proxy and the dial
 * together on one io_context, then compare the head the proxy read with the connection or error
 * the dial returned.
 */
#include "engine/adapter/outbound/http.h"

#include "engine/common/net/test_util.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace bk::outbound {
namespace {

using net::testing::RunCo;
using namespace boost::asio::experimental::awaitable_operators;

// A null ip leaves DstIP unset, so the destination is known by its host alone; an empty host with
// an ip gives the opposite case.
MetadataPtr Dest(std::string host, const char* ip, std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  if (ip) m->DstIP = net::IpAddr::Parse(ip).value();
  m->DstPort = port;
  return m;
}

HttpOption Opt(std::uint16_t port) {
  HttpOption o;
  o.Name = "http";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

// Accepts one connection, reads the request head and answers with reply.
net::awaitable<std::string> FakeProxy(std::shared_ptr<net::TcpListener> l, std::string reply) {
  auto c = (co_await l->Accept()).value();
  std::string head;
  std::array<std::byte, 1024> b{};
  // The head can arrive split over several reads, so bytes gather until the blank line that ends
  // it. A failed read also ends the loop, and the caller then gets whatever came before it.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await c->Read(b);
    if (!r) break;
    head.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  (void)co_await net::WriteAll(*c, net::testing::Bytes(reply));
  (void)c->Close();
  co_return head;
}

TEST(Http, RequestHeadAndAuthorization) {
  auto o = Opt(8080);
  // The IPv6 server is given without brackets; Addr has to add them, or the colon before the port
  // could not be told from those of the address.
  o.Server = "::1";
  // The first two keys differ only in case. std::map compares them byte by byte and keeps both,
  // and each must be sent under its own spelling.
  o.Headers = {{"Host", "override.example"}, {"host", "second"}, {"X-Extra", "1"}};
  o.UserName = "user";
  auto h = NewHttp(o).value();
  EXPECT_EQ(h->Addr(), "[::1]:8080");
  EXPECT_FALSE(h->SupportUDP());
  auto req = h->ConnectRequest("h:443");
  EXPECT_TRUE(req.starts_with("CONNECT h:443 HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nHost: override.example\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nhost: second\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos);
  // A user without a password sends no authorization.
  EXPECT_EQ(req.find("Proxy-Authorization"), std::string::npos);
  EXPECT_TRUE(req.ends_with("\r\n\r\n"));

  // With both parts set, the value is the Base64 form of user:pass, and it must win over a
  // Proxy-Authorization header from the options.
  o.Password = "pass";
  o.Headers = {{"Proxy-Authorization", "Basic replaced"}};
  auto auth = NewHttp(o).value()->ConnectRequest("h:443");
  EXPECT_NE(auth.find("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << auth;
  EXPECT_EQ(auth.find("replaced"), std::string::npos);

  // A line break or NUL in a value, or a line break or colon in a name, would change the structure
  // of the head, so construction itself must fail. The explicit length 3 keeps the byte after the
  // NUL in the string.
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"X-Evil", "a\r\nInjected: 1"}, {"X-Nul", std::string("a\0b", 3)}, {"Bad\nName", "v"}, {"A:B", "v"}}) {
    auto bad = Opt(1);
    bad.Headers = {{k, v}};
    EXPECT_FALSE(NewHttp(bad)) << k;
  }
}

TEST(Http, TunnelAndStatusAnswers) {
  boost::asio::io_context io;
  struct Case {
    std::string reply;
    std::string err;  // empty: success
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\nX: y\r\n\r\nearly-bytes", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", "can not connect remote err code: 302"},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n", "503 Service Unavailable"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system pick a free port, which the outbound then takes from the listener's
    // own address.
    auto l = net::TcpListener::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    auto h = NewHttp(Opt(l->Addr()->AddrPort()->Port())).value();
    // The && operator waits for both coroutines, so the head and the dial result are both complete
    // when compared.
    auto [head, conn] = RunCo(io, [&]() -> net::awaitable<std::pair<std::string, Result<constant::ConnPtr>>> {
      auto [hd, cn] = co_await (FakeProxy(l, c.reply) &&
                                h->DialContext(Context::Background(), Dest("", "2001:db8::1", 80)));
      co_return std::pair{hd, cn};
    }());
    // The host is empty, so the target comes from DstIP: 2001:db8::1 with port 80 becomes
    // [2001:db8::1]:80, in the request line and in Host alike.
    EXPECT_TRUE(head.starts_with("CONNECT [2001:db8::1]:80 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nHost: [2001:db8::1]:80\r\n"), std::string::npos);
    if (c.err.empty()) {
      ASSERT_TRUE(conn) << conn.error().Message();
      EXPECT_EQ((*conn)->Chains(), (constant::Chain{"http"}));
      // These 11 bytes are sent in the same write as the reply head, so the dial may already have
      // read them with it. The tunnel must still deliver them first.
      std::array<std::byte, 11> got{};
      ASSERT_TRUE(RunCo(io, net::ReadFull(**conn, got)));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), "early-bytes");
      (void)(*conn)->Close();
    } else {
      ASSERT_FALSE(conn) << c.reply;
      EXPECT_EQ(conn.error().Message(), c.err);
    }
    (void)l->Close();
  }

  // Nothing listening: the dial error names the server.
  auto gone = NewHttp(Opt(1)).value();
  auto r = RunCo(io, gone->DialContext(Context::Background(), Dest("h", nullptr, 443)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("127.0.0.1:1 connect error: ")) << r.error().Message();
  // Http declares no packet method of its own, so this answer is the inherited one.
  EXPECT_EQ(RunCo(io, gone->ListenPacketContext(Context::Background(), Dest("h", nullptr, 53))).error().Message(),
            "no support");
}

}  // namespace
}  // namespace bk::outbound
