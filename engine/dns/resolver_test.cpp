/*
 * Runs the resolver against in-process upstreams on one io_context and a fake clock, so no network
 * or real waiting is involved. A test builds scripted clients, hands them to the resolver as main,
 * fallback or policy upstreams, and drives a lookup to its end through the fixture. Results are
 * judged by the records returned and by the clients' call counters, which tell a cached or shared
 * answer from a new exchange. Cache, counters and clock carry over between the steps of a test, so
 * their order matters.
 */
#include "engine/dns/resolver.h"

#include "engine/dns/msg.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

// Designated initializers leave the other settings at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;
using namespace std::chrono_literals;

// Answers every question with fixed records after a number of scheduler
// rounds (or after a fake-clock delay for AAAA when asked to).
class ScriptedClient : public DnsClient {
 public:
  ScriptedClient(std::string name, std::vector<RR> records, int yields = 0)
      : name_(std::move(name)), records_(std::move(records)), yields_(yields) {}
  std::string Address() const override { return name_; }
  // The call is counted before the waits and the failure check, so calls also includes exchanges
  // that fail or that the caller stops waiting for.
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr, const Message& q) override {
    ++calls;
    auto ex = co_await asio::this_coro::executor;
    // Each post sends the coroutine to the back of the queue, so other ready tasks run while this
    // exchange is still open.
    for (int i = 0; i < yields_; ++i) co_await asio::post(ex, asio::use_awaitable);
    if (q.question[0].qtype == type::kAAAA && aaaa_delay > Duration::zero()) co_await DefaultClock().Sleep(aaaa_delay);
    if (fail) co_return Fail(name_ + " down");
    Message r = q.Reply();
    for (auto rr : records_) {
      // Addresses of the other family are left out, but a CNAME passes for both, and a question of
      // another type such as TXT gets the whole list.
      if (q.question[0].qtype == type::kAAAA && rr.rtype == type::kA) continue;
      if (q.question[0].qtype == type::kA && rr.rtype == type::kAAAA) continue;
      // The scripted records carry a placeholder owner name; rr is a copy, so the script itself
      // stays unchanged.
      rr.name = q.question[0].name;
      r.answer.push_back(rr);
    }
    co_return r;
  }
  std::atomic<int> calls{0};
  Duration aaaa_delay{0};
  bool fail = false;

 private:
  std::string name_;
  std::vector<RR> records_;
  int yields_;
};

// Matches IPv4 addresses whose first byte is 10, which covers what A() makes and not what A8()
// makes. Used as a fallback IP filter, a match means the main answer is rejected.
class PrefixFilter : public constant::IpMatcher {
 public:
  bool MatchIp(const net::IpAddr& ip) const override { return ip.Is4() && ip.As4()[0] == 10; }
};
class NameIs : public constant::DomainMatcher {
 public:
  explicit NameIs(std::string n) : n_(std::move(n)) {}
  bool MatchDomain(const std::string& host) const override { return host == n_; }

 private:
  std::string n_;
};

RR A(std::uint8_t last, std::uint32_t ttl = 300) { return RR::MakeA("x.", ttl, {10, 0, 0, last}); }
RR A8(std::uint32_t ttl = 300) { return RR::MakeA("x.", ttl, {8, 8, 8, 8}); }

struct ResolverTest : ::testing::Test {
  // Declared before io so that it is destroyed after it: coroutines still held by the io_context
  // go away while the fake clock is in place.
  ScopedFakeClock clock;
  asio::io_context io;

  // Polls until the task has delivered its result, for at most 1000 rounds. With advance set, each
  // unfinished round moves the clock by 10 ms, which gives sleeping tasks up to 10 s of fake time;
  // without it, a task that waits on the clock does not finish.
  template <class T>
  T Run(async::awaitable<T> task, bool advance = false) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    for (int i = 0; i < 1000 && !out; ++i) {
      // An io_context that ran out of work is stopped, and poll does nothing on it until restart
      // is called.
      io.restart();
      io.poll();
      if (!out && advance) clock->Advance(10ms);
    }
    io.restart();
    io.poll();  // background work started by the call
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  std::string Ips(const Result<std::vector<net::IpAddr>>& r) {
    if (!r) return "error: " + r.error().Message();
    std::string s;
    for (const auto& ip : *r) s += (s.empty() ? "" : " ") + ip.String();
    return s;
  }
};

// The lowest TTL, 60 s, decides when the entry expires. After 50 s the records show 60 - 50 = 10
// and 300 - 50 = 250; after 61 s the entry is stale and is still served, with both TTLs set to 1.
TEST_F(ResolverTest, CacheLowersTtlsAndServesStaleWhileRefreshing) {
  auto up = std::make_shared<ScriptedClient>("up", std::vector<RR>{A8(60), RR::MakeCNAME("x.", 300, "y.")});
  auto r = Resolver::New({.main = {up}});
  Message q = Message::Query("a.example", type::kA, 1);
  ASSERT_TRUE(Run(r->ExchangeContext(Context::Background(), q)));
  EXPECT_EQ(up->calls, 1);
  clock->Advance(50s);
  auto hit = Run(r->ExchangeContext(Context::Background(), q)).value();
  EXPECT_EQ(up->calls, 1);
  EXPECT_EQ(MinimalTTL(hit.answer), 10u);
  EXPECT_EQ(hit.answer[1].ttl, 250u);
  clock->Advance(11s);
  auto stale = Run(r->ExchangeContext(Context::Background(), q)).value();
  EXPECT_EQ(stale.answer[0].ttl, 1u);
  EXPECT_EQ(stale.answer[1].ttl, 1u);
  EXPECT_EQ(up->calls, 2);  // refreshed in the background
  // The clock has not moved since the refresh, so the new entry shows its full 60 s.
  auto fresh = Run(r->ExchangeContext(Context::Background(), q)).value();
  EXPECT_EQ(fresh.answer[0].ttl, 60u);
  EXPECT_FALSE(Run(r->ExchangeContext(Context::Background(), Message{})));
}

