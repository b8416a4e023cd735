/*
 * Puts the smux, yamux and h2mux sessions through the same behaviour tests, with a client and a
 * server session joined by a TCP pair in one io_context. Make builds both ends from a Kind, and
 * the parameterized tests run once per Kind. Two plain tests pin the byte layout of smux and yamux
 * headers, and the last one feeds raw broken frames to a server session. Background tasks report
 * through captured variables or a closed session, which the tests poll with short timers.
 */
#include "engine/transport/mux/h2mux.h"
#include "engine/transport/mux/smux.h"
#include "engine/transport/mux/yamux.h"

#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace bk::transport::mux {
namespace {

namespace asio = boost::asio;
using net::testing::RunCo;
using namespace asio::experimental::awaitable_operators;

// The seed shifts the values, so data that ends up on the wrong stream fails the comparison: seed
// 0 gives 0, 31, 62 and seed 1 gives 1, 32, 63.
std::vector<std::byte> Pattern(std::size_t n, int seed) {
  std::vector<std::byte> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte((i * 31 + seed) & 0xff);
  return b;
}

TEST(SmuxFraming, HeaderRoundTripAndLayout) {
  // smux numbers are little-endian: the length 0x1234 becomes 34 12. The bytes of the id all
  // differ, so a wrong order cannot pass.
  auto b = smux::EncodeHeader({2, smux::kPsh, 0x1234, 0xA1B2C3D4});
  const std::byte want[] = {std::byte{2}, std::byte{2}, std::byte{0x34}, std::byte{0x12},
                            std::byte{0xD4}, std::byte{0xC3}, std::byte{0xB2}, std::byte{0xA1}};
  EXPECT_TRUE(std::equal(b.begin(), b.end(), std::begin(want)));
  auto h = smux::DecodeHeader(b);
  EXPECT_EQ(h.version, 2);
  EXPECT_EQ(h.cmd, smux::kPsh);
  EXPECT_EQ(h.length, 0x1234);
  EXPECT_EQ(h.sid, 0xA1B2C3D4u);
  // Two 32-bit little-endian values, first argument first; 0x10000 is 00 00 01 00.
  auto u = smux::EncodeUpdate(1, 0x10000);
  const std::byte wu[] = {std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0},
                          std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}};
  EXPECT_TRUE(std::equal(u.begin(), u.end(), std::begin(wu)));
}

TEST(YamuxFraming, HeaderRoundTripAndLayout) {
  // yamux numbers are big-endian, with the stream id before the length. The flags add up to 5,
  // from 1 for kSyn and 4 for kFin.
  auto b = yamux::EncodeHeader({0, yamux::kWindowUpdate, yamux::kSyn | yamux::kFin, 3, 0x01020304});
  const std::byte want[] = {std::byte{0}, std::byte{1}, std::byte{0}, std::byte{5}, std::byte{0}, std::byte{0},
                            std::byte{0}, std::byte{3}, std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  EXPECT_TRUE(std::equal(b.begin(), b.end(), std::begin(want)));
  auto h = yamux::DecodeHeader(b);
  EXPECT_EQ(h.type, yamux::kWindowUpdate);
  EXPECT_EQ(h.flags, yamux::kSyn | yamux::kFin);
  EXPECT_EQ(h.sid, 3u);
  EXPECT_EQ(h.length, 0x01020304u);
}

// A nonzero smux_version decides alone; h2 is looked at only when it is 0.
struct Kind {
  const char* name;
  int smux_version;  // 0 = yamux or h2mux
  bool h2 = false;
};

SessionPtr Make(const Kind& k, asio::any_io_executor ex, net::ConnPtr c, bool client) {
  // A server learns the smux version from the first frame.
  if (k.smux_version) return smux::NewSession(ex, std::move(c), client, client ? k.smux_version : 0);
  if (k.h2) return h2mux::NewSession(ex, std::move(c), client);
  return yamux::NewSession(ex, std::move(c), client);
}

class SessionTest : public ::testing::TestWithParam<Kind> {};

// Echoes each accepted stream until its end, then closes it.
asio::awaitable<void> EchoServer(SessionPtr s) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await s->Accept();
    if (!c) co_return;
    auto conn = *c;
    // A task per stream lets Accept go on while other streams echo. The lambda holds its own
    // pointer to the stream, which therefore outlives the loop's variable.
    asio::co_spawn(
        ex,
        [conn]() -> asio::awaitable<void> {
          std::vector<std::byte> buf(7000);
          for (;;) {
            auto n = co_await conn->Read(buf);
            if (!n) break;
            if (!co_await net::WriteAll(*conn, std::span(buf).first(*n))) break;
          }
          (void)conn->CloseWrite();
          (void)conn->Close();
        },
        asio::detached);
  }
}

