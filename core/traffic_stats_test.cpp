/*
 * Exercises the traffic collector through the real connection manager: hand-driven trackers join
 * and leave it under a clock fixed at one evening, and the tests then check a copy of the day, the
 * day files or the JSON answer. Byte totals are written straight into the info a tracker shares,
 * so the collector meets them at its next sample or when the connection closes. The collector and
 * the manager outlive a test, so the fixture resets the one, empties the other and gives every
 * test a directory of its own.
 */
#include "core/traffic_stats.h"

#include "engine/common/clock/clock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace bk::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connection that carries no data. Info() hands out the same object a test writes to, so
// counters changed after Join are seen without telling the collector.
class LiveTracker : public statistic::Tracker {
 public:
  explicit LiveTracker(std::string host, std::string rule = "Match", std::string node = "proxy-a")
      : info_(std::make_shared<statistic::TrackerInfo>()) {
    info_->UUID = utils::NewUUIDV4();
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::move(host);
    m->Process = "curl";
    m->ProcessPath = "/usr/bin/curl";
    info_->Metadata = m;
    info_->Rule = std::move(rule);
    // Without a node the chain stays empty rather than holding an empty name.
    if (!node.empty()) info_->Chain.push_back(node);
  }
  std::string ID() const override { return info_->UUID.String(); }
  statistic::TrackerInfoPtr Info() const override { return info_; }
  Status Close() override { return Ok(); }
  constant::Chain Chains() const override { return info_->Chain; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  statistic::TrackerInfoPtr info_;
};

class TrafficStats : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test runs at the same time out of each other's files.
    home_ = fs::temp_directory_path() / ("bktraffic-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // 2024-03-07 20:30 UTC.
    clock_->SetWall(SysTime(std::chrono::seconds(1709843400)));
    c().resetForTest();
    c().configure({true, true, 7, 0}, "home");
    InitTrafficStats(home_.string());
    // Closing a connection leaves the table and settles it, as the engine does.
    statistic::SetConnectionClosedHook([](const statistic::TrackerPtr& t) { ObserveTrafficTracker(t->Info()); });
  }
  void TearDown() override {
    // The hook goes first, so the Leave calls below settle nothing more. joined_ also holds
    // trackers that a test has closed already, and those leave a second time.
    statistic::SetConnectionClosedHook(nullptr);
    for (auto& t : joined_) statistic::DefaultManager().Leave(t);
    c().resetForTest();
    fs::remove_all(home_);
  }
  trafficCollector& c() { return trafficStats(); }
  // Keeps the tracker in joined_, so TearDown can take it out of the manager even when a failed
  // ASSERT ends the test early.
  std::shared_ptr<LiveTracker> open(std::string host) {
    auto t = std::make_shared<LiveTracker>(std::move(host));
    statistic::DefaultManager().Join(t);
    joined_.push_back(t);
    return t;
  }
  void close(const std::shared_ptr<LiveTracker>& t) { statistic::DefaultManager().Leave(t); }
  // Returns a copy, so a lookup with [] that adds a missing name changes nothing in the collector.
  trafficDay today() { return c().day(c().todayKey()); }

  ScopedFakeClock clock_;
  fs::path home_;
  std::vector<std::shared_ptr<LiveTracker>> joined_;
};

TEST_F(TrafficStats, ConnectionAcrossSamplesIsCountedOnceWithOneHit) {
  auto t = open("www.example.co.uk");
  c().sample();  // first seen here: counted from zero
  t->info_->UploadTotal = 100;
  t->info_->DownloadTotal = 1000;
  c().sample();
  t->info_->UploadTotal = 150;
  t->info_->DownloadTotal = 1500;
  close(t);
  auto d = today();
  // The totals of a connection are running sums, so only the growth since the last look may count:
  // 0, then 100, then 50 make 150. Adding the totals seen would give 250.
  EXPECT_EQ(d.Total.up, 150);
  EXPECT_EQ(d.Total.down, 1500);
  // The one node in the chain is a proxy, so all 1650 bytes count as proxied too.
  EXPECT_EQ(d.Proxy.sum(), 1650);
  // The clock stands at 20:30 and the offset is 0, hence bucket 20.
  EXPECT_EQ(d.Hours[20].sum(), 1650);
  ASSERT_TRUE(d.Hosts.count("example.co.uk")) << "registrable domain from the public-suffix list";
  EXPECT_EQ(d.Hosts["example.co.uk"].Subs["www.example.co.uk"].sum(), 1650);
  EXPECT_EQ(d.Processes["curl"].Path, "/usr/bin/curl");
  EXPECT_EQ(d.Nodes["proxy-a"].Traffic.sum(), 1650);
  EXPECT_EQ(d.Profiles["home"].Traffic.sum(), 1650);
  // Two samples and the close look at the same connection, yet its rule is hit once.
  EXPECT_EQ(d.Rules["Match"].Hits, 1);
}

