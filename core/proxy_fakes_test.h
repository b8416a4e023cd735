// Outbounds and groups for the proxies, delay, dialer and clean-up tests:
// the group fakes of the groups package plus settable dialer proxies,
// tests that wait on a real timer, and helpers to install the tables.
#pragma once

#include "engine/adapter/adapter.h"
#include "engine/adapter/outboundgroup/load_balance.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/outboundgroup/test_fakes_test.h"
#include "engine/adapter/outboundgroup/url_test_group.h"
#include "engine/tunnel/tunnel.h"

#include <boost/asio/steady_timer.hpp>

namespace bk::core::testing {

using outboundgroup::testing::AsProxies;
using outboundgroup::testing::BaseOpt;
using outboundgroup::testing::FakeProvider;
using outboundgroup::testing::FakeProxy;

// A member with a dialer proxy, and a URL test that takes `hold` of real
// time while counting how many run at once.
class ChainProxy : public FakeProxy {
 public:
  // An empty via stands for no dialer proxy; tests build chains by giving the name of another
  // outbound.
  ChainProxy(std::string name, std::string via = "", constant::AdapterType type = constant::AdapterType::Socks5)
      : FakeProxy(std::move(name), type), via_(std::move(via)) {}
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo i;
    i.DialerProxy = via_;
    return i;
  }
  constant::awaitable<Result<std::uint16_t>> URLTest(ContextPtr ctx, std::string, constant::StatusRanges) override {
    int now = ++running;
    int seen = peak.load();
    // Raises peak to now unless it is already as high. A failed exchange reloads seen, so with now
    // at 3 and seen at 1, another thread storing 4 ends the loop.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, hold);
    // as_tuple delivers a timer error as a value instead of an exception, so the counters below
    // are updated either way.
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    --running;
    ++tests;
    // Looked at only after the wait, so a cancelled test still takes the full hold and is still
    // counted in tests.
    if (ctx->Err()) co_return Fail("context canceled");
    co_return delay;
  }
  Status Close() override {
    ++closes;
    return Ok();
  }

  // Static, so they count across all instances, and peak keeps its value until a test sets it
  // back.
  static inline std::atomic<int> running{0}, peak{0};
  std::atomic<int> tests{0}, closes{0};
  std::uint16_t delay = 42;
  std::chrono::milliseconds hold{2};

 private:
  std::string via_;
};

inline std::shared_ptr<FakeProvider> Provider(std::string name, std::vector<constant::ProxyPtr> members) {
  return std::make_shared<FakeProvider>(std::move(name), std::move(members));
}

inline constant::ProxyPtr Selector(std::string name, std::vector<constant::ProxyPtr> members,
                                   std::string testUrl = "") {
  outboundgroup::KindOption k;
  k.TestUrl = testUrl.empty() ? outboundgroup::DefaultTestURL() : testUrl;
  // The group's single provider bears the group's own name. value() throws if the group cannot be
  // built, which fails the test at once.
  auto g = outboundgroup::NewSelector("", BaseOpt(name, {Provider(name, std::move(members))}), k).value();
  return adapter::NewProxy(g);
}

inline constant::ProxyPtr UrlTest(std::string name, std::vector<constant::ProxyPtr> members) {
  outboundgroup::KindOption k;
  k.TestUrl = "http://t/";
  auto g = outboundgroup::NewURLTest(0, BaseOpt(name, {Provider(name, std::move(members))}), k).value();
  return adapter::NewProxy(g);
}

inline constant::ProxyPtr LoadBalance(std::string name, std::vector<constant::ProxyPtr> members) {
  outboundgroup::KindOption k;
  k.TestUrl = "http://t/";
  auto g =
      outboundgroup::NewLoadBalance("consistent-hashing", "", BaseOpt(name, {Provider(name, std::move(members))}), k)
          .value();
  return adapter::NewProxy(g);
}

// Replaces both tables as a whole, so Install({}) empties them. Entries must not be null, and for
// a repeated name the later one wins.
inline void Install(std::vector<constant::ProxyPtr> entries, tunnel::ProxyProviderTable providers = {}) {
  tunnel::ProxyTable t;
  for (auto& p : entries) t[p->Name()] = p;
  tunnel::UpdateProxies(std::move(t), std::move(providers));
}

}  // namespace bk::core::testing
