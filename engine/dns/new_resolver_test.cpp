/*
 * Builds resolvers from small configurations and inspects the result without sending a query.
 * Sharing is checked by comparing client pointers, policies by calling Match, and the cache choice
 * by its dynamic type and by filling it past its limit.
 */
#include "engine/dns/new_resolver.h"

#include <gtest/gtest.h>

namespace bk::dns {
namespace {

// The parameters let two servers with the same address differ in client-side options alone.
NameServer Udp(std::string addr, std::map<std::string, std::string> params = {}) {
  NameServer s;
  s.Net = "udp";
  s.Addr = std::move(addr);
  s.Params = std::move(params);
  return s;
}

// Peels wrappers until Unwrap returns null, so clients with different options can be compared by
// the transport beneath.
DnsClientPtr Innermost(DnsClientPtr c) {
  while (auto in = c->Unwrap()) c = std::move(in);
  return c;
}

// Needs a label in front: x.m.test matches, m.test alone does not.
struct Suffix final : constant::DomainMatcher {
  bool MatchDomain(const std::string& host) const override { return host.ends_with(".m.test"); }
};

TEST(NewResolverTest, EmptyConfigurationGivesAResolverWithoutUpstreams) {
  auto r = NewResolver(Config{});
  ASSERT_TRUE(r.Main);
  EXPECT_FALSE(r.Main->Invalid());
  EXPECT_FALSE(r.ProxyServer);
  EXPECT_FALSE(r.Direct);
  EXPECT_EQ(r.Main->Config().ipv6_timeout, Duration(0));
}

// The second fallback server differs from the second main server only in its parameters, so it
// must be a separate client over the same transport. The direct list names that main server
// exactly and gets the very same client.
TEST(NewResolverTest, UpstreamsAreSharedAcrossLists) {
  Config cfg;
  cfg.NameServers = {Udp("192.0.2.1:53"), Udp("192.0.2.2:53")};
  cfg.FallbackServers = {Udp("192.0.2.1:53"), Udp("192.0.2.2:53", {{"ecs", "198.51.100.0/24"}})};
  cfg.DirectNameServers = {Udp("192.0.2.2:53")};
  cfg.IPv6Timeout = 250;
  auto r = NewResolver(cfg);
  const auto& m = r.Main->Config();
  ASSERT_EQ(m.main.size(), 2u);
  ASSERT_EQ(m.fallback.size(), 2u);
  EXPECT_EQ(m.fallback[0], m.main[0]);
  // Another client-side option: its own client over the same transport.
  EXPECT_NE(m.fallback[1], m.main[1]);
  EXPECT_EQ(Innermost(m.fallback[1]), Innermost(m.main[1]));
  ASSERT_TRUE(r.Direct);
  EXPECT_EQ(r.Direct->Config().main.at(0), m.main[1]);
  EXPECT_TRUE(r.Direct->Config().policy.empty());
  EXPECT_EQ(m.ipv6_timeout, std::chrono::milliseconds(250));
}

// Five entries become three policies: a trie with the first domain, the matcher, and a trie with
// the last two. The malformed name is dropped without breaking its group.
TEST(NewResolverTest, PolicyListKeepsTrieGroupsAndMatchersInOrder) {
  Config cfg;
  cfg.NameServers = {Udp("192.0.2.1:53")};
  cfg.NameServerPolicy = {
      {"+.a.test", nullptr, {Udp("192.0.2.10:53")}},
      {"bad..name", nullptr, {Udp("192.0.2.11:53")}},
      {"", std::make_shared<Suffix>(), {Udp("192.0.2.12:53")}},
      {"b.test", nullptr, {Udp("192.0.2.13:53")}},
      {"*.b.test", nullptr, {Udp("192.0.2.1:53")}},
  };
  cfg.DirectNameServers = {Udp("192.0.2.2:53")};
  cfg.DirectFollowPolicy = true;
  auto r = NewResolver(cfg);
  const auto& policy = r.Main->Config().policy;
  ASSERT_EQ(policy.size(), 3u);
  EXPECT_EQ(policy[0]->Match("x.a.test").at(0)->Address(), "udp://192.0.2.10:53");
  EXPECT_TRUE(policy[0]->Match("bad..name").empty());
  EXPECT_TRUE(policy[1]->Match("x.a.test").empty());
  EXPECT_EQ(policy[1]->Match("x.m.test").size(), 1u);
  EXPECT_EQ(policy[2]->Match("b.test").size(), 1u);
  // The policy reuses the main list's client for the same server.
  EXPECT_EQ(policy[2]->Match("x.b.test").at(0), r.Main->Config().main.at(0));
  // Compares shared pointers, so it passes only if both resolvers hold the same policy objects.
  EXPECT_EQ(r.Direct->Config().policy, policy);
}

TEST(NewResolverTest, CacheAlgorithmAndSize) {
  Config cfg;
  cfg.CacheAlgorithm = "arc";
  EXPECT_TRUE(dynamic_cast<ArcDnsCache*>(NewCache(cfg).get()));
  cfg.CacheAlgorithm = "ARC";
  EXPECT_TRUE(dynamic_cast<LruDnsCache*>(NewCache(cfg).get()));
  // A negative size: no limit.
  cfg.CacheMaxSize = -1;
  auto c = NewCache(cfg);
  // 5000 entries exceed the default of 4096, so the oldest key survives only if there is no limit.
  for (int i = 0; i < 5000; ++i) c->SetWithExpire(std::to_string(i), Message{}, SysTime{});
  EXPECT_TRUE(c->GetWithExpire("0"));
  cfg.CacheMaxSize = 0;
  c = NewCache(cfg);
  // One entry more than the default size pushes out exactly the oldest key, "0", and leaves "1".
  for (int i = 0; i < 4097; ++i) c->SetWithExpire(std::to_string(i), Message{}, SysTime{});
  EXPECT_FALSE(c->GetWithExpire("0"));
  EXPECT_TRUE(c->GetWithExpire("1"));
}

}  // namespace
}  // namespace bk::dns
