/*
 * Tests the time conversions and reply checks, mostly through real UDP exchanges on loopback.
 * FakeResponder answers one request from its own thread, with a clock shifted by a chosen skew and
 * a reply that a test may spoil. AskOnce runs Exchange to its end on a private io_context, so a
 * test body reads as plain sequential code.
 */
#include "engine/ntp/ntp/sntp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace bk::ntp {
namespace {

// Fills from the last byte back, as the lowest byte of a big-endian number comes last.
void PutBe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// A one-shot SNTP responder on loopback whose clock runs `skew` ahead;
// `mutate` may spoil the reply.
class FakeResponder {
 public:
  FakeResponder(std::chrono::nanoseconds skew, std::function<void(std::uint8_t*)> mutate = {})
      : skew_(skew), mutate_(std::move(mutate)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. Binding before
    // the thread starts means that an early request waits in the socket.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Bounds the receive to 2 s, so the join in the destructor ends even if no request comes.
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeResponder() {
    // Joined before the close, because Serve still uses the descriptor.
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::uint8_t request_first_byte() const { return first_; }

 private:
  void Serve() {
    std::uint8_t req[128];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Also covers the -1 of a timed-out receive; no reply is sent then.
    if (n < 48) return;
    first_ = req[0];
    std::uint8_t rep[48] = {};
    rep[0] = (0 << 6) | (4 << 3) | 4;
    rep[1] = 2;
    std::memcpy(rep + 24, req + 40, 8);  // originate = the client's transmit field
    auto now = std::chrono::system_clock::now() + std::chrono::duration_cast<SysTime::duration>(skew_);
    PutBe64(rep + 32, ToNtpTime(now));
    PutBe64(rep + 40, ToNtpTime(now));
    // Runs once the reply is complete and valid, so a case spoils just the field it is about.
    if (mutate_) mutate_(rep);
    sendto(fd_, rep, sizeof rep, 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  std::chrono::nanoseconds skew_;
  std::function<void(std::uint8_t*)> mutate_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because Serve writes it on its thread while the test reads it on another.
  std::atomic<std::uint8_t> first_{0};
  std::thread thread_;
};

Result<Reply> AskOnce(std::uint16_t port) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, Exchange("127.0.0.1", port, std::chrono::seconds(2)), boost::asio::use_future);
  // Runs the coroutine to its end; without it f.get() would wait forever.
  io.run();
  return f.get();
}

TEST(SntpTest, TimestampsRoundTripAcrossTheEraBoundary) {
  // The second time lies 10 s after the rollover, so its packet seconds are 10 and must be read as
  // era 1.
  for (SysTime t : {SysTime(std::chrono::seconds(1'700'000'000)) + std::chrono::microseconds(250'000),
                    SysTime(std::chrono::seconds(2'085'978'496)) + std::chrono::seconds(10)}) {
    auto back = FromNtpTime(ToNtpTime(t));
    // Both conversions round down, so a time can come back slightly early.
    EXPECT_LT(std::chrono::abs(back - t), std::chrono::microseconds(1));
  }
}

TEST(SntpTest, OffsetAgainstAResponderTwoSecondsAhead) {
  FakeResponder server(std::chrono::seconds(2));
  auto r = AskOnce(server.port());
  ASSERT_TRUE(r) << r.error().Message();
  // The tolerance allows for uneven thread delays, which move the offset by half their difference.
  EXPECT_NEAR(std::chrono::duration<double>(r->offset).count(), 2.0, 0.2);
  EXPECT_EQ(server.request_first_byte(), 0xE3);  // leap 3, version 4, client
}

TEST(SntpTest, RepliesThatMustBeRefused) {
  struct Case {
    const char* name;
    std::function<void(std::uint8_t*)> mutate;
    const char* text;
  } cases[] = {
      {"client mode", [](std::uint8_t* p) { p[0] = (4 << 3) | 3; }, "mode 3"},
      {"kiss of death", [](std::uint8_t* p) { p[1] = 0; }, "kiss of death"},
      {"stratum 16", [](std::uint8_t* p) { p[1] = 16; }, "stratum 16"},
      {"unsynchronised", [](std::uint8_t* p) { p[0] = static_cast<std::uint8_t>((3 << 6) | (4 << 3) | 4); },
       "not synchronized"},
      {"foreign originate", [](std::uint8_t* p) { p[24] ^= 0xff; }, "originate"},
  };
  for (const auto& c : cases) {
    // A new responder for each case, since one answers a single request. The text check then shows
    // that the intended rule refused the reply.
    FakeResponder server(std::chrono::seconds(2), c.mutate);
    auto r = AskOnce(server.port());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << c.name << ": " << r.error().Message();
  }
}

TEST(SntpTest, ShortReplyIsRefused) {
  std::array<std::uint8_t, 8> nonce{1, 2, 3, 4, 5, 6, 7, 8};
  // 20 bytes end before the originate field at byte 24, so the length check must come before that
  // comparison.
  std::array<std::uint8_t, 20> tiny{};
  EXPECT_FALSE(ParseReply(tiny, nonce, SysTime{}, SysTime{}));
}

}  // namespace
}  // namespace bk::ntp
