/*
 * Sends the wire forms of the multiplex layer into one end of a TCP pair and reads them back from
 * the other. The padding test compares a whole byte stream after it has passed through two padding
 * wrappers. The protocol test lays several messages end to end in one buffer, so a reader must
 * stop exactly where the next message begins. Oversized input is tried on the encoders alone, with
 * no connection.
 */
#include "engine/transport/mux/protocol.h"

#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

namespace bk::transport::mux {
namespace {

namespace asio = boost::asio;
using net::testing::RunCo;

// More records than the padded ones, read in small pieces: the bytes come
// out whole and in order, padding or not.
TEST(PaddingConn, RoundTripAcrossThePaddedRecords) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    auto w = NewPaddingConn(a);
    auto r = NewPaddingConn(b);
    std::vector<std::byte> sent;
    for (int i = 0; i < 24; ++i) {
      std::vector<std::byte> piece(static_cast<std::size_t>(i * 37 + 1));
      // A byte's value is its position in the whole stream modulo 256, so a lost or repeated byte
      // shows. For i = 2 the earlier pieces hold 1 + 38 = 39 bytes, and this one counts up from
      // 39.
      for (auto& x : piece) x = std::byte(sent.size() + (&x - piece.data()));
      EXPECT_TRUE(co_await net::WriteAll(*w, piece));
      sent.insert(sent.end(), piece.begin(), piece.end());
    }
    // A record larger than its 16-bit length field is split.
    std::vector<std::byte> big(70000, std::byte{7});
    sent.insert(sent.end(), big.begin(), big.end());
    // Runs as its own task because 70000 bytes may not fit in the socket buffers while nobody
    // reads. Its Close is what ends the read loop below.
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await net::WriteAll(*w, big));
      (void)a->Close();
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, writer(), asio::detached);
    std::vector<std::byte> got;
    std::array<std::byte, 5> small;
    for (;;) {
      auto n = co_await r->Read(small);
      if (!n) break;
      got.insert(got.end(), small.begin(), small.begin() + *n);
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    (void)b->Close();
  }());
}

// Requests and responses read back as written; bad input fails cleanly.
TEST(MuxProtocol, ReadBackAndRefuse) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    StreamRequest req;
    req.udp = true;
    req.packet_addr = true;
    req.destination = net::SocketAddr(net::IpAddr::Parse("2001:db8::1").value(), 443);
    auto bytes = EncodeStreamRequest(req).value();
    auto padded = EncodeRequest({1, Protocol::kYamux, true});
    // The request goes in front, so its random filler has to be skipped whole before the stream
    // request can be parsed.
    bytes.insert(bytes.begin(), padded.begin(), padded.end());
    auto err = EncodeStreamResponse("dial refused");
    bytes.insert(bytes.end(), err.begin(), err.end());
    // Address type 9 does not exist.
    bytes.push_back(std::byte{9});
    EXPECT_TRUE(co_await net::WriteAll(*a, bytes));

    auto r = co_await ReadRequest(*b);
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_EQ(r->protocol, Protocol::kYamux);
      EXPECT_TRUE(r->padding);
    }
    auto sr = co_await ReadStreamRequest(*b);
    EXPECT_TRUE(sr.has_value());
    if (sr) {
      EXPECT_TRUE(sr->udp);
      EXPECT_TRUE(sr->packet_addr);
      EXPECT_EQ(sr->destination.String(), "[2001:db8::1]:443");
    }
    auto resp = co_await ReadStreamResponse(*b);
    EXPECT_FALSE(resp.has_value());
    if (!resp) {
      EXPECT_EQ(resp.error().Message(), "dial refused");
    }
    auto bad = co_await ReadSocksAddr(*b);
    EXPECT_FALSE(bad.has_value());
    if (!bad) {
      EXPECT_EQ(bad.error().Message(), "unknown address type: 9");
    }
    (void)a->Close();
    (void)b->Close();
  }());
  // One more than the 255 that a one-byte length can hold.
  std::string long_name(256, 'a');
  StreamRequest req;
  req.destination = net::SocketAddr::FromHost(long_name, 80);
  EXPECT_FALSE(EncodeStreamRequest(req).has_value());
  EXPECT_FALSE(EncodePacket(std::vector<std::byte>(70000), nullptr).has_value());
}

}  // namespace
}  // namespace bk::transport::mux
