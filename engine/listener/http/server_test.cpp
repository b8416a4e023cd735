/*
 * Drives the HTTP proxy over loopback sockets. A fixture test calls Start, which opens a server on
 * a free port and records the port in port_; only then can a RawClient connect to it and send
 * hand-written request bytes. The checks cover the bytes that come back and, in most tests, what
 * the upstream or the fake tunnel recorded. The last test needs no server and calls the header
 * helpers directly.
 */
#include "engine/listener/http/server.h"

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/inbound/listen_config.h"
#include "engine/listener/testing/fake_tunnel.h"
#include "engine/listener/testing/http_upstream.h"
#include "engine/listener/testing/raw_client.h"

#include <gtest/gtest.h>

namespace bk::listener::http {
namespace {

namespace asio = boost::asio;
using testing::FakeTunnel;
using testing::HttpUpstream;
using testing::RawClient;

// Base64 with padding, used to build Proxy-Authorization values. Three input bytes form a 24-bit
// number that is cut into four 6-bit table indexes. For "u:p" the bytes 75 3A 70 (hex) give the
// indexes 29, 19, 41, 48, so the result is "dTpw".
std::string B64(std::string_view s) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round to a huge value for inputs shorter
  // than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // become negative and spoil the table index.
    std::uint32_t v = std::uint8_t(s[i]) << 16 | std::uint8_t(s[i + 1]) << 8 | std::uint8_t(s[i + 2]);
    out += {k[v >> 18], k[v >> 12 & 63], k[v >> 6 & 63], k[v & 63]};
  }
  // The one or two bytes left over are still shifted to the top of the 24 bits, so the missing low
  // bits are zero and "=" fills the output up to four characters.
  if (s.size() - i == 1) {
    std::uint32_t v = std::uint8_t(s[i]) << 16;
    out += {k[v >> 18], k[v >> 12 & 63], '=', '='};
  } else if (s.size() - i == 2) {
    std::uint32_t v = std::uint8_t(s[i]) << 16 | std::uint8_t(s[i + 1]) << 8;
    out += {k[v >> 18], k[v >> 12 & 63], k[v >> 6 & 63], '='};
  }
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Starts a server; store null means the default store.
  void Start(auth::AuthStorePtr store = nullptr) {
    // A new tunnel for each Start, so that Tcp()[0] is the first connection of this test.
    tunnel_ = std::make_shared<FakeTunnel>();
    // The coroutine owns lc, which NewWithConfig takes by reference, so it stays valid until the
    // listener has been opened.
    auto work = [tunnel = tunnel_, store]() -> net::awaitable<Result<ListenerPtr>> {
      adapter::inbound::ListenConfig lc;
      config::AuthServer cfg;
      // Port 0 lets the system choose a free port. The real one is read back from the listener's
      // address below.
      cfg.Listen = "127.0.0.1:0";
      cfg.AuthStore = store ? store : auth::DefaultAuthStore();
      co_return co_await NewWithConfig(lc, cfg, tunnel, {});
    };
    // get() blocks the test thread until a runtime worker has finished opening the listener.
    auto l = asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(work), asio::use_future).get();
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
    port_ = net::AddrPort::Parse(listener_->Address())->Port();
  }
  void TearDown() override {
    // listener_ is still null when a test never called Start or when opening failed.
    if (listener_) (void)listener_->Close();
  }

  std::shared_ptr<FakeTunnel> tunnel_;
  ListenerPtr listener_;
  std::uint16_t port_ = 0;
};

// Builds an answer with a matching Content-Length. Text passed as extra lands inside the head, so
// it must consist of whole header lines that each end in CRLF.
std::string Ok(std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(), extra, body);
}

