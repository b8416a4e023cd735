/*
 * Drives the stream handlers end to end through a raw client socket and a server on loopback. In
 * the timed tests a fake clock decides when a message is due, so the order is fixed: install the
 * clock, connect, wait for the sleepers, then advance. Bytes read beyond a head or frame are kept
 * in the fixture and used up by the next read.
 */
#include "engine/hub/route/streams.h"

#include "engine/common/clock/clock.h"
#include "engine/hub/route/server.h"
#include "engine/hub/route/test_server.h"
#include "engine/log/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bk::hub::route {
namespace {

using namespace testing;

class StreamsTest : public PlainServerTest {
 protected:
  // Connects once the test's clock is in place (the connection's deadline
  // watcher sleeps on it).
  void Connect(FakeClock* c) {
    // Must be read before connecting, or this connection's own sleepers would be part of the
    // baseline and Tick would wait for too many.
    if (c) base = c->Sleepers();
    sock.connect(Endpoint(addr));
    SetTimeout(sock, 10);
  }
  void TearDown() override {
    beast::error_code ec;
    // The client closes before the base class stops the server. The error_code form keeps a failed
    // close from throwing out of TearDown.
    sock.close(ec);
    PlainServerTest::TearDown();
  }
  // Opens a WebSocket stream and checks the 101 answer.
  void OpenWs(const std::string& target, FakeClock* c = nullptr) {
    Connect(c);
    asio::write(sock, asio::buffer(WsRequest(target)));
    auto head = ReadHead(sock, rest);
    // The status line with its CRLF is exactly 34 characters long.
    ASSERT_EQ(head.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n") << head;
    // WsRequest sends a fixed key, so the accept value derived from it is constant as well.
    EXPECT_NE(head.find("Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                        "Upgrade: websocket\r\n\r\n"),
              std::string::npos)
        << head;
  }
  // Advances the fake clock by one tick once the stream sleeps on it.
  // Sleepers of earlier tests' streams may linger on the shared fake
  // clock until their next write fails, so count from a baseline.
  void Tick(FakeClock& c, std::size_t sleepers = 1) {
    // With a baseline of 3 and two expected sleepers, the clock moves only once 5 are asleep;
    // advancing earlier would miss the stream's sleep.
    ASSERT_TRUE(WaitFor([&] { return c.Sleepers() >= base + sleepers; }));
    c.Advance(std::chrono::seconds(1));
    // Gives the woken sleepers up to 50 ms to leave, so the next Tick does not count them as
    // asleep again. The result is ignored because they may be back asleep between two polls.
    WaitFor([&] { return c.Sleepers() < base + sleepers; }, std::chrono::milliseconds(50));
  }

  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  std::string rest;
  std::size_t base = 0;
};

TEST_F(StreamsTest, TrafficOverWebSocketReportsRatesAndTotals) {
  ScopedFakeClock clock;
  src->stats.PushUploaded(300, false);
  src->stats.PushDownloaded(500, true);
  // Turns the 300 and 500 pushed above into the current rates. The later Tick has no new bytes, so
  // the rates fall to 0 while the totals stay.
  src->stats.Tick();
  OpenWs("/traffic", &*clock);
  // The stream's sleeper plus the connection's deadline watcher.
  Tick(*clock, 2);
  std::string header;
  auto msg = ReadFrame(sock, rest, &header);
  EXPECT_EQ(msg, "{\"up\":300,\"down\":500,\"upTotal\":300,\"downTotal\":500}\n");
  // 0x81 is a final text frame. The message is 52 bytes, below 126, so the second byte holds the
  // length itself with the mask bit clear.
  EXPECT_EQ(header, std::string("\x81") + static_cast<char>(msg.size()));
  src->stats.Tick();
  Tick(*clock, 2);
  EXPECT_EQ(ReadFrame(sock, rest), "{\"up\":0,\"down\":0,\"upTotal\":300,\"downTotal\":500}\n");
}

TEST_F(StreamsTest, MemoryFirstMessageIsZero) {
  ScopedFakeClock clock;
  OpenWs("/memory", &*clock);
  Tick(*clock, 2);
  EXPECT_EQ(ReadFrame(sock, rest), "{\"inuse\":0,\"oslimit\":0}\n");
  Tick(*clock, 2);
  auto j = nlohmann::json::parse(ReadFrame(sock, rest));
  EXPECT_GT(j["inuse"].get<std::uint64_t>(), 0u);
}

TEST_F(StreamsTest, TrafficOverPlainHttpIsChunked) {
  ScopedFakeClock clock;
  Connect(&*clock);
  asio::write(sock, asio::buffer(std::string("GET /traffic HTTP/1.1\r\nHost: x\r\n\r\n")));
  // The header goes out with the first message.
  Tick(*clock, 2);
  auto head = ReadHead(sock, rest);
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  std::string chunk;
  // Chunk sizes surround the JSON, so this reads byte by byte until the message's end shows up; an
  // empty read means timeout or a closed connection.
  while (chunk.find("}\n") == std::string::npos) {
    auto b = ReadN(sock, rest, 1);
    if (b.empty()) break;
    chunk += b;
  }
  EXPECT_NE(chunk.find("{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}\n"), std::string::npos) << chunk;
}

TEST_F(StreamsTest, LogsFilterByLevel) {
  OpenWs("/logs?level=warning");
  // The subscription starts after the upgrade; log until one arrives.
  ASSERT_TRUE(WaitFor([&] {
    log::Warnln("ready");
    char c;
    beast::error_code ec;
    // The comma expression discards the result of the zero-byte read and yields false, so only
    // available data ends the wait.
    return sock.available(ec) > 0 || (sock.read_some(asio::buffer(&c, 0), ec), false);
  }));
  auto first = ReadFrame(sock, rest);
  EXPECT_EQ(first, "{\"type\":\"warning\",\"payload\":\"ready\"}\n");
  // Both rank below warning. If either were sent, it would be the next frame without "ready" and
  // fail the last comparison.
  log::Infoln("not sent");
  log::Debugln("not sent");
  log::Errorln("a <b> & c");
  std::string msg;
  // The wait above may have logged "ready" several times, so the extra copies are skipped.
  do {
    msg = ReadFrame(sock, rest);
  } while (msg.find("ready") != std::string::npos);
  EXPECT_EQ(msg, "{\"type\":\"error\",\"payload\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
}

TEST_F(StreamsTest, StructuredLogsAndBadLevels) {
  OpenWs("/logs?level=debug&format=structured");
  ASSERT_TRUE(WaitFor([&] {
    log::Warnln("w");
    beast::error_code ec;
    return sock.available(ec) > 0;
  }));
  auto j = nlohmann::json::parse(ReadFrame(sock, rest));
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["message"], "w");
  EXPECT_EQ(j["fields"], nlohmann::json::array());
  EXPECT_EQ(j["time"].get<std::string>().size(), 8u);

  // None of these equals a level name exactly: wrong case, an unknown name and a trailing escaped
  // space.
  for (auto level : {"WARNING", "trace", "info%20"}) {
    auto r = Send(addr, "GET", std::string("/logs?level=") + level);
    EXPECT_EQ(r.status, 400) << level;
    EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n");
  }
}

}  // namespace
}  // namespace bk::hub::route
