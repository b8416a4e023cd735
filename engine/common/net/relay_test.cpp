/*
 * Runs the relay and the stop guard over real loopback TCP pairs and checks the bytes, closes and
 * errors that come out. The relay tests connect client to in and out to server, relay between in
 * and out, and play the far ends as coroutines on the same io_context. These are joined with &&
 * because relay and far ends wait for each other's progress, so running them one after another
 * could hang. The guard test calls Finish directly and sends no traffic.
 */
#include "engine/common/net/relay.h"

#include "engine/common/net/buffered_conn.h"
#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace bk::net {
namespace {

using testing::Bytes;
using testing::RunCo;
using testing::TcpPair;

std::vector<std::byte> RandomBytes(std::size_t n) {
  // The fixed seed gives the same payload on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = std::byte(rng());
  return v;
}

// Another error than end of stream fails the test but still returns what arrived, so the caller's
// comparison shows how far the data got.
awaitable<std::vector<std::byte>> ReadAll(Conn& c) {
  std::vector<std::byte> out;
  std::byte buf[8192];
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Message();
      co_return out;
    }
    out.insert(out.end(), buf, buf + *r);
  }
}

// left sends a large payload and half-closes; right still answers after
// that, so the relay must carry the FIN and keep the other direction open.
void RelayHalfClose(bool opaque) {
  asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [client, in] = co_await TcpPair();
    auto [out, server] = co_await TcpPair();
    ConnPtr left = in;
    // Wrapping one side is enough for both directions: it is the source of one and the destination
    // of the other, and splicing needs a TcpConn at both ends.
    if (opaque) left = std::make_shared<testing::OpaqueConn>(in);
    // This is 3145728 bytes, more than one splice call of 1 << 20 can move and at least 96 buffers
    // of 32768, so both copy loops must go round repeatedly.
    auto payload = RandomBytes(3 << 20);
    bool relay_done = false;
    auto relay = [&]() -> awaitable<void> {
      co_await Relay(left, out);
      relay_done = true;
    };
    auto peer = [&]() -> awaitable<void> {
      auto got = co_await ReadAll(*server);
      EXPECT_EQ(got.size(), payload.size());
      EXPECT_TRUE(got == payload);
      // The client has ended its direction, but the server has not, so a finished relay here would
      // mean the answer had nowhere to go.
      EXPECT_FALSE(relay_done);
      EXPECT_TRUE(co_await WriteAll(*server, Bytes("answer after FIN")));
      (void)server->CloseWrite();
    };
    auto user = [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await WriteAll(*client, payload));
      (void)client->CloseWrite();
      // Reading after the half-close shows that the FIN shut only the sending side of the client.
      auto back = co_await ReadAll(*client);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), "answer after FIN");
    };
    co_await (relay() && peer() && user());
    EXPECT_TRUE(relay_done);
    // Relay closes both of its connections before it returns, even after a clean end.
    EXPECT_FALSE(in->IsOpen());
    EXPECT_FALSE(out->IsOpen());
  }());
}

TEST(Relay, SplicePathCarriesDataAndHalfClose) { RelayHalfClose(false); }
TEST(Relay, CopyPathCarriesDataAndHalfClose) { RelayHalfClose(true); }

// Bytes a wrapper read ahead go first; then the copy bypasses it.
TEST(Relay, WritesReadAheadBytesFirst) {
  asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [client, in] = co_await TcpPair();
    auto [out, server] = co_await TcpPair();
    auto buffered = BufferedConn::New(in);
    EXPECT_TRUE(co_await WriteAll(*client, Bytes("hello ")));
    // Peek pulls the first bytes into the wrapper before the relay starts. Without read-ahead,
    // checked below, the test would pass without reaching the cached-bytes step of Copy.
    auto peek = co_await buffered->Peek(5);
    EXPECT_TRUE(peek);
    EXPECT_GT(buffered->Buffered(), 0u);
    auto user = [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await WriteAll(*client, Bytes("world")));
      (void)client->CloseWrite();
      // The server only half-closes, so the client must see an end of stream with no data.
      auto back = co_await ReadAll(*client);
      EXPECT_TRUE(back.empty());
    };
    auto peer = [&]() -> awaitable<void> {
      auto got = co_await ReadAll(*server);
      // "hello " was read ahead and "world" may come straight from the socket, so lost or
      // reordered read-ahead would change this string.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), "hello world");
      (void)server->CloseWrite();
    };
    co_await (Relay(buffered, out) && user() && peer());
  }());
}