asio::awaitable<Result<std::vector<std::byte>>> ReadAll(net::Conn& c) {
  std::vector<std::byte> out, buf(4096);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      // Only a clean end counts as success. A reset stream returns its error, so it cannot pass
      // for a short but complete one.
      if (n.error().Is(ErrEOF())) co_return out;
      co_return Fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// Several streams at once, each carrying more than the flow-control windows,
// come back intact; a half-close reaches the peer as end-of-stream.
TEST_P(SessionTest, ConcurrentStreamsEchoBeyondWindows) {
  asio::io_context io;
  RunCo(io, [k = GetParam()]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await net::testing::TcpPair();
    auto client = Make(k, ex, a, true);
    auto server = Make(k, ex, b, false);
    asio::co_spawn(ex, EchoServer(server), asio::detached);
    constexpr int kStreams = 4;
    constexpr std::size_t kSize = 1 << 20;
    // Sized before the tasks start, because they write to got[i] through a reference.
    std::vector<std::vector<std::byte>> got(kStreams);
    int done = 0;
    for (int i = 0; i < kStreams; ++i) {
      auto c = co_await client->Open();
      EXPECT_TRUE(c.has_value());
      if (!c) co_return;
      auto conn = *c;
      asio::co_spawn(
          ex,
          [conn, i]() -> asio::awaitable<void> {
            auto data = Pattern(kSize, i);
            EXPECT_TRUE(co_await net::WriteAll(*conn, data));
            (void)conn->CloseWrite();
          },
          asio::detached);
      // Reading has to run beside the upload. If it waited for the whole 1 MiB to be sent, the
      // unread echo would fill the window, the server would stop reading, and both sides would
      // stall.
      asio::co_spawn(
          ex,
          [conn, &got, &done, i]() -> asio::awaitable<void> {
            auto r = co_await ReadAll(*conn);
            EXPECT_TRUE(r.has_value());
            if (r) got[i] = std::move(*r);
            // Counted after a failed read too, so the wait below ends and the test can report it.
            // That wait also keeps got and done alive for the tasks.
            ++done;
          },
          asio::detached);
    }
    asio::steady_timer t(ex);
    while (done < kStreams) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(got[i] == Pattern(kSize, i)) << "stream " << i;
    (void)client->Close();
    (void)server->Close();
  }());
}

// Closing the session fails a pending read and later opens.
TEST_P(SessionTest, CloseEndsStreams) {
  asio::io_context io;
  RunCo(io, [k = GetParam()]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await net::testing::TcpPair();
    auto client = Make(k, ex, a, true);
    auto server = Make(k, ex, b, false);
    auto c = co_await client->Open();
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(co_await net::WriteAll(**c, net::testing::Bytes("hi")));
    auto sc = co_await server->Accept();
    EXPECT_TRUE(sc.has_value());
    std::array<std::byte, 2> two;
    EXPECT_TRUE(co_await net::ReadFull(**sc, two));
    EXPECT_EQ(client->NumStreams(), 1u);
    // The coroutine is only created here; it starts when awaited together with closer. The server
    // has taken "hi" and sends nothing back, so the read has no data to return.
    auto reader = (*c)->Read(two);
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(5));
    auto closer = [&]() -> asio::awaitable<void> {
      co_await t.async_wait(asio::use_awaitable);
      (void)server->Close();
    };
    // Waits for both. The closer yields no value, so the result is that of the read alone.
    auto r = co_await (std::move(reader) && closer());
    EXPECT_FALSE(r.has_value());
    // The client learns of the server's close through its connection, which takes some turns of
    // the event loop. The count bounds the wait if that never happens.
    for (int i = 0; i < 100 && !client->IsClosed(); ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(client->IsClosed());
    EXPECT_FALSE((co_await client->Open()).has_value());
    (void)client->Close();
  }());
}

