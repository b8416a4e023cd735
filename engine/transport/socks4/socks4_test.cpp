/*
 * Plays scripted client bytes into the server handshake over an in-memory pipe and checks both the
 * parsed request and the raw reply. Handshake runs three coroutines, one writing the request, one
 * serving and one collecting the reply, and the test bodies only build requests and compare
 * outcomes.
 */
#include "engine/transport/socks4/socks4.h"

#include "engine/common/async/runtime.h"
#include "engine/common/net/deadline/pipe.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace bk::transport::socks4 {
namespace {

namespace asio = boost::asio;

struct Outcome {
  Result<Request> result;
  std::string reply;  // what the server wrote
};

// Runs the server handshake against a scripted client.
Outcome Handshake(std::string request, component::auth::AuthenticatorPtr auth = nullptr) {
  auto work = [request, auth]() -> net::awaitable<Outcome> {
    auto [a, b] = net::deadline::Pipe();
    auto server = net::BufferedConn::New(b);
    // The spawned lambdas capture nothing and take their arguments by value, so each coroutine
    // frame owns what it uses, even after the enclosing one has finished.
    auto write = [](std::shared_ptr<net::deadline::PipeConn> c, std::string s) -> net::awaitable<void> {
      (void)co_await net::WriteAll(*c, std::as_bytes(std::span(s.data(), s.size())));
      (void)c->CloseWrite();
    };
    auto ex = co_await asio::this_coro::executor;
    async::Spawn(ex, write(a, request));
    // Pipe writes wait for the reader, so the server runs beside the
    // reading of its reply.
    auto result = std::make_shared<std::optional<Result<Request>>>();
    // Stores the result before closing its end. The close is what ends the reply loop below, so
    // the optional is filled by the time that loop sees the end of the stream.
    auto serve = [](std::shared_ptr<net::BufferedConn> s, std::shared_ptr<net::deadline::PipeConn> end,
                    component::auth::AuthenticatorPtr au,
                    std::shared_ptr<std::optional<Result<Request>>> out) -> net::awaitable<void> {
      *out = co_await ServerHandshake(*s, au.get());
      (void)end->Close();
    };
    async::Spawn(ex, serve(server, b, auth, result));
    std::string reply;
    std::array<std::byte, 64> buf;
    for (;;) {
      auto n = co_await a->Read(buf);
      if (!n) break;
      reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    auto r = std::move(**result);
    co_return Outcome{std::move(r), reply};
  };
  // Blocks the test thread until the coroutine completes on the runtime's executor.
  return asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(work), asio::use_future).get();
}

// Port 80 is fixed. ip4 holds four raw bytes, not text, and a host is added with its own NUL only
// when given, as 4a wants.
std::string Req(std::uint8_t cmd, std::string_view ip4, std::string_view user, std::string_view host = {}) {
  std::string s{char(4), char(cmd), char(0), char(80)};
  s += ip4;
  s += user;
  s.push_back('\0');
  if (!host.empty()) {
    s += host;
    s.push_back('\0');
  }
  return s;
}

TEST(Socks4, ConnectAnd4aAndZeroAddress) {
  auto r = Handshake(Req(1, std::string{1, 2, 3, 4}, ""));
  ASSERT_TRUE(r.result) << r.result.error().Message();
  EXPECT_EQ(r.result->addr, "1.2.3.4:80");
  EXPECT_EQ(r.result->user, "");
  // The braces list single characters, which keeps the zero bytes that a string literal would cut
  // off at.
  EXPECT_EQ(r.reply, (std::string{0, 90, 0, 80, 1, 2, 3, 4}));

  auto a = Handshake(Req(1, std::string{0, 0, 0, 1}, "id", "example.com"));
  ASSERT_TRUE(a.result);
  EXPECT_EQ(a.result->addr, "example.com:80");
  EXPECT_EQ(a.result->user, "id");
  EXPECT_EQ(a.reply, (std::string{0, 90, 0, 80, 0, 0, 0, 1}));

  // All four bytes zero must not be taken for the 4a marker, so no host name is expected after the
  // user id.
  auto z = Handshake(Req(1, std::string(4, '\0'), ""));
  ASSERT_TRUE(z.result);
  EXPECT_EQ(z.result->addr, "0.0.0.0:80");
}

TEST(Socks4, RefusalsAndLimits) {
  auto users = component::auth::NewAuthenticator({{"alice", "secret"}});
  auto refused = Handshake(Req(1, std::string{1, 2, 3, 4}, "mallory"), users);
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(refused.result.error().Is(ErrIdentdMismatched()));
  EXPECT_EQ(refused.reply, (std::string{0, 93, 0, 80, 1, 2, 3, 4}));

  auto bind = Handshake(Req(2, std::string{1, 2, 3, 4}, ""));
  ASSERT_FALSE(bind.result);
  EXPECT_TRUE(bind.result.error().Is(ErrCommandNotSupported()));
  // An empty reply shows that the handshake stopped at the command byte, before it read the user
  // id.
  EXPECT_EQ(bind.reply, "");

  auto version = Handshake(std::string{5, 1, 0, 80, 1, 2, 3, 4, 0});
  ASSERT_FALSE(version.result);
  EXPECT_TRUE(version.result.error().Is(ErrVersionMismatched()));

  // The pair of 256 and 257 bytes brackets kMaxFieldLen from both sides.
  EXPECT_TRUE(Handshake(Req(1, std::string{1, 2, 3, 4}, std::string(256, 'u'))).result);
  auto long_user = Handshake(Req(1, std::string{1, 2, 3, 4}, std::string(257, 'u')));
  ASSERT_FALSE(long_user.result);
  EXPECT_TRUE(long_user.result.error().Is(ErrDataTooLong()));
  EXPECT_EQ(long_user.reply, "");
}

}  // namespace
}  // namespace bk::transport::socks4
