/*
 * Drives the controller over real loopback and unix sockets and checks what a client sees: status,
 * headers, body and the moment a connection closes. Start brings a server up through
 * ReCreateServerAndWait and returns the bound address, which Send then talks to. Servers, limits
 * and the UI path are shared by the whole process, so TearDown closes the servers and restores the
 * limits, while the UI test clears its own path. Limits must be set before a client connects,
 * because a session copies them when it begins.
 */
#include "engine/hub/route/server.h"

#include "engine/common/clock/clock.h"
#include "engine/hub/route/render.h"
#include "engine/hub/route/test_client.h"
#include "engine/hub/route/websocket.h"
#include "engine/log/log.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace bk::hub::route {
namespace {

using namespace testing;

class ServerTest : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT, so a test that stops half way leaves no listener or shortened
  // limit behind for the next one.
  void TearDown() override {
    RunAwait(CloseServers());
    SetLimits(Limits{});
  }
  // An empty Addr becomes port 0, which lets the system pick a free port; the real one is then
  // read back with ServerAddress. A test that wants no plain listener has to call
  // ReCreateServerAndWait itself.
  std::string Start(Config cfg) {
    if (cfg.Addr.empty()) cfg.Addr = "127.0.0.1:0";
    RunAwait(ReCreateServerAndWait(cfg));
    return ServerAddress("plain");
  }
};

TEST_F(ServerTest, HelloVersionAndUnknownRoutes) {
  auto addr = Start({});
  ASSERT_FALSE(addr.empty());
  auto r = Send(addr, "GET", "/");
  EXPECT_EQ(r.status, 200);
  // Bodies are compared byte for byte, so the newline after the JSON counts.
  EXPECT_EQ(r.body, "{\"hello\":\"kovrin\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  r = Send(addr, "GET", "/version");
  EXPECT_EQ(r.body, "{\"ivex\":true,\"version\":\"1.19.34\"}\n");
  EXPECT_EQ(Send(addr, "GET", "/nothing/here").status, 404);
  // The path exists for GET, so a wrong method gives 405 and not 404.
  EXPECT_EQ(Send(addr, "POST", "/version").status, 405);
  // Debug routes only in debug mode.
  EXPECT_EQ(Send(addr, "PUT", "/debug/gc").status, 404);
}

TEST_F(ServerTest, BearerAndTokenTable) {
  Config cfg;
  cfg.Secret = "s3cret";
  auto addr = Start(cfg);
  // The header has to match exactly: the scheme's case, one space and the whole secret. "s3cret1"
  // guards against a comparison that stops at the secret's end.
  struct Case {
    std::string name, target, headers;
    int status;
  } cases[] = {
      {"no header", "/", "", 401},
      {"bearer", "/", "Authorization: Bearer s3cret\r\n", 200},
      {"lower-case scheme", "/", "Authorization: bearer s3cret\r\n", 401},
      {"no space", "/", "Authorization: Bearers3cret\r\n", 401},
      {"extra space", "/", "Authorization: Bearer  s3cret\r\n", 401},
      {"wrong secret", "/", "Authorization: Bearer s3creT\r\n", 401},
      {"longer secret", "/", "Authorization: Bearer s3cret1\r\n", 401},
      {"token without websocket is ignored", "/?token=s3cret", "", 401},
      // A WebSocket request with a token is judged by the token alone.
      {"ws wrong token, right header", "/?token=bad",
       "Upgrade: websocket\r\nAuthorization: Bearer s3cret\r\n", 401},
      {"ws empty token falls back to header", "/?token=",
       "Upgrade: websocket\r\nAuthorization: Bearer s3cret\r\n", 200},
      {"ws right token", "/?token=s3cret", "Upgrade: websocket\r\n", 200},
  };
  for (const auto& c : cases) {
    auto r = Send(addr, "GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 401) {
      // Every refusal has the same body, so the answer does not tell a missing secret from a wrong
      // one.
      EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n") << c.name;
    }
  }
}

TEST_F(ServerTest, PreflightSkipsAuthenticationAndAnswersPrivateNetwork) {
  Config cfg;
  cfg.Secret = "s3cret";
  cfg.Cors.AllowOrigins = {"https://*.example.org"};
  cfg.Cors.AllowPrivateNetwork = true;
  auto addr = Start(cfg);
  // Browsers send a preflight without the Authorization header, so it has to be answered before
  // the secret is checked.
  auto r = Send(addr, "OPTIONS", "/configs",
                "Origin: https://board.example.org\r\nAccess-Control-Request-Method: PUT\r\n"
                "Access-Control-Request-Headers: authorization, content-type\r\n"
                "Access-Control-Request-Private-Network: true\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://board.example.org");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(r.Header("Access-Control-Allow-Private-Network"), "true");
  // Nothing in cfg sets this; 300 seconds is what comes without a setting.
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "300");
  // An origin outside the list gets no CORS headers.
  r = Send(addr, "OPTIONS", "/configs",
           "Origin: https://evil.test\r\nAccess-Control-Request-Method: PUT\r\n");
  // The status stays 200: it is the browser that blocks the request when it finds no allow header.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
  // Actual requests carry the allow header and still need the secret.
  r = Send(addr, "GET", "/", "Origin: https://board.example.org\r\n");
  EXPECT_EQ(r.status, 401);
  // The 401 needs the allow header too, or the browser hides the answer from the page's script.
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://board.example.org");
}