TEST(Relay, PeerResetEndsBothDirections) {
  asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [client, in] = co_await TcpPair();
    auto [out, server] = co_await TcpPair();
    auto closer = [&]() -> awaitable<void> {
      // An abortive close on the far side ends the relay without any FIN
      // from the client.
      server->socket().set_option(asio::socket_base::linger(true, 0));
      (void)server->Close();
      co_return;
    };
    // The client never closes. The failed read from out closes in, which ends the direction still
    // waiting on the client.
    co_await (Relay(in, out) && closer());
    std::byte b[4];
    auto r = co_await client->Read(b);
    EXPECT_FALSE(r.has_value());
  }());
}

TEST(Relay, ContextCancelClosesAndReports) {
  asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [client, in] = co_await TcpPair();
    auto [out, server] = co_await TcpPair();
    std::stop_source never;
    std::stop_source src;
    Status result;
    auto relay = [&]() -> awaitable<void> { result = co_await RelayContext(src.get_token(), in, out); };
    auto cancel = [&]() -> awaitable<void> {
      // One byte carried from client to server proves the relay is running before the stop, so the
      // test covers a live relay and not one stopped at its start.
      EXPECT_TRUE(co_await WriteAll(*client, Bytes("x")));
      std::byte b[1];
      EXPECT_TRUE(co_await server->Read(b));
      src.request_stop();
    };
    co_await (relay() && cancel());
    EXPECT_FALSE(result.has_value());
    if (!result) {
      EXPECT_TRUE(result.error().Is(ErrContextCanceled()));
    }
    EXPECT_FALSE(in->IsOpen());
  }());
}

TEST(Relay, ContextNeverCancelledBehavesLikeRelay) {
  asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [client, in] = co_await TcpPair();
    auto [out, server] = co_await TcpPair();
    auto ends = [&]() -> awaitable<void> {
      (void)client->CloseWrite();
      (void)server->CloseWrite();
      co_return;
    };
    // Starts as a failure, so the check below passes only if the relay assigned a success.
    Status st = Fail("not run");
    // A default stop_token has no stop state, so RelayContext takes its plain path without a
    // callback.
    auto relay = [&]() -> awaitable<void> { st = co_await RelayContext(std::stop_token(), in, out); };
    co_await (relay() && ends());
    EXPECT_TRUE(st.has_value());
  }());
}

TEST(ConnContext, FinisherReplacesErrorOnlyAfterClose) {
  asio::io_context io;
  RunCo(io, [&]() -> awaitable<void> {
    auto [a, b] = co_await TcpPair();
    std::stop_source src;
    {
      auto g = SetupContextForConn(src.get_token(), a);
      Error e("handshake failed");
      // Finishing before the stop detaches this guard, so the later request_stop on the same
      // source reaches only the second one.
      EXPECT_FALSE(g->Finish(&e));
      EXPECT_EQ(e.Message(), "handshake failed");
    }
    auto g = SetupContextForConn(src.get_token(), a);
    // The Closer runs inside request_stop on this thread, so the flag is set before Finish looks
    // at it.
    src.request_stop();
    Error e("read failed");
    EXPECT_TRUE(g->Finish(&e));
    EXPECT_TRUE(e.Is(ErrContextCanceled()));
    // A context that names its own error (a deadline, say) reports it.
    std::stop_source src2;
    const Error deadline = Error::Timeout("context deadline exceeded");
    auto g2 = SetupContextForConn(src2.get_token(), b, [&]() -> std::optional<Error> { return deadline; });
    src2.request_stop();
    Error e2("write failed");
    EXPECT_TRUE(g2->Finish(&e2));
    EXPECT_TRUE(e2 == deadline);
    co_return;
  }());
}

}  // namespace
}  // namespace bk::net
