/*
 * Tests the traffic and connection queries against trackers joined to the process-wide statistic
 * manager. That manager is shared, so a test that joins trackers must close them again, or counts
 * in a later test would be off. A fake clock drives the speed intervals and the ten-second reset.
 */
#include "core/connections.h"

#include "engine/common/clock/clock.h"
#include "engine/tunnel/statistic/manager.h"

#include <gtest/gtest.h>

#include <thread>

namespace bk::core {
namespace {

using namespace std::chrono_literals;

// A tracker whose counters and start time a test can set directly; it starts 1000 s after the
// epoch unless changed.
class FakeTracker : public statistic::Tracker {
 public:
  FakeTracker(std::string host, std::uint16_t port, constant::NetWork net = constant::NetWork::TCP)
      : info_(std::make_shared<statistic::TrackerInfo>()) {
    info_->UUID = utils::NewUUIDV4();
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::move(host);
    m->DstPort = port;
    m->NetWork = net;
    info_->Metadata = m;
    info_->Start = SysTime(std::chrono::seconds(1000));
  }
  std::string ID() const override { return info_->UUID.String(); }
  statistic::TrackerInfoPtr Info() const override { return info_; }
  Status Close() override {
    closed = true;
    statistic::DefaultManager().Leave(std::static_pointer_cast<statistic::Tracker>(self.lock()));
    return Ok();
  }
  constant::Chain Chains() const override { return info_->Chain; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

  statistic::TrackerInfoPtr info_;
  // Set by join after construction. Close needs a shared pointer to the tracker itself to leave
  // the manager, and holding it weakly avoids a reference cycle.
  std::weak_ptr<FakeTracker> self;
  bool closed = false;
};

std::shared_ptr<FakeTracker> join(std::string host, std::uint16_t port,
                                  constant::NetWork net = constant::NetWork::TCP) {
  auto t = std::make_shared<FakeTracker>(std::move(host), port, net);
  t->self = t;
  statistic::DefaultManager().Join(t);
  return t;
}

// Each call also moves the state inside collectConnections, so the order of calls in a test
// matters. The result is null when the tracker is not listed.
nlohmann::ordered_json speeds(std::chrono::steady_clock::time_point at, const std::shared_ptr<FakeTracker>& t) {
  for (auto& item : nlohmann::ordered_json::parse(collectConnections(at))) {
    if (item["id"] == t->ID()) return item;
  }
  return nullptr;
}

TEST(Connections, SpeedsBetweenCallsAndTheIdleReset) {
  ScopedFakeClock clock;
  auto t = join("example.com", 443);
  auto t0 = clock->Steady();
  auto first = speeds(t0, t);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["uploadSpeed"], 0);
  EXPECT_EQ(first.begin().key(), "id") << "the tracker's keys come first";

  t->info_->UploadTotal = 3000;
  EXPECT_EQ(speeds(t0 + 200ms, t)["uploadSpeed"], 0) << "under 500 ms the baseline stays";
  // 3000 bytes over the 1.5 s since t0, because the call at 200 ms did not move the baseline.
  EXPECT_EQ(speeds(t0 + 1500ms, t)["uploadSpeed"], 2000);
  EXPECT_EQ(speeds(t0 + 1700ms, t)["uploadSpeed"], 2000) << "old speeds are kept too";

  // Ten seconds without a call: speeds start from 0 again.
  // Every call restarted the reset timer; wait until all four are asleep.
  for (int i = 0; i < 500 && clock->Sleepers() < 4; ++i) std::this_thread::sleep_for(1ms);
  clock->Advance(10s);
  // Waking is up to the runtime's threads, so they get a moment of real time to clear the map.
  std::this_thread::sleep_for(20ms);
  // A surviving baseline would give (9000 - 3000) / 18.5 s, about 324, so a speed of 0 shows that
  // the map was emptied.
  t->info_->UploadTotal = 9000;
  EXPECT_EQ(speeds(t0 + 20s, t)["uploadSpeed"], 0);
  (void)t->Close();
}

TEST(Connections, SummaryCountsNetworksAndThePushServiceStart) {
  auto a = join("alt1-mtalk.google.com", 5229);
  auto b = join("x-mtalk.google.com", 443);
  auto c = join("mtalk.google.com", 80);
  auto d = join("dns.example", 53, constant::NetWork::UDP);
  // Earlier than the default 1000 s, so this is the oldest match, and 500 s becomes 500000 ms.
  b->info_->Start = SysTime(std::chrono::seconds(500));
  auto s = nlohmann::json::parse(handleGetConnectionsSummary());
  EXPECT_EQ(s["total"], 4);
  EXPECT_EQ(s["tcp"], 3);
  EXPECT_EQ(s["udp"], 1);
  EXPECT_EQ(s["fcm-start"], 500000) << "the oldest push connection; port 80 does not count";
  for (auto& t : {a, b, c, d}) (void)t->Close();
  EXPECT_EQ(nlohmann::json::parse(handleGetConnectionsSummary())["fcm-start"], 0);
}

TEST(Connections, TrafficPairsKeepTheirKeyOrder) {
  EXPECT_EQ(handleGetTraffic().substr(0, 8), "{\"down\":");
  EXPECT_EQ(handleGetTrafficSnapshot().substr(0, 13), "{\"now\":{\"up\":");
}

}  // namespace
}  // namespace bk::core
