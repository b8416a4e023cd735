/*
 * Pins down when a concurrent hash map grows, shrinks, reuses buckets and frees memory. The
 * fixture tests read the map's seed through GetStats and can pick keys that land in a chosen root
 * bucket, which makes bucket counts predictable. The stress tests let threads race instead and
 * check properties that hold under any interleaving. The resize helper limit belongs to no single
 * map, so the fixture and the stress tests put the old value back when they finish.
 */
#include "engine/common/xsync/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bk::xsync {
namespace {

using IntMap = Map<uint32_t, std::string>;

// Keys whose root bucket in a table of len buckets with this seed is idx.
std::vector<uint32_t> KeysInRoot(uint64_t seed, std::size_t len, std::size_t idx, int n, uint32_t from = 0) {
  std::vector<uint32_t> out;
  // The scan starts at a fixed key, so equal arguments give equal keys and a shorter request is a
  // prefix of a longer one: the four keys for n = 4 are the first four for n = 6. Tests lean on
  // this to name keys they stored earlier. The mask needs len to be a power of two, and idx must
  // be below len or the loop never ends.
  for (uint32_t k = from; static_cast<int>(out.size()) < n; ++k) {
    if ((detail::H1(detail::HashUint64(k, seed)) & (len - 1)) == idx) out.push_back(k);
  }
  return out;
}

class MapTest : public ::testing::Test {
 protected:
  void SetUp() override { old_limit_ = SetResizeHelperLimit(3); }
  void TearDown() override { SetResizeHelperLimit(old_limit_); }
  int old_limit_ = 1;
};

TEST_F(MapTest, ZeroMapIsEmptyAndStartsWith32Buckets) {
  IntMap m;
  EXPECT_FALSE(m.Load(7).has_value());
  EXPECT_EQ(m.Size(), 0);
  int visits = 0;
  m.Range([&](uint32_t, const std::string&) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
  auto s = m.GetStats();
  EXPECT_EQ(s.root_buckets, 32u);
  EXPECT_EQ(s.total_buckets, 32u);
  EXPECT_EQ(s.stripes, 8u);
}

TEST_F(MapTest, StoreLoadReplaceDelete) {
  Map<std::string, int> m;
  m.Store("a", 1);
  m.Store("b", 2);
  m.Store("a", 3);
  EXPECT_EQ(m.Size(), 2);
  EXPECT_EQ(m.Load("a"), 3);
  EXPECT_EQ(m.LoadAndDelete("a"), 3);
  EXPECT_FALSE(m.LoadAndDelete("a").has_value());
  m.Delete("nothing");
  EXPECT_EQ(m.Size(), 1);
  auto [v, loaded] = m.LoadOrStore("b", 9);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(v, 2);
  std::tie(v, loaded) = m.LoadOrStore("c", 9);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(m.Load("c"), 9);
}

TEST_F(MapTest, GrowsOnlyWhenAFullChainMeetsTheLimit) {
  IntMap m;
  uint64_t seed = m.GetStats().seed;
  // Fill every chain to four entries (128 > 120) without a full chain.
  for (std::size_t r = 0; r < 32; ++r) {
    for (uint32_t k : KeysInRoot(seed, 32, r, 4)) m.Store(k, "v");
  }
  EXPECT_EQ(m.Size(), 128);
  EXPECT_EQ(m.GetStats().root_buckets, 32u);
  // A fifth entry in chain 0 still fits; a sixth needs a new bucket while
  // the map is over the limit, so the table grows.
  auto extra = KeysInRoot(seed, 32, 0, 6);
  // extra[0] to extra[3] are the four keys chain 0 already holds, so extra[4] is the first new
  // one; it brings the size to 129 without a resize.
  m.Store(extra[4], "v");
  EXPECT_EQ(m.GetStats().root_buckets, 32u);
  m.Store(extra[5], "v");
  auto s = m.GetStats();
  EXPECT_EQ(s.root_buckets, 64u);
  EXPECT_EQ(s.seed, seed);  // a grow keeps the seed
  EXPECT_EQ(m.Size(), 130);
  for (std::size_t r = 0; r < 32; ++r) {
    for (uint32_t k : KeysInRoot(seed, 32, r, 4)) EXPECT_TRUE(m.Load(k).has_value()) << k;
  }
}

TEST_F(MapTest, FullChainBelowLimitGetsOverflowBucketThatStaysLinked) {
  IntMap m;
  uint64_t seed = m.GetStats().seed;
  auto keys = KeysInRoot(seed, 32, 5, 7);
  // Five entries fill the root bucket and the sixth goes to a linked one, giving 32 + 1 = 33
  // buckets. With 6 entries the map is far below the limit of 120, so it chains rather than grows.
  for (int i = 0; i < 6; ++i) m.Store(keys[i], std::to_string(i));
  auto s = m.GetStats();
  EXPECT_EQ(s.root_buckets, 32u);
  EXPECT_EQ(s.total_buckets, 33u);
  m.Delete(keys[5]);  // empties the overflow bucket
  s = m.GetStats();
  EXPECT_EQ(s.total_buckets, 33u);
  EXPECT_EQ(s.empty_buckets, 31u + 1u);
  m.Store(keys[6], "6");  // reuses the empty overflow bucket
  s = m.GetStats();
  EXPECT_EQ(s.total_buckets, 33u);
  EXPECT_EQ(m.Load(keys[6]), "6");
}

TEST_F(MapTest, KeysSharingATagInOneChainAreToldApart) {
  IntMap m;
  uint64_t seed = m.GetStats().seed;
  std::map<uint8_t, uint32_t> by_tag;
  uint32_t a = 0, b = 0;
  // A tag is a uint8_t with at most 256 values, so 2000 keys of one chain must contain two that
  // share a tag. Had the search failed, a and b would both stay 0 and the ASSERT_NE below would
  // stop the test.
  for (uint32_t k : KeysInRoot(seed, 32, 3, 2000)) {
    uint8_t tag = detail::H2(detail::HashUint64(k, seed));
    auto [it, fresh] = by_tag.emplace(tag, k);
    if (!fresh) {
      a = it->second;
      b = k;
      break;
    }
  }
  ASSERT_NE(a, b);
  m.Store(a, "a");
  // The tag of b matches the stored entry here, so a miss shows that the full key is compared too.
  EXPECT_FALSE(m.Load(b).has_value());
  m.Store(b, "b");
  EXPECT_EQ(m.Load(a), "a");
  EXPECT_EQ(m.Load(b), "b");
  m.Delete(a);
  EXPECT_EQ(m.Load(b), "b");
}

TEST_F(MapTest, LoadOrStoreFnRunsMakeOnlyForAbsentKeysAndOnceAcrossGrow) {
  IntMap m;
  uint64_t seed = m.GetStats().seed;
  for (std::size_t r = 0; r < 32; ++r) {
    for (uint32_t k : KeysInRoot(seed, 32, r, 4)) m.Store(k, "v");
  }
  auto keys = KeysInRoot(seed, 32, 1, 6);
  // Chain 1 already holds keys[0] to keys[3]; this fifth entry fills its bucket, so keys[5] later
  // finds no free slot, with 129 entries against the limit of 120.
  m.Store(keys[4], "v");
  int calls = 0;
  auto [v, loaded] = m.LoadOrStoreFn(keys[0], [&] { return ++calls, std::string("made"); });
  EXPECT_TRUE(loaded);
  EXPECT_EQ(v, "v");
  EXPECT_EQ(calls, 0);
  // keys[5] needs a grow first; the function still runs exactly once.
  std::tie(v, loaded) = m.LoadOrStoreFn(keys[5], [&] { return ++calls, std::string("made"); });
  EXPECT_FALSE(loaded);
  EXPECT_EQ(v, "made");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.GetStats().root_buckets, 64u);
}

TEST_F(MapTest, ShrinksWhenNearlyEmptyAndABucketEmpties) {
  IntMap m;
  for (uint32_t k = 0; k < 200; ++k) m.Store(k, "v");
  ASSERT_EQ(m.GetStats().root_buckets, 64u);
  // Keep three keys in three different chains.
  std::vector<uint32_t> keep;
  std::set<std::size_t> roots;
  for (uint32_t k = 0; k < 200 && keep.size() < 3; ++k) {
    // Taking one key per root leaves each survivor alone in its chain, so deleting it later
    // empties a bucket, which the shrink needs besides a low size.
    if (roots.insert(m.RootIndex(k)).second) keep.push_back(k);
  }
  for (uint32_t k = 0; k < 200; ++k) {
    if (std::find(keep.begin(), keep.end(), k) == keep.end()) m.Delete(k);
  }
  EXPECT_EQ(m.Size(), 3);
  EXPECT_EQ(m.GetStats().root_buckets, 64u);  // 3 > 64 * 5 / 128
  // This brings the size to 2, and 64 * 5 / 128 is 2 in integer division, so the shrink condition
  // now holds; with 3 entries it did not.
  m.Delete(keep[0]);
  auto s = m.GetStats();
  EXPECT_EQ(s.root_buckets, 32u);
  EXPECT_EQ(s.size, 2);
  EXPECT_EQ(m.Load(keep[1]), "v");
  EXPECT_EQ(m.Load(keep[2]), "v");
  m.Delete(keep[1]);
  EXPECT_EQ(m.GetStats().root_buckets, 32u);  // never below 32
}

TEST_F(MapTest, ClearDrawsANewSeed) {
  IntMap m;
  for (uint32_t k = 0; k < 500; ++k) m.Store(k, "v");
  auto before = m.GetStats();
  EXPECT_GT(before.root_buckets, 32u);
  m.Clear();
  auto after = m.GetStats();
  EXPECT_EQ(after.root_buckets, 32u);
  EXPECT_EQ(after.size, 0);
  EXPECT_NE(after.seed, before.seed);
  EXPECT_FALSE(m.Load(1).has_value());
  m.Store(1, "x");
  EXPECT_EQ(m.Size(), 1);
}

TEST_F(MapTest, RangeVisitorMayWriteTheMapAndStop) {
  Map<std::string, int> m;
  for (int i = 0; i < 100; ++i) m.Store("k" + std::to_string(i), i);
  std::set<std::string> seen;
  m.Range([&](const std::string& k, int v) {
    if (k.starts_with("new")) return true;
    EXPECT_EQ(k, "k" + std::to_string(v));
    EXPECT_TRUE(seen.insert(k).second);
    m.Delete(k);                                 // closing a connection deletes it
    m.Store("new" + std::to_string(v), v);       // new keys may or may not be seen
    return true;
  });
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.count("k" + std::to_string(i)));
  // One delete and one store per original key leave 100 entries. As the delete comes first, the
  // size never exceeds 100 during the walk.
  EXPECT_EQ(m.Size(), 100);