TEST_F(ResolverTest, IdenticalQuestionsInFlightAskOnce) {
  // Twenty scheduler rounds keep the first exchange open long enough for the second caller to join
  // it.
  auto up = std::make_shared<ScriptedClient>("up", std::vector<RR>{A8()}, 20);
  auto r = Resolver::New({.main = {up}});
  Message q = Message::Query("same.example", type::kTXT, 1);
  std::optional<Result<Message>> a, b;
  asio::co_spawn(io, r->ExchangeContext(Context::Background(), q), [&](std::exception_ptr, Result<Message> m) { a = m; });
  asio::co_spawn(io, r->ExchangeContext(Context::Background(), q), [&](std::exception_ptr, Result<Message> m) { b = m; });
  io.run();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(up->calls, 1);
  EXPECT_EQ(**a, **b);
}

TEST_F(ResolverTest, FallbackWhenMainIsFilteredOrEmpty) {
  auto main = std::make_shared<ScriptedClient>("main", std::vector<RR>{A(1)});
  auto fb = std::make_shared<ScriptedClient>("fallback", std::vector<RR>{A8()});
  auto r = Resolver::New({.main = {main}, .fallback = {fb}, .fallback_ip_filters = {std::make_shared<PrefixFilter>()}});
  EXPECT_EQ(Ips(Run(r->LookupIPv4(Context::Background(), "f.example"))), "8.8.8.8");

  fb->fail = true;  // the fallback's error is returned as it is
  // The earlier good answer has to leave the cache, or the lookup could succeed without asking the
  // failing fallback.
  r->ClearCache();
  auto err = Run(r->LookupIPv4(Context::Background(), "f.example"));
  EXPECT_NE(Ips(err).find("fallback down"), std::string::npos);

  // A main answer that succeeds but holds no address is also passed over in favour of the
  // fallback.
  auto cname_only = std::make_shared<ScriptedClient>("main", std::vector<RR>{RR::MakeCNAME("x.", 60, "y.")});
  auto fb2 = std::make_shared<ScriptedClient>("fallback", std::vector<RR>{A8()});
  auto r2 = Resolver::New({.main = {cname_only}, .fallback = {fb2}, .fallback_lazy_query = true});
  EXPECT_EQ(Ips(Run(r2->LookupIPv4(Context::Background(), "c.example"))), "8.8.8.8");
}

TEST_F(ResolverTest, PolicyBypassesFallbackAndFilters) {
  auto main = std::make_shared<ScriptedClient>("main", std::vector<RR>{A8()});
  auto fb = std::make_shared<ScriptedClient>("fallback", std::vector<RR>{A8()});
  // The policy's address lies in the filtered range on purpose: getting it back shows that the
  // filters were not applied.
  auto pol = std::make_shared<ScriptedClient>("policy", std::vector<RR>{A(2)});
  auto r = Resolver::New({.main = {main},
                          .fallback = {fb},
                          .fallback_domain_filters = {std::make_shared<NameIs>("only-fallback.example")},
                          .fallback_ip_filters = {std::make_shared<PrefixFilter>()},
                          .policy = {std::make_shared<DomainMatcherPolicy>(std::make_shared<NameIs>("p.example"),
                                                                           std::vector<DnsClientPtr>{pol})}});
  EXPECT_EQ(Ips(Run(r->LookupIPv4(Context::Background(), "p.example"))), "10.0.0.2");
  EXPECT_EQ(fb->calls, 0);
  EXPECT_EQ(main->calls, 0);
  // Main would give the same address, so only the call counters prove which upstream was asked.
  EXPECT_EQ(Ips(Run(r->LookupIPv4(Context::Background(), "only-fallback.example"))), "8.8.8.8");
  EXPECT_EQ(fb->calls, 1);
  EXPECT_EQ(main->calls, 0);
}

TEST_F(ResolverTest, DualLookupWaitsBoundedForAAAA) {
  auto up = std::make_shared<ScriptedClient>(
      "up", std::vector<RR>{A8(), RR::MakeAAAA("x.", 300, {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
  auto r = Resolver::New({.main = {up}});
  EXPECT_EQ(Ips(Run(r->LookupIP(Context::Background(), "d.example"), true)), "8.8.8.8 2001:db8::1");
  // An address literal is returned as it is, while asking for the wrong family, as on the next
  // line, is an error.
  EXPECT_EQ(Ips(Run(r->LookupIP(Context::Background(), "127.0.0.1"), true)), "127.0.0.1");
  EXPECT_EQ(Ips(Run(r->LookupIPv6(Context::Background(), "127.0.0.1"))), "error: ip version error");

  auto slow = std::make_shared<ScriptedClient>(
      "slow", std::vector<RR>{A8(), RR::MakeAAAA("x.", 300, {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
  // One second is well past the 100 ms that a zero ipv6_timeout selects. At 10 ms a round the
  // limit is reached after about ten rounds, and the lookup returns the IPv4 address alone.
  slow->aaaa_delay = 1s;
  auto r2 = Resolver::New({.ipv6_timeout = Duration::zero(), .main = {slow}});
  EXPECT_EQ(Ips(Run(r2->LookupIP(Context::Background(), "s.example"), true)), "8.8.8.8");

  EXPECT_FALSE(Resolver::New({})->Invalid());
  EXPECT_TRUE(r2->Invalid());
}

}  // namespace
}  // namespace bk::dns
