/*
 * Tests the cache on a fake clock that moves only when a test advances it, so expiry can be
 * checked at exact seconds. The cases cover expiry and its renewal, stale mode, the purge from the
 * front of the list, eviction by size, the compound operations and cloning.
 */
#include "engine/common/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bk::lru {
namespace {

using namespace std::chrono_literals;

// Holds the fake clock for the length of one test. Now and At use the cache's own conversions, so
// expected expiries are in the same whole seconds.
class LruTest : public ::testing::Test {
 protected:
  ScopedFakeClock clock_;
  int64_t Now() { return NowUnix(); }
  SysTime At(int64_t s) { return FromUnix(s); }
};

TEST_F(LruTest, EntryExpiresAtItsOwnSecond) {
  LruCache<std::string, int> c({WithAge(10)});
  c.Set("a", 1);
  clock_->Advance(9s);
  EXPECT_EQ(c.Get("a"), 1);
  // The expiry second itself counts as expired: 9 s after the store the entry is live, at 10 s it
  // is gone.
  clock_->Advance(1s);
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_FALSE(c.Exist("a"));  // the read deleted it
}

TEST_F(LruTest, UpdateAgeOnGetRenewsExpiry) {
  LruCache<int, int> c({WithAge(10), WithUpdateAgeOnGet()});
  c.Set(1, 1);
  // Five steps of 8 s make 40 s, four times the age, so the entry survives only if each read
  // renews it.
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(8s);
    ASSERT_EQ(c.Get(1), 1) << i;
  }
  auto got = c.GetWithExpire(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, At(Now() + 10));
}