TEST_F(ServerTest, WithoutSecretForeignOriginsCannotChangeState) {
  Config cfg;
  cfg.IsDebug = true;
  cfg.Cors.AllowOrigins = {"http://listed.test"};
  auto addr = Start(cfg);
  // Without an Origin header, as from a command-line client, the change goes through.
  EXPECT_EQ(Send(addr, "PUT", "/debug/gc").status, 200);
  auto r = Send(addr, "PUT", "/debug/gc", "Origin: http://evil.test\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"message\":\"cross-origin request refused\"}\n");
  // The server's own address, port included, counts as same-origin although the list does not name
  // it.
  EXPECT_EQ(Send(addr, "PUT", "/debug/gc", "Origin: http://" + addr + "\r\n").status, 200);
  EXPECT_EQ(Send(addr, "PUT", "/debug/gc", "Origin: http://listed.test\r\n").status, 200);
  // Reads stay open to every origin.
  EXPECT_EQ(Send(addr, "GET", "/", "Origin: http://evil.test\r\n").status, 200);
}

TEST_F(ServerTest, WithoutSecretOnlyLoopbackIsServed) {
  auto port = ::bk::support::FreePort();
  ASSERT_TRUE(port);
  Config cfg;
  cfg.Addr = fmt::format("0.0.0.0:{}", *port);
  auto addr = Start(cfg);
  EXPECT_EQ(addr, fmt::format("127.0.0.1:{}", *port));
  cfg.Secret = "x";
  cfg.Addr = "127.0.0.1:0";
  EXPECT_EQ(Start(cfg).substr(0, 10), "127.0.0.1:");
}

TEST_F(ServerTest, ReCreateOnTheSameAddressClosesTheOldServerFirst) {
  auto addr = Start({});
  Config cfg;
  cfg.Addr = addr;
  // Addr now names the port in use, so each round can bind it only after the old listener has
  // gone.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Start(cfg), addr);
  EXPECT_EQ(Send(addr, "GET", "/").status, 200);
  cfg.Addr = "";
  // Called directly because Start would turn the empty address into port 0; here empty has to mean
  // that no plain server runs.
  RunAwait(ReCreateServerAndWait(cfg));
  EXPECT_EQ(ServerAddress("plain"), "");
  EXPECT_EQ(Send(addr, "GET", "/").status, 0);
}

