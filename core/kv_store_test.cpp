/*
 * Drives the store mostly through its handlers, against real files in a temporary directory but
 * with a fake clock, so expiry, write-back and idle release run without real waiting. The fixture
 * sends the store's timers to its own io_context, which runs only when drain() polls it. A test
 * that depends on a timer therefore calls advance(), while one that only checks expiry can move
 * the clock directly.
 */
#include "core/kv_store.h"

#include "engine/common/clock/clock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace bk::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh home, a fake clock and a private timer thread.
class KvStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs out of each other's directory.
    home_ = fs::temp_directory_path() / ("bkkv-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Set before a store is used, so that its timers land on io_. The registry is emptied before
    // InitKvStore so that the stores are new and carry no timer state over.
    setKvTimerExecutor(io_.get_executor());
    resetKvStoresForTest();
    InitKvStore(home_.string());
  }
  void TearDown() override {
    io_.stop();
    fs::remove_all(home_);
  }
  // Runs the timer tasks that are due, and the blocking work they start.
  void advance(std::chrono::milliseconds d) {
    drain();  // timer tasks register their sleeps when they first run
    clock_->Advance(d);
    drain();
  }
  void drain() {
    for (int i = 0; i < 10; ++i) {
      // poll() leaves the context stopped once it runs out of work, and a stopped context runs
      // nothing until it is restarted. The rounds and short real sleeps give blocking work on
      // other threads time to finish and post back.
      io_.restart();
      io_.poll();
      std::this_thread::sleep_for(2ms);
    }
  }
  std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  }
  // Declared before io_ and so destroyed after it: tasks still queued there don't outlive the fake
  // clock.
  ScopedFakeClock clock_;
  boost::asio::io_context io_;
  fs::path home_;
};

TEST_F(KvStore, SetGetListKeepTheValueTextAsSent) {
  // The space after the colon matters: a value that was parsed and printed again would come back
  // as {"a":1}.
  EXPECT_TRUE(HandleStoreSet(R"({"ns": "toolbox", "key": "k", "data": {"a": 1}})"));
  EXPECT_EQ(HandleStoreGet(R"({"ns":"toolbox","key":"k"})"), R"({"a": 1})");
  EXPECT_EQ(HandleStoreList("toolbox"), R"([{"a": 1}])");
  EXPECT_EQ(HandleStoreGet(R"({"ns":"toolbox","key":"missing"})"), "");
}

TEST_F(KvStore, BadParametersAnswerAsUnknown) {
  // In order: no data, an empty key, an unknown space, and text that isn't JSON.
  for (const char* bad : {R"({"ns":"toolbox","key":"k"})", R"({"ns":"toolbox","key":"","data":1})",
                          R"({"ns":"nope","key":"k","data":1})", "not json"}) {
    EXPECT_FALSE(HandleStoreSet(bad)) << bad;
  }
  EXPECT_EQ(HandleStoreList("nope"), "[]");
  EXPECT_FALSE(HandleStoreClear("nope"));
}

TEST_F(KvStore, ExpiryOfTheIpSpace) {
  auto day = std::int64_t{24} * 3600 * 1000;
  // 31 days is past the 30-day ttl: the set reports success, but nothing is stored.
  EXPECT_TRUE(HandleStoreSet(fmt::format(R"({{"ns":"ip","key":"old","data":1,"time":{}}})", nowMs() - 31 * day)));
  EXPECT_EQ(HandleStoreGet(R"({"ns":"ip","key":"old"})"), "");
  EXPECT_TRUE(HandleStoreSet(fmt::format(R"({{"ns":"ip","key":"young","data":2,"time":{}}})", nowMs() - 29 * day)));
  EXPECT_EQ(HandleStoreGet(R"({"ns":"ip","key":"young"})"), "2");
  // The entry was stored 29 days old, so two more days make it 31 and expire it in memory.
  clock_->Advance(std::chrono::hours(24 * 2));
  EXPECT_EQ(HandleStoreList("ip"), "[]");
  EXPECT_EQ(HandleStoreGet(R"({"ns":"ip","key":"young"})"), "");
}

