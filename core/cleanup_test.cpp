/*
 * Checks which outbounds of an old configuration get closed and how often. Each Outbound pairs a
 * counting adapter with the Proxy record that goes into the tables, so a test acts through the
 * record and reads the result from the adapter.
 */
#include "core/cleanup.h"

#include "core/proxy_fakes_test.h"
#include "engine/adapter/outbound/idle_closer.h"

#include <gtest/gtest.h>

namespace bk::core {
namespace {

using namespace testing;

class IdleProxy : public ChainProxy, public outbound::IdleCloser {
 public:
  using ChainProxy::ChainProxy;
  // Counted apart from closes, so a test can tell an idle clean-up from a full Close.
  void CloseIdle() override { ++idleCloses; }
  std::atomic<int> idleCloses{0};
};

// The table holds Proxy records over adapters, as the engine's does.
struct Outbound {
  explicit Outbound(std::string name, constant::AdapterType t = constant::AdapterType::WireGuard)
      : adapter(std::make_shared<IdleProxy>(name, "", t)), proxy(adapter::NewProxy(adapter)) {}
  // Shared with the record below, which keeps the counters readable after the call under test.
  std::shared_ptr<IdleProxy> adapter;
  constant::ProxyPtr proxy;
};

TEST(OutboundCleanup, IdleTransportsOfThePreviousConfiguration) {
  Outbound trojan("t", constant::AdapterType::Trojan), inProvider("p", constant::AdapterType::Vmess);
  tunnel::ProxyTable old{{"t", trojan.proxy}};
  tunnel::ProxyProviderTable providers{{"prov", Provider("prov", {inProvider.proxy})}};
  closeIdleOutbounds(old, providers);
  EXPECT_EQ(trojan.adapter->idleCloses.load(), 1);
  EXPECT_EQ(inProvider.adapter->idleCloses.load(), 1);
  EXPECT_EQ(trojan.adapter->closes.load(), 0) << "only idle transports are closed";
}

TEST(OutboundCleanup, StaleWireGuardOutboundsCloseOnce) {
  // The type defaults to WireGuard, so only the Shadowsocks outbound is exempt by type, although
  // the new tables lack it too.
  Outbound kept("wg-kept"), recreated("wg-new"), twice("wg-twice"), other("ss", constant::AdapterType::Shadowsocks);
  Outbound replacement("wg-new");
  // The same provider object goes into the old and the new tables, so the outbound is found again
  // by pointer.
  auto keptProvider = Provider("keep", {kept.proxy});
  tunnel::ProxyTable old{{"wg-new", recreated.proxy}, {"alias-a", twice.proxy}, {"alias-b", twice.proxy},
                         {"ss", other.proxy}};
  tunnel::ProxyProviderTable oldProviders{{"keep", keptProvider}, {"p2", Provider("p2", {twice.proxy})}};
  // Same name as the old entry but another object: matching by name alone would wrongly keep the
  // old one open.
  tunnel::ProxyTable now{{"wg-new", replacement.proxy}};
  tunnel::ProxyProviderTable nowProviders{{"keep", keptProvider}};

  closeStaleWireGuardOutbounds(old, oldProviders, now, nowProviders);
  EXPECT_EQ(kept.adapter->closes.load(), 0) << "a provider taken over unchanged keeps its outbound";
  EXPECT_EQ(recreated.adapter->closes.load(), 1) << "re-created under the same name: the old object closes";
  EXPECT_EQ(twice.adapter->closes.load(), 1) << "listed three times, closed once";
  EXPECT_EQ(other.adapter->closes.load(), 0);
  EXPECT_EQ(replacement.adapter->closes.load(), 0);
}

}  // namespace
}  // namespace bk::core