TEST_F(TrafficStats, ConnectionsOpenBeforeActivationCountOnlyLaterBytes) {
  // Undoes the start made in SetUp, so that the connection below is open before the collector
  // begins.
  c().resetForTest();
  auto t = open("a.test");
  t->info_->UploadTotal = 5000;
  c().configure({true, true, 7, 0}, "home");
  InitTrafficStats(home_.string());  // baseline: 5000 already sent
  t->info_->UploadTotal = 5300;
  close(t);
  auto d = today();
  // 5300 at close less the baseline of 5000 leaves 300.
  EXPECT_EQ(d.Total.up, 300);
  EXPECT_EQ(d.Rules["Match"].Hits, 0) << "no hit for a connection from before activation";
  // The bytes still go to the rule, though the connection gives it no hit.
  EXPECT_EQ(d.Rules["Match"].Traffic.up, 300);
}

TEST_F(TrafficStats, DetailOffKeepsTotalsOnlyAndTzOffsetMovesTheDay) {
  // The last option is the distance from UTC in minutes: 480 is 8 hours.
  c().configure({false, true, 7, 480}, "home");
  auto t = open("b.test");
  t->info_->DownloadTotal = 42;
  close(t);
  // 20:30 UTC + 8 h is 04:30 on the next day.
  EXPECT_EQ(c().todayKey(), "2024-03-08");
  auto d = today();
  EXPECT_EQ(d.Total.down, 42);
  EXPECT_EQ(d.Hours[4].down, 42);
  EXPECT_TRUE(d.Hosts.empty());
  EXPECT_TRUE(d.Rules.empty());
}

TEST_F(TrafficStats, HostsArePrunedWithAnOthersBucket) {
  for (int i = 0; i < 251; ++i) {
    auto t = open("h" + std::to_string(1000 + i) + ".test");
    // Hosts 1000 to 1199 carry 1000 bytes each, and 1200 to 1250 carry 1 byte each.
    t->info_->UploadTotal = i < 200 ? 1000 : 1;  // the 51 smallest go
    close(t);
  }
  auto d = today();
  // The 200 largest names plus the empty one. The 51 dropped hosts had 1 byte each, and the empty
  // name takes over those 51 bytes, so the sum over the map stays the same.
  EXPECT_EQ(d.Hosts.size(), 201u);
  ASSERT_TRUE(d.Hosts.count(""));
  EXPECT_EQ(d.Hosts[""].Traffic.up, 51);
  EXPECT_FALSE(d.Hosts.count("h1250.test"));
  EXPECT_TRUE(d.Hosts.count("h1000.test"));
}

TEST_F(TrafficStats, FlushWritesDayFilesRetentionSweepsAndClearRemoves) {
  fs::path dir = home_ / "traffic_stats";
  fs::create_directories(dir);
  // The sweep goes by file name: the contents are junk, and a name that is no date is left alone.
  for (const char* old : {"2024-02-01.dat", "2024-03-01.dat", "2024-03-02.dat", "notaday.dat"}) {
    std::ofstream(dir / old) << "junk";
  }
  auto t = open("c.test");
  t->info_->UploadTotal = 7;
  close(t);
  c().flush();
  EXPECT_TRUE(fs::exists(dir / "2024-03-07.dat"));
  // Retention 7 keeps 2024-03-01 .. today.
  EXPECT_FALSE(fs::exists(dir / "2024-02-01.dat"));
  EXPECT_TRUE(fs::exists(dir / "2024-03-01.dat"));
  EXPECT_TRUE(fs::exists(dir / "notaday.dat"));
  // The day reads back from its file after the memory copy is gone.
  c().configure({true, true, 1, 0}, "home");
  c().flush();
  EXPECT_FALSE(fs::exists(dir / "2024-03-01.dat")) << "retention 1 keeps only today";
  EXPECT_EQ(today().Total.up, 7);
  c().clear();
  EXPECT_FALSE(fs::exists(dir / "2024-03-07.dat"));
  // The copy in memory has to go along with the file, or the day would still show its 7 bytes.
  EXPECT_EQ(today().Total.up, 0);
}

TEST_F(TrafficStats, RetentionOutsideOneToThirtyMeansThirty) {
  // 0 and 31 lie just outside the range on either side.
  c().configure({true, true, 0, 0}, "");
  EXPECT_EQ(c().options().retentionDays, 30);
  c().configure({true, true, 31, 0}, "");
  EXPECT_EQ(c().options().retentionDays, 30);
  c().configure({true, false, 5, 0}, "");
  EXPECT_FALSE(c().options().detail);
}

