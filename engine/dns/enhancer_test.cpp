/*
 * Checks the enhancer at three levels: its own answers about fake addresses and names, the handing
 * over of state to a successor or through a cache file, and the handler chain built from it. The
 * tests get addresses from a pool and then look them up again, which exercises both directions.
 * Serve runs a handler to completion on an io_context of its own, so the chain tests need no
 * server.
 */
#include "engine/dns/enhancer.h"

#include "engine/component/profile/cachefile/cachefile.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {
namespace {

namespace cachefile = component::profile::cachefile;
using namespace dnsmsg;

net::IpAddr Ip(std::string_view s) { return net::IpAddr::Parse(s).value(); }

// No store is passed, unlike in the cache file test. value() is used without a check because the
// prefixes are constants of the tests.
std::shared_ptr<fakeip::Pool> MemPool(std::string_view cidr) {
  return fakeip::Pool::New(fakeip::Prefix::Parse(cidr).value(), 1000).value();
}

TEST(EnhancerTest, FakeIpTestsFollowModeAndFamilies) {
  EnhancerConfig cfg;
  cfg.EnhancedMode = DNSMode::kFakeIP;
  cfg.FakeIPPool = MemPool("198.18.0.1/16");
  cfg.FakeIPPool6 = MemPool("fc00::/18");
  // Zero is below the floor, so New is expected to raise it to 1.
  cfg.FakeIPTTL = 0;
  cfg.IPv6 = false;
  auto e = ResolverEnhancer::New(cfg);
  EXPECT_EQ(e->fakeIPTTL(), 1u);
  EXPECT_TRUE(e->MappingEnabled());
  EXPECT_FALSE(e->fakeIPPool6()) << "IPv6 off drops the IPv6 pool";
  EXPECT_FALSE(e->IsFakeIP(Ip("198.18.0.1")));
  EXPECT_FALSE(e->IsFakeIP(Ip("198.18.255.255")));
  EXPECT_TRUE(e->IsFakeIP(Ip("198.18.0.2")));
  EXPECT_FALSE(e->IsFakeIP(Ip("198.19.0.2")));
  EXPECT_FALSE(e->IsFakeIP(Ip("fc00::5")));

  auto ip = e->fakeIPPool()->Lookup("a.test");
  EXPECT_EQ(e->FindHostByIP(ip), "a.test");
  EXPECT_TRUE(e->FlushFakeIP());
  // The flush removed the pair, and the mapping never held this address, so no source knows the
  // name any more.
  EXPECT_FALSE(e->FindHostByIP(ip));

  cfg.IPv6 = true;
  auto e6 = ResolverEnhancer::New(cfg);
  EXPECT_TRUE(e6->IsFakeIP(Ip("fc00::5")));

  // redir-host: no fake addresses, names from the mapping only.
  cfg.EnhancedMode = DNSMode::kMapping;
  auto m = ResolverEnhancer::New(cfg);
  // The pools are still set in this mode; the answer is false because IsFakeIP checks the mode
  // first.
  EXPECT_FALSE(m->IsFakeIP(Ip("198.18.0.2")));
  m->mapping()->Set("192.0.2.1", "real.test");
  EXPECT_EQ(m->FindHostByIP(Ip("192.0.2.1")), "real.test");

  cfg.EnhancedMode = DNSMode::kNormal;
  auto n = ResolverEnhancer::New(cfg);
  EXPECT_FALSE(n->MappingEnabled());
  EXPECT_FALSE(n->mapping());
  EXPECT_FALSE(n->fakeIPPool());
  // With no pools there is nothing to flush, which counts as success.
  EXPECT_TRUE(n->FlushFakeIP());
}

TEST(EnhancerTest, PatchFromCarriesMappingAndPoolPosition) {
  EnhancerConfig cfg;
  cfg.EnhancedMode = DNSMode::kFakeIP;
  cfg.FakeIPPool = MemPool("198.18.0.1/16");
  auto old = ResolverEnhancer::New(cfg);
  auto a = old->fakeIPPool()->Lookup("a.test");
  old->mapping()->Set("192.0.2.1", "real.test");

  // A second pool object is needed, since PatchFrom skips a pool that both enhancers share.
  cfg.FakeIPPool = MemPool("198.18.0.1/16");
  auto next = ResolverEnhancer::New(cfg);
  next->PatchFrom(*old);
  EXPECT_EQ(next->fakeIPPool()->Lookup("a.test"), a);
  // The same address for a.test shows the pairs were copied; b.test getting the one after it shows
  // the allocation position came along too.
  EXPECT_EQ(next->fakeIPPool()->Lookup("b.test"), a.Next());
  EXPECT_EQ(next->FindHostByIP(Ip("192.0.2.1")), "real.test");
}

// The pairs and the allocation position live in the cache file, so a
// restarted engine gives the same names the same addresses.
TEST(EnhancerTest, CacheFilePoolSurvivesARestart) {
  auto dir = support::TempDir::Create("fakeip").value();
  auto path = dir->Sub("cache.db");
  auto prefix = fakeip::Prefix::Parse("198.18.0.1/16").value();
  net::IpAddr a, b;
  {
    auto file = cachefile::CacheFile::Open(path);
    ASSERT_TRUE(file->HasDB());
    EnhancerConfig cfg;
    cfg.EnhancedMode = DNSMode::kFakeIP;
    cfg.FakeIPPool = fakeip::Pool::New(prefix, 1000, std::make_shared<cachefile::FakeIpStore>(file, "fakeip")).value();
    auto e = ResolverEnhancer::New(cfg);
    a = e->fakeIPPool()->Lookup("a.test");
    b = e->fakeIPPool()->Lookup("b.test");
    // Saves the pool state while the file is still open.
    e->StoreFakePoolState();
    ASSERT_TRUE(file->Close());
  }
  auto file = cachefile::CacheFile::Open(path);
  ASSERT_TRUE(file->HasDB());
  EnhancerConfig cfg;
  cfg.EnhancedMode = DNSMode::kFakeIP;
  cfg.FakeIPPool = fakeip::Pool::New(prefix, 1000, std::make_shared<cachefile::FakeIpStore>(file, "fakeip")).value();
  auto e = ResolverEnhancer::New(cfg);
  EXPECT_EQ(e->FindHostByIP(a), "a.test");
  EXPECT_EQ(e->fakeIPPool()->Lookup("b.test"), b);
  // A new name continues after the last address given out before the restart instead of starting
  // over.
  EXPECT_EQ(e->fakeIPPool()->Lookup("c.test"), b.Next());
  (void)file->Close();
}

// run() returns when no work is left, and by then the callback has filled out. The query is only
// referenced, and it outlives the run because the caller holds it.
Result<Message> Serve(const Handler& h, const Message& q) {
  boost::asio::io_context io;
  std::optional<Result<Message>> out;
  boost::asio::co_spawn(io, h(Context::Background(), q), [&](std::exception_ptr e, Result<Message> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

// The chain follows the mode: fake answers with the TTL floor in fake-ip
// mode; AAAA gets an empty answer when the IPv6 pool was dropped.
TEST(EnhancerTest, HandlerChainFollowsTheMode) {
  EnhancerConfig cfg;
  cfg.EnhancedMode = DNSMode::kFakeIP;
  cfg.FakeIPPool = MemPool("198.18.0.1/16");
  cfg.FakeIPPool6 = MemPool("fc00::/18");
  // A negative TTL takes the same path as zero, so the answer below carries 1.
  cfg.FakeIPTTL = -5;
  auto e = ResolverEnhancer::New(cfg);
  auto upstream = Resolver::New(ResolverConfig{});
  auto h = NewHandler(upstream, *e, nullptr, nullptr);
  auto a = Serve(h, Message::Query("a.test.", type::kA, 3));
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->answer.size(), 1u);
  EXPECT_EQ(a->answer[0].ttl, 1u);
  EXPECT_EQ(a->header.id, 3);
  auto ip = net::IpAddr::V4(std::get<rdata::A>(a->answer[0].data).addr);
  EXPECT_TRUE(e->IsFakeIP(ip));
  // The name comes back without the trailing dot of the query.
  EXPECT_EQ(e->FindHostByIP(ip), "a.test");
  auto aaaa = Serve(h, Message::Query("a.test.", type::kAAAA, 4));
  ASSERT_TRUE(aaaa) << aaaa.error().Message();
  EXPECT_TRUE(aaaa->answer.empty());

  // Normal mode: straight to the resolver, which has no upstreams here.
  cfg.EnhancedMode = DNSMode::kNormal;
  auto n = ResolverEnhancer::New(cfg);
  auto plain = Serve(NewHandler(upstream, *n, nullptr, nullptr), Message::Query("a.test.", type::kA, 5));
  // Either an error or an empty answer will do; what matters is that no fake address appears.
  EXPECT_TRUE(!plain || plain->answer.empty());
}

}  // namespace
}  // namespace bk::dns
