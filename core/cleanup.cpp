/*
 * Releases what the outbounds of a replaced configuration still hold. onSetupApplied runs the
 * sequence: idle transports of the previous tables are closed, then WireGuard outbounds that were
 * not carried over, and last the group shapes and delay state are reset. Both clean-ups walk the
 * tables through eachOutbound, which skips null entries but can visit one outbound several times.
 */
#include "core/cleanup.h"

#include "core/delay.h"
#include "core/proxies_actions.h"
#include "engine/adapter/outbound/idle_closer.h"

#include <functional>
#include <set>

namespace bk::core {

namespace {

// Table entries first, then each provider's outbounds in provider order.
void eachOutbound(const tunnel::ProxyTable& proxies, const tunnel::ProxyProviderTable& providers,
                  const std::function<void(const std::string&, const constant::ProxyPtr&)>& visit) {
  for (const auto& [name, p] : proxies) {
    if (p) visit(name, p);
  }
  for (const auto& [_, provider] : providers) {
    if (!provider) continue;
    for (const auto& p : provider->Proxies()) {
      if (p) visit(p->Name(), p);
    }
  }
}

}  // namespace

// The cast is made on the adapter, not on the Proxy record around it. A null record, or an adapter
// that is no IdleCloser, is left alone.
void closeIdleOutbound(const constant::ProxyPtr& p) {
  auto adapter = p ? p->Adapter() : nullptr;
  if (auto* closer = adapter ? dynamic_cast<outbound::IdleCloser*>(adapter.get()) : nullptr) closer->CloseIdle();
}

void closeIdleOutbounds(const tunnel::ProxyTable& proxies, const tunnel::ProxyProviderTable& providers) {
  eachOutbound(proxies, providers, [](const std::string&, const constant::ProxyPtr& p) { closeIdleOutbound(p); });
}

void closeStaleWireGuardOutbounds(const tunnel::ProxyTable& oldProxies,
                                  const tunnel::ProxyProviderTable& oldProviders,
                                  const tunnel::ProxyTable& newProxies,
                                  const tunnel::ProxyProviderTable& newProviders) {
  // Pointers are kept beside the names because a re-created outbound can bear the old name, and
  // only the same object counts as carried on. It is a multimap since providers and the table can
  // repeat a name.
  std::multimap<std::string, const constant::Proxy*> index;
  eachOutbound(newProxies, newProviders,
               [&](const std::string& name, const constant::ProxyPtr& p) { index.emplace(name, p.get()); });
  std::set<const constant::Proxy*> closed;
  eachOutbound(oldProxies, oldProviders, [&](const std::string&, const constant::ProxyPtr& p) {
    if (p->Type() != constant::AdapterType::WireGuard) return;
    auto [lo, hi] = index.equal_range(p->Name());
    for (auto it = lo; it != hi; ++it) {
      if (it->second == p.get()) return;
    }
    // insert reports false for an object already closed, so an outbound listed under two aliases
    // gets a single Close.
    if (closed.insert(p.get()).second) (void)p->Close();
  });
}

void onSetupApplied(const tunnel::TablesPtr& previous, const tunnel::TablesPtr& current) {
  if (previous) {
    closeIdleOutbounds(previous->proxies, previous->proxyProviders);
    static const tunnel::Tables kEmpty;
    // Without current tables, every WireGuard outbound of the previous ones counts as stale.
    const tunnel::Tables& now = current ? *current : kEmpty;
    closeStaleWireGuardOutbounds(previous->proxies, previous->proxyProviders, now.proxies, now.proxyProviders);
  }
  resetGroupShapes();
  resetDelayState();
}

}  // namespace bk::core