TEST_F(KvStore, LimitDropsTheOldestEvenTheNewEntry) {
  // Fills the space exactly to its limit of 200, with times from now - 1000 for k0 up to now - 801
  // for k199.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(HandleStoreSet(fmt::format(R"({{"ns":"speedTest","key":"k{}","data":{},"time":{}}})", i, i,
                                           nowMs() - 1000 + i)));
  }
  // Older than every entry: it is the one that goes.
  EXPECT_TRUE(HandleStoreSet(fmt::format(R"({{"ns":"speedTest","key":"ancient","data":0,"time":{}}})", nowMs() - 5000)));
  EXPECT_EQ(HandleStoreGet(R"({"ns":"speedTest","key":"ancient"})"), "");
  EXPECT_EQ(HandleStoreGet(R"({"ns":"speedTest","key":"k0"})"), "0");
  // Without a time the entry gets the current one, so k0 at now - 1000 is now the oldest of 201.
  EXPECT_TRUE(HandleStoreSet(R"({"ns":"speedTest","key":"new","data":"n"})"));
  EXPECT_EQ(HandleStoreGet(R"({"ns":"speedTest","key":"k0"})"), "") << "the oldest went";
  EXPECT_EQ(HandleStoreGet(R"({"ns":"speedTest","key":"new"})"), R"("n")");
}

TEST_F(KvStore, ListOrderNewestFirstThenKeyDescending) {
  HandleStoreSet(R"({"ns":"toolbox","key":"a","data":"a","time":100})");
  HandleStoreSet(R"({"ns":"toolbox","key":"b","data":"b","time":100})");
  HandleStoreSet(R"({"ns":"toolbox","key":"c","data":"c","time":300})");
  EXPECT_EQ(HandleStoreList("toolbox"), R"(["c","b","a"])");
}

TEST_F(KvStore, BurstIsWrittenOnceTwoSecondsAfterItsFirstChange) {
  auto file = home_ / "toolbox.dat";
  HandleStoreSet(R"({"ns":"toolbox","key":"a","data":1})");
  // Short of the 2 s delay. The second change doesn't restart it, so 600 ms more reaches 2100 ms
  // and the write is due.
  advance(1500ms);
  HandleStoreSet(R"({"ns":"toolbox","key":"b","data":2})");
  EXPECT_FALSE(fs::exists(file));
  advance(600ms);
  ASSERT_TRUE(fs::exists(file)) << "written 2 s after the first change";
  auto written = fs::last_write_time(file);
  // Longer than the delay, so a wrongly armed second write would show up as a new file time.
  advance(3000ms);
  EXPECT_EQ(fs::last_write_time(file), written) << "no second write without a change";
  // Reloaded from the file after the idle release.
  advance(180'000ms);
  // Leaves room for an idle timer that was armed again, which sleeps at least 2 s.
  advance(3000ms);
  EXPECT_FALSE(kvStoreOf("toolbox")->loaded());
  // b was set 1.5 s after a, so this order also shows that the times survived the file.
  EXPECT_EQ(HandleStoreList("toolbox"), "[2,1]");
}

TEST_F(KvStore, ClearRemovesTheFile) {
  HandleStoreSet(R"({"ns":"toolbox","key":"a","data":1})");
  advance(2100ms);
  ASSERT_TRUE(fs::exists(home_ / "toolbox.dat"));
  EXPECT_TRUE(HandleStoreClear("toolbox"));
  EXPECT_FALSE(fs::exists(home_ / "toolbox.dat"));
  // Listing loads the space again, this time with no file to read.
  EXPECT_EQ(HandleStoreList("toolbox"), "[]");
}

TEST(KvStoreBeforeInit, AnswersAsUnknownSpace) {
  // A space that exists but was never pointed at a home directory.
  auto s = std::make_shared<kvStore>("toolbox", kvSpaces().at("toolbox"));
  // With no path, loading fails before a timer is started, so this test needs neither the fixture
  // nor its executor.
  EXPECT_EQ(s->get("k"), "");
  EXPECT_FALSE(s->set("k", "1", 0));
  EXPECT_EQ(s->list(), "[]");
}

}  // namespace
}  // namespace bk::core