  int visits = 0;
  m.Range([&](const std::string&, int) { return ++visits < 3; });
  EXPECT_EQ(visits, 3);
}

TEST_F(MapTest, ReaderHoldingOldValueKeepsItsPair) {
  Map<int, std::string> m;
  m.Store(1, "old");
  std::string got;
  m.Range([&](int, const std::string& v) {
    m.Store(1, "new");  // replaced while the visitor still holds the entry
    // Reads v after the store: it must still refer to the replaced entry, and would show "new" if
    // Store overwrote values in place.
    got = v;
    return true;
  });
  EXPECT_EQ(got, "old");
  EXPECT_EQ(m.Load(1), "new");
}

// Many threads write overlapping keys while others read, range, grow,
// shrink and clear. Values carry their key, so a torn or freed entry shows
// as a mismatch (and as a report under the sanitizers).
void Stress(int helper_limit) {
  int old = SetResizeHelperLimit(helper_limit);
  Map<std::string, std::string> m;
  constexpr int kWriters = 6, kReaders = 4, kKeys = 3000, kRounds = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kKeys; ++i) {
          int k = static_cast<int>(rng() % kKeys);
          std::string key = "key-" + std::to_string(k);
          switch (rng() % 4) {
            case 0: m.Store(key, key + "/v"); break;
            case 1: m.LoadOrStore(key, key + "/v"); break;
            case 2: m.LoadOrStoreFn(key, [&] { return key + "/v"; }); break;
            case 3: m.Delete(key); break;
          }
        }
        // Empty out a share so that tables shrink again.
        for (int k = w; k < kKeys; k += kWriters) m.Delete("key-" + std::to_string(k));
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    ts.emplace_back([&, r] {
      std::mt19937 rng(100 + r);
      while (!stop.load()) {
        std::string key = "key-" + std::to_string(rng() % kKeys);
        // A missing key is no error, since deletes and clears run alongside; what counts is a
        // value that does not belong to its key.
        if (auto v = m.Load(key); v && *v != key + "/v") bad.fetch_add(1);
        if (rng() % 512 == 0) {
          m.Range([&](const std::string& k, const std::string& v) {
            if (v != k + "/v") bad.fetch_add(1);
            return true;
          });
        }
        if (r == 0 && rng() % 4096 == 0) m.Clear();
      }
    });
  }
  // Writers were started first and hold indexes 0 to 5, readers 6 to 9. Joining the writers before
  // raising stop keeps the readers running through the whole write load.
  for (int w = 0; w < kWriters; ++w) ts[w].join();
  stop.store(true);
  for (std::size_t i = kWriters; i < ts.size(); ++i) ts[i].join();
  EXPECT_EQ(bad.load(), 0);
  int64_t counted = 0;
  m.Range([&](const std::string&, const std::string&) { return ++counted, true; });
  EXPECT_EQ(m.Size(), counted);
  // Epoch reclamation frees an entry only once no reader can hold it, so this must follow the
  // joins; several rounds let the epoch move past the last retirement.
  for (int i = 0; i < 4; ++i) epoch::Collect();
  EXPECT_EQ(epoch::Pending(), 0u);  // every replaced entry and dropped table freed
  SetResizeHelperLimit(old);
}

