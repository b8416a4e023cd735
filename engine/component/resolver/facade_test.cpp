/*
 * Runs the lookup and resolve functions against two recording fakes: r is passed in as the
 * caller's resolver, while sys sits in the system resolver slot. Each answer's addresses, together
 * with the asked lists, show which source produced it: the literal itself, the hosts table, r or
 * sys. The slots and switches are process-wide, so the fixture fills them before each of its tests
 * and clears the resolver, the table and the IPv6 switch afterwards.
 */
#include "engine/component/resolver/facade.h"
#include "tests/support/await_sync.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace bk::resolver {
namespace {

using support::AwaitSync;

namespace asio = boost::asio;

net::IpAddr Ip(std::string_view s) { return net::IpAddr::Parse(s).value(); }

// Answers every name with fixed lists and records what it was asked.
struct FakeResolver final : Resolver {
  // Returned by Invalid(), where true means the resolver may be asked; false marks this fake as
  // having no upstreams.
  bool has_upstreams = true;
  std::vector<std::string> asked;
  IpList v4{Ip("192.0.2.9")}, v6{Ip("2001:db8::9")};
  void ClearCache() override {}
  async::awaitable<Result<dnsmsg::Message>> ExchangeContext(ContextPtr, const dnsmsg::Message&) override {
    co_return Fail("unused");
  }
  bool Invalid() const override { return has_upstreams; }
  async::awaitable<Result<IpList>> LookupIP(ContextPtr, std::string host) override {
    asked.push_back("ip " + host);
    IpList all = v4;
    all.insert(all.end(), v6.begin(), v6.end());
    co_return all;
  }
  async::awaitable<Result<IpList>> LookupIPv4(ContextPtr, std::string host) override {
    asked.push_back("v4 " + host);
    co_return v4;
  }
  async::awaitable<Result<IpList>> LookupIPv6(ContextPtr, std::string host) override {
    asked.push_back("v6 " + host);
    co_return v6;
  }
  void ResetConnection() override {}
  async::awaitable<Result<std::vector<std::uint8_t>>> ResolveECH(ContextPtr, std::string) override {
    co_return std::vector<std::uint8_t>{1};
  }
};

struct FacadeTest : ::testing::Test {
  std::shared_ptr<FakeResolver> r = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeResolver> sys = std::make_shared<FakeResolver>();
  void SetUp() override {
    SetBuiltinSystemResolver(sys);
    auto h = std::make_shared<Hosts>();
    // Three shapes of entry: a.test is an alias that ends at an address through b.test, c.test
    // points at d.test, which is not in the table, and six.test has an IPv6 address alone.
    ASSERT_TRUE(h->Insert("a.test", NewHostValue({"b.test"}).value()));
    ASSERT_TRUE(h->Insert("b.test", NewHostValue({"10.0.0.1"}).value()));
    ASSERT_TRUE(h->Insert("c.test", NewHostValue({"d.test"}).value()));
    ASSERT_TRUE(h->Insert("six.test", NewHostValue({"2001:db8::1"}).value()));
    SetStaticHosts(h);
    // Keeps the hosts file of the machine running the tests from answering a name.
    SetSystemHostsEnabled(false);
  }
  void TearDown() override {
    SetBuiltinSystemResolver(nullptr);
    SetStaticHosts(nullptr);
    // Back to the initial state, which the first test checks without setting it; otherwise its
    // result would depend on test order.
    SetIPv6Disabled(true);
  }
  ContextPtr ctx = Context::Background();
};

TEST_F(FacadeTest, Ipv6IsOffBeforeTheFirstConfiguration) {
  EXPECT_TRUE(IPv6Disabled());
  auto v = AwaitSync(LookupIPv6WithResolver(ctx, "x.test", r));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "ipv6 disabled");
}

TEST_F(FacadeTest, HostsAliasesAndFamilies) {
  SetIPv6Disabled(false);
  auto a = AwaitSync(LookupIPWithResolver(ctx, "a.test", r));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, IpList{Ip("10.0.0.1")});
  // Alias target missing from the table: the resolver is asked for the name.
  auto c = AwaitSync(LookupIPWithResolver(ctx, "c.test", r));
  ASSERT_TRUE(c);
  // One IPv4 and one IPv6 address, the fake's combined LookupIP answer.
  EXPECT_EQ(c->size(), 2u);
  // An IPv6-only entry does not answer IPv4 lookups.
  auto six = AwaitSync(LookupIPv4WithResolver(ctx, "six.test", r));
  ASSERT_TRUE(six);
  EXPECT_EQ(*six, r->v4);
  // a.test is missing from the list because the table answered it without reaching r.
  EXPECT_EQ(r->asked, (std::vector<std::string>{"ip c.test", "v4 six.test"}));

  auto v6 = AwaitSync(LookupIPv6WithResolver(ctx, "six.test", r));
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, IpList{Ip("2001:db8::1")});
}

TEST_F(FacadeTest, LiteralsAndTheSystemResolver) {
  SetIPv6Disabled(false);
  r->has_upstreams = false;
  auto one = AwaitSync(LookupIPWithResolver(ctx, "::1", r));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, IpList{Ip("::1")});
  EXPECT_TRUE(sys->asked.empty());
  auto name = AwaitSync(LookupIPWithResolver(ctx, "x.test", nullptr));
  ASSERT_TRUE(name);
  EXPECT_EQ(sys->asked, (std::vector<std::string>{"ip x.test"}));
  // A literal of the wrong family is an error, not a name to pass on to a resolver.
  EXPECT_FALSE(AwaitSync(LookupIPv6WithResolver(ctx, "192.0.2.1", r)));

  SetIPv6Disabled(true);
  // With IPv6 off, the same literal that succeeded above now fails with the family error.
  auto off = AwaitSync(LookupIPWithResolver(ctx, "::1", r));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "ip version error");
  // A mapped literal counts as IPv4, so it passes with IPv6 off and comes back in its plain
  // four-byte form.
  auto mapped = AwaitSync(LookupIPv4WithResolver(ctx, "::ffff:192.0.2.1", r));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, IpList{Ip("192.0.2.1")});
}

TEST_F(FacadeTest, SingleAddressResolution) {
  SetIPv6Disabled(false);
  auto four = AwaitSync(ResolveIPWithResolver(ctx, "x.test", r));
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, Ip("192.0.2.9"));
  auto six = AwaitSync(ResolveIPPrefer6WithResolver(ctx, "x.test", r));
  ASSERT_TRUE(six);
  EXPECT_EQ(*six, Ip("2001:db8::9"));
  // The resolver now succeeds with an empty list, which single-address resolution must turn into
  // an error.
  r->v4.clear();
  auto none = AwaitSync(ResolveIPv4WithResolver(ctx, "x.test", r));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "couldn't find ip: x.test");
  // The message gains the host name, yet the error still matches ErrNoIP, so callers can test for
  // the kind.
  EXPECT_TRUE(none.error().Is(ErrNoIP()));
}

TEST(FacadeEnhancerTest, NoEnhancerFindsNothing) {
  SetActiveEnhancer(nullptr);
  EXPECT_FALSE(FindHostByIP(Ip("198.18.0.2")));
}

}  // namespace
}  // namespace bk::resolver