TEST_F(ServerTest, UnixSocketIsPrivateToTheUser) {
  auto dir = ::bk::support::TempDir::Create("ctrl-unix");
  ASSERT_TRUE(dir);
  Config cfg;
  cfg.UnixAddr = (*dir)->Sub("sub/dir/api.sock");
  // Start would open a TCP listener as well; this way only the unix socket is asked for.
  RunAwait(ReCreateServerAndWait(cfg));
  ASSERT_EQ(ServerAddress("unix"), cfg.UnixAddr);
  struct stat st{};
  ASSERT_EQ(::stat(cfg.UnixAddr.c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0600 leaves reading and writing to the owner, and on
  // Linux connecting to a unix socket needs write permission.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());

  asio::io_context io;
  asio::local::stream_protocol::socket s(io);
  s.connect(asio::local::stream_protocol::endpoint(cfg.UnixAddr));
  SetTimeout(s, 10);
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  beast::flat_buffer buf;
  auto r = ReadReply(s, buf);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"hello\":\"kovrin\"}\n");
}

TEST_F(ServerTest, OversizedBodyIsRefused) {
  Limits l;
  l.MaxBody = 1024;
  // Has to come before the requests, as each session reads the limits once at its start.
  SetLimits(l);
  Config cfg;
  cfg.IsDebug = true;
  auto addr = Start(cfg);
  auto r = Send(addr, "PUT", "/debug/gc", "", std::string(4096, 'x'));
  EXPECT_EQ(r.status, 413);
  // The limit is inclusive: 1024 bytes pass, while the 4096 above do not.
  EXPECT_EQ(Send(addr, "PUT", "/debug/gc", "", std::string(1024, 'x')).status, 200);
}

TEST_F(ServerTest, SlowHeadersAndIdleConnectionsAreClosed) {
  // Installed before the server starts, so that deadlines and watchers go by the fake time from
  // the beginning.
  ScopedFakeClock clock;
  auto addr = Start({});
  asio::io_context io;
  // A client that never finishes its header.
  asio::ip::tcp::socket slow(io);
  slow.connect(Endpoint(addr));
  SetTimeout(slow, 10);
  // The blank line that ends a header is missing, so the server's read stays pending.
  asio::write(slow, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
  // A kept-alive client that goes quiet after one request.
  asio::ip::tcp::socket idle(io);
  idle.connect(Endpoint(addr));
  SetTimeout(idle, 10);
  asio::write(idle, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer buf;
  EXPECT_EQ(ReadReply(idle, buf).status, 200);

  // One sleeper for each connection's watcher. Moving the clock before both are asleep could leave
  // one waiting from the later time.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() >= 2; }));
  // Eleven seconds pass the 10-second header limit of slow but not the 120-second idle limit of
  // idle.
  clock->Advance(std::chrono::seconds(11));
  char c;
  beast::error_code ec;
  // A closed peer also makes a socket readable; the read that follows tells an end of stream from
  // data.
  ASSERT_TRUE(Readable(slow)) << "slow client not closed";
  slow.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // The kept-alive one is still served after the header time-out.
  asio::write(idle, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(Readable(idle));
  EXPECT_EQ(ReadReply(idle, buf).status, 200);
  // Past the idle time-out; the watcher may be between two sleeps, so
  // move the clock again until it has seen the time.
  bool closed = false;
  for (int i = 0; i < 5 && !closed; ++i) {
    // One sleeper is enough now, since the slow connection's watcher returned when it closed its
    // socket.
    ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() >= 1; }));
    clock->Advance(std::chrono::seconds(200));
    closed = Readable(idle, 500);
  }
  ASSERT_TRUE(closed) << "idle client not closed";
  idle.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ServerTest, StaticUIFilesStayInsideTheirFolder) {
  auto addr = Start({});
  EXPECT_EQ(Send(addr, "GET", "/ui").status, 404);
  EXPECT_EQ(Send(addr, "GET", "/ui/index.html").status, 404);
  RunAwait(CloseServers());

  auto dir = ::bk::support::TempDir::Create("ctrl-ui");
  ASSERT_TRUE(dir);
  ASSERT_TRUE((*dir)->Write("ui/index.html", "<html>home</html>"));
  ASSERT_TRUE((*dir)->Write("ui/assets/app.js", "let x = 1;"));
  // Lies beside the ui folder, where one step up from "/ui/" would reach it.
  ASSERT_TRUE((*dir)->Write("secret.txt", "not for the browser"));
  SetUIPath((*dir)->Sub("ui"));
  addr = Start({});
  auto r = Send(addr, "GET", "/ui");
  // The final slash matters: relative links in the page resolve below "/ui/", but from "/ui" they
  // would resolve against the root.
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.Header("Location"), "/ui/");
  r = Send(addr, "GET", "/ui/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>home</html>");
  r = Send(addr, "GET", "/ui/assets/app.js");
  EXPECT_EQ(r.body, "let x = 1;");
  EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8");
  // Plain dots, encoded dots and encoded slashes: a check made before percent-decoding would catch
  // only the first. The status is left open; what counts is that the file's text does not come
  // back.
  for (auto climb : {"/ui/../secret.txt", "/ui/%2e%2e/secret.txt", "/ui/assets/..%2f..%2fsecret.txt"}) {
    r = Send(addr, "GET", climb);
    EXPECT_NE(r.body, "not for the browser") << climb;
  }
  EXPECT_EQ(Send(addr, "GET", "/ui/missing.css").status, 404);
  SetUIPath("");
}

