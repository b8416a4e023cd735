/*
 * Drives ReCreateNTPService with a counting fake exchange and a fake clock, so no packet is sent
 * and thirty minutes pass at once. The loop runs in the background, so the tests poll with
 * Eventually for what should happen. The fixture installs the exchange before a service is made,
 * then stops the service and waits for its loop before the clock goes.
 */
#include "engine/ntp/ntp/service.h"

#include "engine/ntp/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bk::ntp {
namespace {

namespace asio = boost::asio;

std::atomic<int> g_calls{0};
std::atomic<bool> g_fail{false};
std::string g_last_host;
std::atomic<int> g_last_port{0};

asio::awaitable<Result<Reply>> FakeExchange(std::string host, std::uint16_t port, std::chrono::nanoseconds) {
  // Written before g_calls rises, so a test that has read the new count may read this plain
  // string.
  g_last_host = host;
  g_last_port = port;
  g_calls++;
  if (g_fail) co_return Fail("read udp: i/o timeout");
  Reply r;
  r.offset = std::chrono::seconds(2);
  r.transmit = DefaultClock().Now() + std::chrono::seconds(2);
  co_return r;
}

// Waits for background work that this test itself started.
template <class F>
bool Eventually(F f) {
  // Allows at least two seconds in 1 ms steps, then tries once more.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

class NtpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_fail = false;
    ServiceTuning t;
    t.exchange = FakeExchange;
    SetServiceTuning(t);
    SetOffset(std::chrono::nanoseconds(0));
  }
  void TearDown() override {
    ReCreateNTPService("", 0, "", false);
    Eventually([] { return Offset() == std::chrono::nanoseconds(0); });
    // The loop must have left its sleep before the fake clock goes.
    EXPECT_TRUE(Eventually([&] { return clock_.operator->()->Sleepers() == 0; }));
    SetServiceTuning({});
  }
  // As a member it exists before SetUp and outlives TearDown, which waits for the loop.
  ScopedFakeClock clock_;
};

TEST_F(NtpServiceTest, MeasuresAtStartAndEveryIntervalThenResetsOnStop) {
  ReCreateNTPService("[2001:db8::1]:123", 30, "", false);
  ASSERT_TRUE(Eventually([] { return Offset() == std::chrono::seconds(2); }));
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(g_last_host, "2001:db8::1");
  EXPECT_EQ(g_last_port.load(), 123);
  EXPECT_EQ(Now() - clock_->Now(), std::chrono::seconds(2));

  // The loop must be asleep before time moves; a sleep begun after the advance would still have
  // its 30 minutes ahead.
  ASSERT_TRUE(Eventually([&] { return clock_->Sleepers() == 1; }));
  clock_->Advance(std::chrono::minutes(30));
  ASSERT_TRUE(Eventually([] { return g_calls.load() == 2; }));

  ReCreateNTPService("", 0, "", false);
  ASSERT_TRUE(Eventually([] { return Offset() == std::chrono::nanoseconds(0); }));
  EXPECT_EQ(Now(), clock_->Now());
}

TEST_F(NtpServiceTest, ThreeTriesPerUpdateAndTheOffsetStays) {
  SetOffset(std::chrono::milliseconds(700));
  g_fail = true;
  ReCreateNTPService("127.0.0.1:123", 30, "", false);
  ASSERT_TRUE(Eventually([] { return g_calls.load() == 3; }));
  // A sleeper shows that the update gave up, so the count of 3 is final.
  ASSERT_TRUE(Eventually([&] { return clock_->Sleepers() == 1; }));
  EXPECT_EQ(g_calls.load(), 3);
  EXPECT_EQ(Offset(), std::chrono::milliseconds(700));
  ReCreateNTPService("", 0, "", false);
  // The stopped loop stored nothing, so it leaves the offset alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Offset(), std::chrono::milliseconds(700));
  // Otherwise TearDown would poll for a zero offset until its time ran out.
  SetOffset(std::chrono::nanoseconds(0));
}

TEST_F(NtpServiceTest, ZeroIntervalStartsNothing) {
  ReCreateNTPService("127.0.0.1:123", 0, "", false);
  // A call that should not happen cannot be polled for, so it gets a short time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_calls.load(), 0);
}

TEST(NtpServerAddressTest, Brackets) {
  EXPECT_EQ(ServerAddress("2001:db8::1", 123), "[2001:db8::1]:123");
  EXPECT_EQ(ServerAddress("time.example", 123), "time.example:123");
  EXPECT_EQ(ServerAddress("192.0.2.1", 1123), "192.0.2.1:1123");
}

}  // namespace
}  // namespace bk::ntp