// A stream closed by its user leaves the table and the peer reads its end;
// a read deadline fails a read that has nothing to read.
TEST_P(SessionTest, StreamCloseAndDeadline) {
  asio::io_context io;
  RunCo(io, [k = GetParam()]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await net::testing::TcpPair();
    auto client = Make(k, ex, a, true);
    auto server = Make(k, ex, b, false);
    auto c = co_await client->Open();
    EXPECT_TRUE(co_await net::WriteAll(**c, net::testing::Bytes("x")));
    auto sc = co_await server->Accept();
    std::array<std::byte, 8> buf;
    (void)(*sc)->SetReadDeadline(DefaultClock().Now() + std::chrono::milliseconds(1));
    auto first = co_await (*sc)->Read(buf);
    EXPECT_EQ(first.value_or(0), 1u);
    // The single byte is already taken, so only the deadline can end this read. It must be a
    // timeout and not an end, as the stream is used again once the deadline is cleared.
    auto timed = co_await (*sc)->Read(buf);
    EXPECT_FALSE(timed.has_value());
    if (!timed) {
      EXPECT_TRUE(timed.error().IsTimeout()) << timed.error().Message();
    }
    (void)(*sc)->SetReadDeadline({});
    (void)(*c)->Close();
    // Checked with no wait in between: Close must take the stream out of the table before it
    // returns.
    EXPECT_EQ(client->NumStreams(), 0u);
    auto end = co_await (*sc)->Read(buf);
    EXPECT_FALSE(end.has_value());
    if (!end) {
      EXPECT_TRUE(end.error().Is(ErrEOF())) << end.error().Message();
    }
    (void)client->Close();
    (void)server->Close();
  }());
}

// The Kind names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Protocols, SessionTest,
                         ::testing::Values(Kind{"smux1", 1}, Kind{"smux2", 2}, Kind{"yamux", 0}, Kind{"h2mux", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bk::transport::mux

namespace bk::transport::mux {
namespace {

// Frames a session must refuse: the session ends instead of reading on.
TEST(SessionInput, MalformedFramesEndTheSession) {
  struct Case {
    const char* what;
    int smux_version;  // 0: yamux
    std::vector<std::byte> bytes;
  };
  // Builds a header alone, for stream 1. The length is merely announced and no payload follows.
  auto smux_hdr = [](std::uint8_t ver, std::uint8_t cmd, std::uint16_t len) {
    auto h = smux::EncodeHeader({ver, cmd, len, 1});
    return std::vector<std::byte>(h.begin(), h.end());
  };
  auto yamux_hdr = [](std::uint8_t ver, std::uint8_t type, std::uint16_t flags, std::uint32_t len) {
    auto h = yamux::EncodeHeader({ver, type, flags, 1, len});
    return std::vector<std::byte>(h.begin(), h.end());
  };
  // As only headers are sent, a session must refuse on the header itself. One that first waited
  // for the 4 bytes of the short update, or for the data of kInitialWindow + 1 bytes, would stay
  // open and fail the test.
  const Case cases[] = {
      {"smux wrong version", 1, smux_hdr(2, smux::kNop, 0)},
      {"smux unknown command", 1, smux_hdr(1, 9, 0)},
      {"smux v1 window update", 1, smux_hdr(1, smux::kUpd, 8)},
      {"smux v2 short update", 2, smux_hdr(2, smux::kUpd, 4)},
      {"yamux wrong version", 0, yamux_hdr(1, yamux::kData, 0, 0)},
      {"yamux unknown type", 0, yamux_hdr(0, 7, 0, 0)},
      {"yamux data beyond the window", 0, yamux_hdr(0, yamux::kData, yamux::kSyn, yamux::kInitialWindow + 1)},
  };
  for (const auto& c : cases) {
    // A fresh context per case, so tasks left from one case cannot run in the next.
    asio::io_context io;
    RunCo(io, [&c]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [raw, b] = co_await net::testing::TcpPair();
      // Unlike Make, this gives the smux server its version. With 0 it would learn the version
      // from the first frame, and the wrong-version case would have nothing to contradict.
      SessionPtr s = c.smux_version ? smux::NewSession(ex, b, false, c.smux_version) : yamux::NewSession(ex, b, false);
      // The first bytes fix a v2 server's version; a v1 server was told.
      EXPECT_TRUE(co_await net::WriteAll(*raw, c.bytes));
      asio::steady_timer t(ex);
      // Up to 1000 waits of at least a millisecond, cut short as soon as the session closes.
      for (int i = 0; i < 1000 && !s->IsClosed(); ++i) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(s->IsClosed()) << c.what;
      // Accept must fail at once and hand out no stream, even in the case whose header carries
      // kSyn.
      EXPECT_FALSE((co_await s->Accept()).has_value()) << c.what;
      (void)raw->Close();
      (void)s->Close();
    }());
  }
}

}  // namespace
}  // namespace bk::transport::mux