TEST(WebSocketFrames, HeaderBytes) {
  // 0x81 is the final-frame bit plus opcode 1. Lengths up to 125 sit in the second byte; 0x7e
  // announces two length bytes and 0x7f eight, high byte first. So 200 becomes 00 c8 and 70000
  // becomes 01 11 70 after five zero bytes. The explicit string sizes keep those zeros from ending
  // the literal.
  EXPECT_EQ(WsFrameHeader(1, 5), std::string("\x81\x05", 2));
  EXPECT_EQ(WsFrameHeader(1, 125), std::string("\x81\x7d", 2));
  EXPECT_EQ(WsFrameHeader(1, 200), std::string("\x81\x7e\x00\xc8", 4));
  EXPECT_EQ(WsFrameHeader(1, 65535), std::string("\x81\x7e\xff\xff", 4));
  EXPECT_EQ(WsFrameHeader(1, 70000), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  EXPECT_EQ(WsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(ServerTest, WebSocketHandshakeRefusals) {
  auto addr = Start({});
  // Leaves out the version so that the rows can vary it. The key is 16 bytes in base64, which
  // "abc" is not.
  const std::string base =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Each row spoils one part of the handshake. A wrong version is told apart from a missing one:
  // 426 against 400.
  struct Case {
    std::string name, headers;
    int status;
    std::string message;
  } cases[] = {
      {"version 8", base + "Sec-WebSocket-Version: 8\r\n", 426, "handshake error: bad Sec-WebSocket-Version header"},
      {"no version", base, 400, "handshake error: bad Sec-WebSocket-Version header"},
      {"short key",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\nSec-WebSocket-Version: 13\r\n", 400,
       "handshake error: bad Sec-WebSocket-Key header"},
      {"no connection upgrade",
       "Upgrade: websocket\r\nConnection: close\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Version: 13\r\n",
       400, "handshake error: bad Connection header"},
  };
  for (const auto& c : cases) {
    auto r = Send(addr, "GET", "/traffic", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    // These refusals are plain text, without the JSON wrapping of the 401 and 403 answers.
    EXPECT_EQ(r.body, c.message) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    if (c.status == 426) {
      // Tells the client which version to try again with.
      EXPECT_EQ(r.Header("Sec-WebSocket-Version"), "13");
    }
  }
}

}  // namespace
}  // namespace bk::hub::route
