/*
 * Follows the hops of a connection by name: from a group to its current choice, from any other
 * proxy to its dialer proxy, until a name is empty, unknown or already visited. One walk looks for
 * a given name, another for a hop without UDP, and the list of dependents starts the first walk
 * from the dialer of each proxy that has one. Both action handlers hold the setup lock for the
 * whole walk.
 */
#include "core/dialer_actions.h"

#include "core/connections.h"
#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "core/proxies_actions.h"
#include "engine/common/text/json_writer.h"
#include "engine/common/async/runtime.h"
#include "engine/component/resolver/facade.h"
#include "engine/tunnel/tunnel.h"

#include <algorithm>
#include <unordered_set>

namespace bk::core {

namespace {

namespace asio = boost::asio;

// The next hop: a group's current choice, else the dialer proxy.
std::string nextHop(const constant::ProxyPtr& p) {
  if (auto* g = asGroup(p)) return g->Now();
  return p->ProxyInfo().DialerProxy;
}

}  // namespace

bool resolvesThrough(const std::string& start, const std::string& target) {
  std::unordered_set<std::string> visited;
  std::string name = start;
  while (!name.empty() && !visited.contains(name)) {
    // Compared before the lookup, so a name that is in no table still matches when a chain refers
    // to it.
    if (name == target) return true;
    visited.insert(name);
    auto p = lookupProxy(name);
    if (!p) return false;
    name = nextHop(p);
  }
  return false;
}

std::vector<std::string> dialerDependents(const std::string& name) {
  auto tables = tunnel::CurrentTables();
  if (!tables) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto consider = [&](const std::string& key, const constant::ProxyPtr& p) {
    // The first entry of a key wins, so a provider's proxy is skipped when the main table has the
    // same name. Groups are passed through on a walk but are not listed.
    if (!p || !seen.insert(key).second || asGroup(p)) return;
    std::string via = p->ProxyInfo().DialerProxy;
    // The walk starts at the dialer and not at the proxy itself, so a proxy depends on itself only
    // in a loop, as X does when X dials through Y and Y through X.
    if (!via.empty() && resolvesThrough(via, name)) out.push_back(key);
  };
  for (const auto& [key, p] : tables->proxies) consider(key, p);
  for (const auto& [_, provider] : tables->proxyProviders) {
    if (!provider) continue;
    for (const auto& p : provider->Proxies()) {
      if (p) consider(p->Name(), p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool dialerSupportsUDP(const std::string& start) {
  std::unordered_set<std::string> visited;
  std::string name = start;
  while (!name.empty() && !visited.contains(name)) {
    visited.insert(name);
    auto p = lookupProxy(name);
    if (!p) break;
    // A group is not asked; its chosen member is the next hop and decides.
    if (!asGroup(p) && !p->SupportUDP()) return false;
    name = nextHop(p);
  }
  return true;
}

void installDialerHandlers() {
  setDialerDependentsSource(dialerDependents);
  setResetResolverConnections([] { resolver::ResetConnection(async::Runtime::Default().NextExecutor()); });
  registerHandler("getDialerDependents", [](const Call& c) -> asio::awaitable<void> {
    // The guard lives to the end of the coroutine, so the answer is sent under the lock too.
    auto guard = co_await setupMu().Lock();
    std::string out;
    text::JsonWriter w(out);
    w.BeginArray();
    for (const auto& n : dialerDependents(c.text())) w.String(n);
    w.EndArray();
    c.answer(JsonText{std::move(out)});
  });
  registerHandler("checkDialerUdp", [](const Call& c) -> asio::awaitable<void> {
    auto guard = co_await setupMu().Lock();
    c.answer(dialerSupportsUDP(c.text()));
  });
}

}  // namespace bk::core