// Bytes that arrive together with the CONNECT head belong to the tunnel, so the server must pass
// them on even though it may already have read them along with the head.
TEST_F(HttpServerTest, ConnectTunnelsBytesAlreadySent) {
  Start();
  HttpUpstream up([](const std::string&) { return Ok("pong"); });
  RawClient c(port_);
  ASSERT_TRUE(c.Connected());
  // The upstream request travels right behind the CONNECT head.
  c.Send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", up.Port()));
  auto got = c.ReadUntil("pong");
  // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
  // that nothing stands between the CONNECT answer and the upstream's first bytes.
  EXPECT_EQ(got.rfind("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << got;
  // Waits for the tunnel to record the connection and stops the test if it does not, because
  // Tcp()[0] is read next.
  ASSERT_TRUE(tunnel_->WaitTcp(1));
  auto m = tunnel_->Tcp()[0];
  EXPECT_EQ(m->Type, constant::Type::HTTPS);
  EXPECT_EQ(m->DstPort, up.Port());
  // Start passes no additions, so this name comes from the server's own defaults.
  EXPECT_EQ(m->InName, "DEFAULT-HTTP");
  EXPECT_EQ(m->SrcIP.String(), "127.0.0.1");
}

// Missing credentials get 407 with a challenge, while wrong, colonless or undecodable ones get
// 403. The last case shows that the scheme name matches in lower case too.
TEST_F(HttpServerTest, AuthenticationTable) {
  auto store = auth::NewAuthStore(component::auth::NewAuthenticator({{"u", "p"}}));
  Start(store);
  HttpUpstream up([](const std::string&) { return Ok("hi"); });
  struct Case {
    std::string auth;  // Proxy-Authorization value, empty for none
    std::string status;
  };
  const Case cases[] = {
      {"", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"},
      {"Basic " + B64("u:wrong"), "HTTP/1.1 403 Forbidden\r\n"},
      {"Basic " + B64("nocolon"), "HTTP/1.1 403 Forbidden\r\n"},
      {"Basic !!!!", "HTTP/1.1 403 Forbidden\r\n"},
      {"basic " + B64("u:p"), "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& cs : cases) {
    // A new connection per case keeps an earlier successful login from affecting the next case.
    RawClient c(port_);
    std::string req = fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", up.Port(), up.Port());
    if (!cs.auth.empty()) req += "Proxy-Authorization: " + cs.auth + "\r\n";
    c.Send(req + "\r\n");
    auto got = c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(got.rfind(cs.status, 0), 0u) << cs.auth << "\n" << got;
    // Without Proxy-Connection: keep-alive every answer closes.
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  }
  // Refused requests never reach the upstream.
  EXPECT_EQ(up.Heads().size(), 1u);
  ASSERT_TRUE(tunnel_->WaitTcp(1));
  // The only connection recorded first is that of the accepted case, and it carries the user name
  // from the decoded credentials.
  EXPECT_EQ(tunnel_->Tcp()[0]->InUser, "u");
}

// Sends three requests over one connection: with good credentials, with none, and with wrong ones.
TEST_F(HttpServerTest, TrustedConnectionServesLaterRequestsButRefusesWrongCredentials) {
  auto store = auth::NewAuthStore(component::auth::NewAuthenticator({{"u", "p"}}));
  Start(store);
  HttpUpstream up([](const std::string&) { return Ok("hi"); });
  RawClient c(port_);
  // Takes plain "user:password" text. An empty argument leaves the header out altogether, which is
  // different from sending empty credentials.
  auto req = [&](std::string_view auth) {
    std::string r = fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n", up.Port());
    if (!auth.empty()) r += fmt::format("Proxy-Authorization: Basic {}\r\n", B64(auth));
    return r + "\r\n";
  };
  c.Send(req("u:p"));
  auto first = c.ReadUntil("hi");
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK", 0), 0u) << first;
  EXPECT_NE(first.find("Keep-Alive: timeout=4"), std::string::npos) << first;
  // No credentials this time. The request is still served because the first one already
  // authenticated this connection.
  c.Send(req(""));
  auto second = c.ReadUntil("hi");
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK", 0), 0u) << second;
  // Credentials that are present are checked again, even on a connection that has already
  // authenticated.
  c.Send(req("u:bad"));
  auto third = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(third.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << third;
  EXPECT_EQ(up.Heads().size(), 2u);
  // The second request's upstream dial carries no user; the keep-alive
  // pool was dropped when the user changed.
  ASSERT_TRUE(tunnel_->WaitTcp(2));
  EXPECT_EQ(tunnel_->Tcp()[0]->InUser, "u");
  EXPECT_EQ(tunnel_->Tcp()[1]->InUser, "");
}

TEST_F(HttpServerTest, ForwardingAnswers) {
  Start();
  // Chooses the answer by the path at the start of the request line.
  HttpUpstream up([](const std::string& head) {
    if (head.find("GET /redirect") == 0) return std::string("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n");
    if (head.find("GET /chunked") == 0) {
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    }
    return Ok("hello", "Connection: close\r\n");
  });
  struct Case {
    std::string request;
    std::string expect_prefix;
    std::string expect_part;
  };
  auto url = fmt::format("http://127.0.0.1:{}", up.Port());
  // In order: a target without a host is refused even though a Host field is given; a failed dial
  // gives 502; a redirect is handed to the client instead of being followed; a chunked body keeps
  // its chunks; and a request with both Content-Length and Transfer-Encoding is refused, since its
  // end would be ambiguous.
  const Case cases[] = {
      {"GET /path HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n", ""},
      {"GET " + url + "/redirect HTTP/1.1\r\n\r\n", "HTTP/1.1 302 Found\r\n", "Location: /x\r\n"},
      {"GET " + url + "/chunked HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"POST " + url + "/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request\r\n", ""},
  };
  for (const auto& cs : cases) {
    RawClient c(port_);
    c.Send(cs.request);
    auto got = c.Read(1 << 16);
    EXPECT_EQ(got.rfind(cs.expect_prefix, 0), 0u) << cs.request << "\n" << got;
    // An empty expect_part is found at position 0, so those cases check only the prefix.
    EXPECT_NE(got.find(cs.expect_part), std::string::npos) << got;
    EXPECT_TRUE(c.PeerClosed());
  }
  // The ambiguous POST never reached the upstream.
  for (const auto& h : up.Heads()) EXPECT_EQ(h.find("POST"), std::string::npos) << h;
}

// The upstream asks to close after each answer, but Content-Length already tells the client where
// the body ends, so the proxy can keep the client's connection open.
TEST_F(HttpServerTest, KeepAliveOverridesUpstreamCloseForKnownLength) {
  Start();
  HttpUpstream up([](const std::string&) { return Ok("hello", "Connection: close\r\n"); });
  RawClient c(port_);
  // Connection names X-Drop here, which makes that field valid for this hop only. It must
  // therefore not be forwarded.
  auto req = fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nConnection: x-drop\r\n"
                         "X-Drop: 1\r\nProxy-Authorization: Basic abc\r\n\r\n",
                         up.Port());
  // The second round on the same connection is the real proof that keep-alive works.
  for (int i = 0; i < 2; ++i) {
    c.Send(req);
    auto got = c.ReadUntil("hello");
    EXPECT_NE(got.find("Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n"),
              std::string::npos)
        << got;
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
  }
  EXPECT_FALSE(c.PeerClosed(100));
  auto heads = up.Heads();
  ASSERT_EQ(heads.size(), 2u);
  // Hop-by-hop fields, the fields Connection names and proxy fields stay
  // behind; the origin-form target and the Host field go upstream.
  EXPECT_EQ(heads[0].rfind(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", up.Port()), 0), 0u) << heads[0];
  // "Proxy-" covers both Proxy-Connection and Proxy-Authorization.
  for (std::string_view f : {"X-Drop", "Proxy-", "Connection:"}) EXPECT_EQ(heads[0].find(f), std::string::npos) << f;
}

// Uses its own origin because the connection has to carry raw bytes in both directions after the
// 101 answer.
TEST_F(HttpServerTest, UpgradeRelaysAfter101AndClosesOtherwise) {
  Start();
  // After its 101 the origin echoes whatever arrives, prefixed.
  auto ex = async::Runtime::Default().NextExecutor();
  auto l = net::TcpListener::Listen(ex, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
  // The listener is a parameter, not a capture, so the coroutine's frame holds its own reference
  // to it.
  auto serve = [](std::shared_ptr<net::TcpListener> l) -> net::awaitable<void> {
    for (;;) {
      auto c = co_await l->Accept();
      // Accept fails once the listener is closed at the end of the test, and that ends this loop.
      if (!c) co_return;
      std::string in;
      std::array<std::byte, 1024> buf;
      // The request head may arrive in several pieces, so reading goes on until the blank line is
      // seen.
      while (in.find("\r\n\r\n") == std::string::npos) {
        auto r = co_await (*c)->Read(buf);
        if (!r) co_return;
        in.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      // Finding this field here also shows that the proxy forwards Upgrade, although it normally
      // strips hop-by-hop fields.
      bool ws = in.find("Upgrade: websocket") != std::string::npos;
      std::string head = ws ? "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
                            : "HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\nno";
      (void)co_await net::WriteAll(**c, std::as_bytes(std::span(head.data(), head.size())));
      if (!ws) continue;
      for (;;) {
        auto r = co_await (*c)->Read(buf);
        // A failed read means the relay has ended. The origin then goes back to Accept, where the
        // second client is waiting to be served.
        if (!r) break;
        std::string out = "echo:" + std::string(reinterpret_cast<const char*>(buf.data()), *r);
        (void)co_await net::WriteAll(**c, std::as_bytes(std::span(out.data(), out.size())));
      }
    }
  };
  async::Spawn(ex, serve(l));
  auto port = l->Addr()->AddrPort()->Port();

  {
    // The origin serves one connection at a time: this one ends first.
    RawClient c(port_);
    c.Send(fmt::format("GET http://127.0.0.1:{}/ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\n"
                       "Upgrade: websocket\r\nProxy-Authorization: Basic eDp5\r\n\r\n",
                       port, port));
    auto head = c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos) << head;
    c.Send("frame");
    // "echo:" and "frame" have five characters each, hence 10. The reply shows that bytes pass
    // both ways through the relay.
    EXPECT_EQ(c.Read(10), "echo:frame");
  }

  // The origin answers this upgrade with 400. The proxy must pass that answer on as an ordinary
  // response and then close, without starting a relay.
  RawClient other(port_);
  other.Send(fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n", port));
  auto answer = other.Read(1 << 12);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_TRUE(other.PeerClosed());
  (void)l->Close();
}

// Two requests are sent back to back. The second GET starts right after the five bytes of "hello",
// so a wrong body length would break the parsing of the next request.
TEST_F(HttpServerTest, RequestBodyIsReframedFromParsedLength) {
  Start();
  HttpUpstream up([](const std::string&) { return Ok("ok"); });
  RawClient c(port_);
  c.Send(fmt::format("POST http://127.0.0.1:{}/p HTTP/1.1\r\ncontent-length: 5\r\nProxy-Connection: keep-alive\r\n"
                     "\r\nhelloGET http://127.0.0.1:{}/next HTTP/1.1\r\n\r\n",
                     up.Port(), up.Port()));
  auto got = c.ReadUntil("ok");
  got += c.ReadUntil("ok");
  // The search starts at 1 to skip the first status line at position 0 and find the second answer.
  auto second = got.find("HTTP/1.1 200 OK", 1);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  EXPECT_NE(second, std::string::npos) << got;
  auto heads = up.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].rfind("POST /p HTTP/1.1\r\n", 0), 0u) << heads[0];
  // The client wrote the field name in lower case. The upstream sees "Content-Length", which shows
  // that the field is written anew and not copied.
  EXPECT_NE(heads[0].find("Content-Length: 5\r\n\r\nhello"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[1].rfind("GET /next HTTP/1.1\r\n", 0), 0u) << heads[1];
}

TEST(HttpHeaders, HostPortAndUpgrade) {
  struct Case {
    std::string host;
    std::string want;
  };
  // Only a port of exactly 80 is removed; 8080 stays although it begins with the same digits. The
  // brackets of an IPv6 host are kept.
  const Case cases[] = {
      {"example.com:80", "example.com"},
      {"[::1]:80", "[::1]"},
      {"example.com:8080", "example.com:8080"},
      {"example.com", "example.com"},
  };
  for (const auto& cs : cases) {
    Request r;
    r.host = cs.host;
    RemoveExtraHTTPHostPort(r);
    EXPECT_EQ(r.host, cs.want);
    EXPECT_EQ(r.url_host, cs.want);
  }
  Request up;
  // "upgrade" has to be found as one entry of a comma-separated list, not as the whole value.
  up.header.Add("connection", "keep-alive, upgrade");
  EXPECT_TRUE(IsUpgradeRequest(up));
  Request plain;
  plain.header.Add("Connection", "keep-alive");
  EXPECT_FALSE(IsUpgradeRequest(plain));
}

}  // namespace
}  // namespace bk::listener::http