TEST(TrafficDays, KeysAndHosts) {
  EXPECT_EQ(trafficDayKey(1709843400), "2024-03-07");
  // Blanks around the name and the dot at its end are dropped, and letters become lower case, so
  // spellings of one host share one entry.
  EXPECT_EQ(normalizeTrafficHost("  WWW.Example.COM. "), "www.example.com");
  // An address has no registrable domain and stands for itself.
  EXPECT_EQ(trafficDomain("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(trafficDomain("a.b.example.com"), "example.com");
  EXPECT_EQ(trafficDomain(""), "");
}

}  // namespace
}  // namespace bk::core

namespace bk::core {
namespace {

TEST(TrafficDays, RangesAreCheckedAndCapped) {
  // Both ends count, so the 1st to the 7th are seven days.
  EXPECT_EQ(trafficDays("2024-03-01", "2024-03-07").size(), 7u);
  EXPECT_EQ(trafficDays("2024-02-28", "2024-03-01"),
            (std::vector<std::string>{"2024-02-28", "2024-02-29", "2024-03-01"}));
  EXPECT_TRUE(trafficDays("2024-03-07", "2024-03-01").empty());
  // A date the calendar lacks does not parse, which empties the range instead of rolling over into
  // March.
  EXPECT_TRUE(trafficDays("2024-02-30", "2024-03-01").empty());
  EXPECT_TRUE(trafficDays("", "2024-03-01").empty());
  // This range spans 501 days, 365 in 2022 and 136 in 2023. The cap keeps the earliest 400.
  auto longRange = trafficDays("2022-01-01", "2023-05-16");
  ASSERT_EQ(longRange.size(), 400u);
  EXPECT_EQ(longRange.front(), "2022-01-01");
}

TEST_F(TrafficStats, QueryOverviewSeriesAndHostDetail) {
  auto a = open("www.example.com");
  a->info_->UploadTotal = 10;
  a->info_->DownloadTotal = 90;
  close(a);
  auto b = open("img.example.com");
  b->info_->DownloadTotal = 50;
  close(b);
  auto c2 = open("other.test");
  c2->info_->DownloadTotal = 150;
  close(c2);

  auto day = nlohmann::json::parse(HandleGetTrafficStats(R"({"start":"2024-03-07","end":"2024-03-07"})"));
  EXPECT_EQ(day["up"], 10);
  // 90 + 50 + 150 from the three connections.
  EXPECT_EQ(day["down"], 290);
  // A range of one day is split by hour, while a longer one gets a point per day, including days
  // without data.
  ASSERT_EQ(day["series"].size(), 24u);
  EXPECT_EQ(day["series"][20]["label"], "20");
  EXPECT_EQ(day["series"][20]["down"], 290);
  ASSERT_EQ(day["hosts"].size(), 2u);
  EXPECT_EQ(day["hosts"][0]["name"], "example.com") << "150 bytes each: equal traffic goes by name";
  EXPECT_FALSE(day["hosts"][0].contains("subs")) << "no subs in the overview";
  EXPECT_EQ(day["rules"][0]["hits"], 3);
  EXPECT_EQ(day["rule-hits"], 3);
  EXPECT_EQ(day["since"], "2024-03-07");

  auto week = nlohmann::json::parse(HandleGetTrafficStats(R"({"start":"2024-03-01","end":"2024-03-07","top":1})"));
  ASSERT_EQ(week["series"].size(), 7u);
  EXPECT_EQ(week["series"][0]["label"], "2024-03-01");
  EXPECT_EQ(week["series"][0]["down"], 0);
  EXPECT_EQ(week["hosts"].size(), 1u) << "top 1";

  auto detail = nlohmann::json::parse(
      HandleGetTrafficStats(R"({"start":"2024-03-05","end":"2024-03-07","host":"example.com"})"));
  // Only the two connections under example.com count here: 10 up, and 90 + 50 down.
  EXPECT_EQ(detail["up"], 10);
  EXPECT_EQ(detail["down"], 140);
  // A host entry keeps neither its proxied share nor its processes, so the detail answer has zero
  // and an empty list for them.
  EXPECT_EQ(detail["proxy-up"], 0);
  EXPECT_EQ(detail["series"].size(), 3u);
  ASSERT_EQ(detail["hosts"].size(), 1u);
  auto subs = detail["hosts"][0]["subs"];
  ASSERT_EQ(subs.size(), 2u);
  // 100 bytes against 50, so the order by traffic differs from the order by name.
  EXPECT_EQ(subs[0]["name"], "www.example.com") << "by traffic";
  EXPECT_TRUE(detail["processes"].is_array() && detail["processes"].empty());

  // A request that cannot be read gets an answer of the usual shape with zeros, and still tells
  // the first day that has data.
  auto bad = nlohmann::json::parse(HandleGetTrafficStats("not json"));
  EXPECT_EQ(bad["up"], 0);
  EXPECT_TRUE(bad["series"].empty());
  EXPECT_EQ(bad["since"], "2024-03-07");
}

}  // namespace
}  // namespace bk::core