TEST_F(LruTest, SetWithExpireWithoutMaxAgeIsKeptButNotEnforced) {
  LruCache<std::string, int> c;
  // With no maximum age the given expiry is stored and reported, but neither reads nor stores test
  // it.
  c.SetWithExpire("a", 1, At(Now() - 100));
  c.Set("b", 2);
  auto a = c.GetWithExpire("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second, At(Now() - 100));
  auto b = c.GetWithExpire("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->second, SysTime{});  // the Unix epoch
}

TEST_F(LruTest, StaleModeReturnsExpiredEntries) {
  LruCache<std::string, int> c({WithAge(5), WithStale(true)});
  c.Set("a", 1);
  int64_t stored = Now();
  clock_->Advance(60s);
  c.Set("b", 2);  // a store purges nothing in stale mode
  auto a = c.GetWithExpire("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, 1);
  EXPECT_EQ(a->second, At(stored + 5));
  EXPECT_LT(a->second, DefaultClock().Now());
}

TEST_F(LruTest, ExistSeesExpiredEntryUntilPurged) {
  LruCache<int, int> c({WithAge(5)});
  c.Set(1, 1);
  clock_->Advance(5s);
  EXPECT_TRUE(c.Exist(1));
  c.Set(2, 2);  // the purge step drops the expired front
  EXPECT_FALSE(c.Exist(1));
}

TEST_F(LruTest, PurgeStopsAtFirstLiveFrontEntry) {
  LruCache<int, int> c({WithAge(100)});
  c.SetWithExpire(1, 1, At(Now() + 50));  // front, live
  c.SetWithExpire(2, 2, At(Now() + 1));   // behind it, expires first
  // Key 2 has now expired, but key 1 stands before it with 48 s left, and the purge ends there.
  clock_->Advance(2s);
  c.Set(3, 3);
  EXPECT_TRUE(c.Exist(2));  // not reached by the walk
  EXPECT_EQ(c.Get(2), std::nullopt);
}

TEST_F(LruTest, SizeLimitEvictsLeastRecent) {
  std::vector<int> evicted;
  LruCache<int, int> one({WithSize(1)});
  one.SetEvictCallback([&](const int& k, const int&) { evicted.push_back(k); });
  one.Set(1, 1);
  one.Set(1, 2);  // an existing key never evicts
  EXPECT_TRUE(evicted.empty());
  one.Set(2, 2);
  EXPECT_EQ(evicted, std::vector<int>{1});
  EXPECT_EQ(one.Get(2), 2);

  LruCache<int, int> c({WithSize(3)});
  c.Set(1, 1);
  c.Set(2, 2);
  c.Set(3, 3);
  c.Get(1);     // 2 is now least recent
  c.Set(2, 2);  // renewing makes it most recent: order 3, 1, 2
  // The fourth key exceeds the limit of 3, so the front entry, 3, is evicted.
  c.Set(4, 4);
  EXPECT_FALSE(c.Exist(3));
  EXPECT_TRUE(c.Exist(1));
  EXPECT_EQ(c.Len(), 3u);
}

TEST_F(LruTest, SetRenewsExpiry) {
  LruCache<int, int> c({WithAge(10)});
  c.Set(1, 1);
  clock_->Advance(8s);
  c.Set(1, 2);
  // This is 16 s after the first store but only 8 s after the second, which set a new expiry.
  clock_->Advance(8s);
  EXPECT_EQ(c.Get(1), 2);
}

TEST_F(LruTest, GetOrStoreReplacesExpiredEntry) {
  LruCache<int, int> c({WithAge(10), WithUpdateAgeOnGet()});
  int made = 0;
  auto [v, loaded] = c.GetOrStore(7, [&] { return ++made; });
  EXPECT_FALSE(loaded);
  std::tie(v, loaded) = c.GetOrStore(7, [&] { return ++made; });
  EXPECT_TRUE(loaded);
  EXPECT_EQ(v, 1);
  clock_->Advance(10s);
  std::tie(v, loaded) = c.GetOrStore(7, [&] { return ++made; });
  EXPECT_FALSE(loaded);
  // The value 2 also shows that the hit above did not run the callback; otherwise it would be 3
  // here.
  EXPECT_EQ(v, 2);
}

TEST_F(LruTest, ComputeCountsAndRemoves) {
  LruCache<std::string, uint8_t> c({WithSize(128), WithAge(600)});
  auto bump = [](uint8_t old, bool) { return std::pair<uint8_t, bool>(old < 6 ? old + 1 : old, false); };
  // Calls 1 to 6 raise the count to 6, and the last three store 6 again.
  for (int i = 0; i < 9; ++i) c.Compute("1.1.1.1:443", bump);
  EXPECT_EQ(c.Get("1.1.1.1:443"), 6);
  auto [v, ok] = c.Compute("absent", [](uint8_t, bool) { return std::pair<uint8_t, bool>(1, true); });
  EXPECT_FALSE(ok);
  // On removal the zero value is returned, not the 1 that the callback gave.
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(c.Exist("absent"));
  std::tie(v, ok) = c.Compute("1.1.1.1:443", [](uint8_t, bool) { return std::pair<uint8_t, bool>(0, true); });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(c.Exist("1.1.1.1:443"));
}

TEST_F(LruTest, CloneToCopiesEntriesWithExpiries) {
  LruCache<int, std::string> src({WithAge(30)});
  LruCache<int, std::string> dst({WithSize(2)});
  dst.Set(99, "gone");
  src.Set(1, "a");
  clock_->Advance(5s);
  src.Set(2, "b");
  src.Set(3, "c");
  src.CloneTo(dst);
  EXPECT_FALSE(dst.Exist(99));
  EXPECT_EQ(dst.Len(), 3u);  // the size limit is not applied while copying
  auto one = dst.GetWithExpire(1);
  ASSERT_TRUE(one);
  // The copy keeps the expiry set 5 s ago from src's age of 30, although dst has no age of its
  // own.
  EXPECT_EQ(one->second, At(Now() - 5 + 30));
  EXPECT_EQ(src.Len(), 3u);
  // The insertion makes 4 entries against a limit of 2, but only one is evicted, which leaves 3.
  dst.Set(4, "d");  // sheds one entry per insertion
  EXPECT_EQ(dst.Len(), 3u);
}

}  // namespace
}  // namespace bk::lru