TEST(MapStressTest, ManyThreadsWithHelpers) { Stress(3); }
TEST(MapStressTest, ManyThreadsWithOneHelper) { Stress(1); }

TEST(MapStressTest, HelpersStayWithinTheLimit) {
  for (int limit : {1, 3}) {
    int old = SetResizeHelperLimit(limit);
    Map<uint32_t, uint32_t> m;
    std::vector<std::thread> ws;
    for (uint32_t t = 0; t < 8; ++t) {
      ws.emplace_back([&, t] {
        // Each thread owns a separate block, thread 1 for instance 25000 to 49999, so the size
        // must come out as 8 * 25000 = 200000.
        for (uint32_t i = 0; i < 25000; ++i) m.Store(t * 25000 + i, i);
      });
    }
    for (auto& w : ws) w.join();
    auto s = m.GetStats();
    EXPECT_LE(s.max_helpers, limit);
    EXPECT_EQ(s.size, 200000);
    SetResizeHelperLimit(old);
  }
}

TEST(MapStressTest, KeysStayVisibleThroughConcurrentGrows) {
  int old = SetResizeHelperLimit(4);
  Map<uint32_t, uint32_t> m;
  constexpr uint32_t kPer = 20000, kThreads = 6;
  // These keys are stored before the reader starts and no writer touches them, so a miss or a
  // wrong value points to a resize in progress.
  for (uint32_t k = 0; k < 1000; ++k) m.Store(k, k);
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!stop.load()) {
      for (uint32_t k = 0; k < 1000; ++k) {
        auto v = m.Load(k);
        if (!v || *v != k) missing.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> ws;
  for (uint32_t t = 0; t < kThreads; ++t) {
    ws.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPer; ++i) {
        // The blocks start after the preloaded keys and do not overlap: thread 5 ends at 1000 + 5
        // * 20000 + 19999 = 120999, which makes 121000 keys in total.
        uint32_t k = 1000 + t * kPer + i;
        m.Store(k, k);
      }
    });
  }
  for (auto& w : ws) w.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(m.Size(), static_cast<int64_t>(1000 + kThreads * kPer));
  for (uint32_t k = 0; k < 1000 + kThreads * kPer; k += 97) EXPECT_EQ(m.Load(k), k);
  SetResizeHelperLimit(old);
}

}  // namespace
}  // namespace bk::xsync
