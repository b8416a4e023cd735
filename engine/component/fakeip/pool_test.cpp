/*
 * Tests the fake-IP pool and the name filter against exact expected addresses. A pool hands out
 * addresses in sequence from a prefix and answers both ways, name to address and address to name.
 * Its pairs live either in a size-limited memory store or in a bucket passed by the caller. The
 * bucket outlives the pools built on it, so closing one scope and opening the next stands for a
 * restart. The filter tests use small suffix-based matchers and rules, so each result follows from
 * the end of the name.
 */
#include "engine/component/fakeip/pool.h"

#include "engine/component/fakeip/skipper.h"
#include "engine/constant/metadata.h"

#include <gtest/gtest.h>

#include <map>

namespace bk::fakeip {
namespace {

net::IpAddr Ip(std::string_view s) { return net::IpAddr::Parse(s).value(); }
Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }

// A cache-file bucket kept in memory, shared across "restarts".
class FakeBucket : public CacheFileBucket {
 public:
  // A missing name gives nullopt rather than an error, and map lookup is exact, so any case
  // folding has to happen before the call.
  std::optional<net::IpAddr> GetByHost(const std::string& host) override {
    auto it = by_host.find(host);
    if (it == by_host.end()) return std::nullopt;
    return it->second;
  }
  // Writes one direction only. A complete pair also needs PutByIP, and a test can fill just one
  // map to build an odd state.
  void PutByHost(const std::string& host, const net::IpAddr& ip) override { by_host[host] = ip; }
  std::optional<std::string> GetByIP(const net::IpAddr& ip) override {
    auto it = by_ip.find(ip.String());
    if (it == by_ip.end()) return std::nullopt;
    return it->second;
  }
  void PutByIP(const net::IpAddr& ip, const std::string& host) override { by_ip[ip.String()] = host; }
  // Drops both directions of a pair. The name is read through the by_ip iterator, so by_host must
  // be erased first; erasing by_ip first would leave that iterator invalid.
  void DelByIP(const net::IpAddr& ip) override {
    auto it = by_ip.find(ip.String());
    if (it == by_ip.end()) return;
    by_host.erase(it->second);
    by_ip.erase(it);
  }
  Status FlushFakeIP() override {
    // Fails before touching either map, so the pairs survive a failed flush.
    if (fail_flush) return Fail("cache file closed");
    by_host.clear();
    by_ip.clear();
    return Ok();
  }
  std::map<std::string, net::IpAddr> by_host;
  std::map<std::string, std::string> by_ip;
  bool fail_flush = false;
};

TEST(PoolTest, AllocatesInOrderAndKeepsNames) {
  auto pool = Pool::New(P("198.18.0.1/16"), 1000).value();
  EXPECT_EQ(pool->Gateway(), Ip("198.18.0.1"));
  EXPECT_EQ(pool->Broadcast(), Ip("198.18.255.255"));
  EXPECT_EQ(pool->IPNet().String(), "198.18.0.1/16");
  EXPECT_EQ(pool->Lookup("a.example"), Ip("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("b.example"), Ip("198.18.0.5"));
  // Case is ignored and a known name uses up no address, which is why c.example gets .6 and not
  // .7.
  EXPECT_EQ(pool->Lookup("A.EXAMPLE"), Ip("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("c.example"), Ip("198.18.0.6"));
  EXPECT_EQ(pool->LookBack(Ip("198.18.0.5")).value(), "b.example");
  // The address lies inside the range but was not handed out, so there is no name for it.
  EXPECT_FALSE(pool->LookBack(Ip("198.18.0.9")));
  ASSERT_TRUE(pool->FlushFakeIP());
  // Flushing also rewinds the position, so allocation is back at .4 instead of going on at .7.
  EXPECT_EQ(pool->Lookup("z.example"), Ip("198.18.0.4"));
}

TEST(PoolTest, WrapsAroundAndTakesTheAddressFromItsOwner) {
  EXPECT_EQ(Pool::New(P("10.0.0.0/30"), 10).error().Message(), "ipnet don't have valid ip");
  // A /29 covers .0 to .7, which leaves .4, .5 and .6 to hand out, so the fourth name wraps
  // around.
  auto pool = Pool::New(P("10.0.0.0/29"), 10).value();
  EXPECT_EQ(pool->Lookup("n1"), Ip("10.0.0.4"));
  EXPECT_EQ(pool->Lookup("n2"), Ip("10.0.0.5"));
  EXPECT_EQ(pool->Lookup("n3"), Ip("10.0.0.6"));
  EXPECT_EQ(pool->Lookup("n4"), Ip("10.0.0.4"));  // 10.0.0.7 is never handed out
  // The address now answers with its new owner, not with n1.
  EXPECT_EQ(pool->LookBack(Ip("10.0.0.4")).value(), "n4");
  EXPECT_EQ(pool->Lookup("n1"), Ip("10.0.0.5"));  // n1 lost its address: a new one, taken from n2
  EXPECT_EQ(pool->LookBack(Ip("10.0.0.5")).value(), "n1");

  auto v6 = Pool::New(P("fdfe:dcba:9876::1/64"), 10).value();
  EXPECT_EQ(v6->Lookup("x"), Ip("fdfe:dcba:9876::4"));
}

TEST(PoolTest, MemoryStoreForgetsLeastRecentlyUsed) {
  // Room for three pairs: a, b and c fill it with .4, .5 and .6.
  auto pool = Pool::New(P("198.18.0.0/16"), 3).value();
  pool->Lookup("a");
  pool->Lookup("b");
  pool->Lookup("c");
  pool->Lookup("a");  // recent again
  pool->Lookup("d");  // evicts b
  // This was b's address.
  EXPECT_FALSE(pool->LookBack(Ip("198.18.0.5")));
  EXPECT_EQ(pool->LookBack(Ip("198.18.0.4")).value(), "a");
}

TEST(PoolTest, CloneFromCarriesPairsAndPositionOnlyForTheSameRange) {
  auto old_pool = Pool::New(P("198.18.0.0/16"), 100).value();
  old_pool->Lookup("a");
  old_pool->Lookup("b");
  auto same = Pool::New(P("198.18.0.0/16"), 100).value();
  same->CloneFrom(*old_pool);
  EXPECT_EQ(same->LookBack(Ip("198.18.0.5")).value(), "b");
  // The old pool stopped at .5, and that position came along with the pairs.
  EXPECT_EQ(same->Lookup("c"), Ip("198.18.0.6"));
  // Same base address but a different length, which already counts as another range.
  auto other = Pool::New(P("198.18.0.0/24"), 100).value();
  other->CloneFrom(*old_pool);
  EXPECT_EQ(other->LookBack(Ip("198.18.0.4")).value(), "a");
  // Position not carried: the next address starts over and replaces a's pair.
  EXPECT_EQ(other->Lookup("c"), Ip("198.18.0.4"));
}

TEST(PoolTest, CacheFileStateSurvivesARestart) {
  auto bucket = std::make_shared<FakeBucket>();
  {
    auto pool = Pool::New(P("198.18.0.0/16"), 0, bucket).value();
    pool->Lookup("a");
    pool->Lookup("b");
    // Saves the position. Pairs found without one are thrown away by the next pool, as the last
    // block shows.
    pool->StoreState();
  }
  {
    auto pool = Pool::New(P("198.18.0.0/16"), 0, bucket).value();
    EXPECT_EQ(pool->Lookup("a"), Ip("198.18.0.4"));
    EXPECT_EQ(pool->Lookup("c"), Ip("198.18.0.6"));  // continues after the saved position
    EXPECT_EQ(pool->LookBack(Ip("198.18.0.5")).value(), "b");
    // Leaves a saved state of the old range behind for the next block to disagree with.
    pool->StoreState();
  }
  {
    // The range changed: the bucket is emptied and allocation starts over.
    auto pool = Pool::New(P("10.10.0.0/16"), 0, bucket).value();
    EXPECT_FALSE(pool->LookBack(Ip("198.18.0.4")));
    EXPECT_EQ(pool->Lookup("c"), Ip("10.10.0.4"));
  }
  {
    // Pairs but no saved position: also start over.
    auto loose = std::make_shared<FakeBucket>();
    // Only the address side is filled, and no pool has stored a position in this bucket.
    loose->PutByIP(Ip("10.10.0.4"), "stale");
    auto pool = Pool::New(P("10.10.0.0/16"), 0, loose).value();
    EXPECT_TRUE(loose->by_ip.empty());
    // A failing flush leaves the position alone.
    pool->Lookup("x");
    loose->fail_flush = true;
    EXPECT_FALSE(pool->FlushFakeIP());
    // x took .4 before the failed flush, so y continues at .5 rather than starting over.
    EXPECT_EQ(pool->Lookup("y"), Ip("10.10.0.5"));
  }
}

class SuffixMatcher : public constant::DomainMatcher {
 public:
  explicit SuffixMatcher(std::string s) : s_(std::move(s)) {}
  // A plain, case-sensitive suffix test: ".lan" matches "nas.lan" but not "lan".
  bool MatchDomain(const std::string& host) const override { return host.ends_with(s_); }

 private:
  std::string s_;
};

class SuffixRule : public constant::Rule {
 public:
  SuffixRule(std::string suffix, std::string target) : suffix_(std::move(suffix)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  // Looks at the host only and ignores the helper. The target is returned even without a match, so
  // callers must check the bool first.
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    return {m.Host.ends_with(suffix_), target_};
  }
  std::string Payload() const override { return suffix_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType{}; }

 private:
  std::string suffix_, target_;
};

TEST(SkipperTest, Modes) {
  // With nothing listed, a whitelist skips every name and a blacklist skips none.
  EXPECT_TRUE((Skipper{{}, {}, FilterMode::kWhiteList}).ShouldSkipped("a.example"));
  EXPECT_FALSE((Skipper{{}, {}, FilterMode::kBlackList}).ShouldSkipped("a.example"));
  Skipper black{{}, {std::make_shared<SuffixMatcher>(".lan")}, FilterMode::kBlackList};
  EXPECT_TRUE(black.ShouldSkipped("nas.lan"));
  EXPECT_FALSE(black.ShouldSkipped("example.com"));
  Skipper rules{{std::make_shared<SuffixRule>("keep.lan", "fake-ip"), std::make_shared<SuffixRule>(".lan", "real-ip")},
                {},
                FilterMode::kRule};
  // The name ends with both suffixes, so the order of the rules decides: the first one says
  // "fake-ip".
  EXPECT_FALSE(rules.ShouldSkipped("keep.lan"));
  EXPECT_TRUE(rules.ShouldSkipped("nas.lan"));
  // No rule matches, and the name then gets a fake address.
  EXPECT_FALSE(rules.ShouldSkipped("example.com"));
}

}  // namespace
}  // namespace bk::fakeip
