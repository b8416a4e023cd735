/*
 * Serves the proxy provider and rule provider routes. For a proxy provider, middleware decodes the
 * name, finds the provider and leaves it in the request's values for the handler; a second pair of
 * steps does the same for a proxy inside it. Each step reads what the one before it stored, so
 * their order matters. Rule providers have a single named route, which does its lookup in the
 * handler.
 */
#include "engine/common/text/json_escape.h"
#include "engine/hub/route/proxies.h"
#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"

namespace bk::hub::route {
namespace {

using constant::provider::ProxyProviderPtr;
using constant::provider::RuleProviderPtr;

// Works only behind findProviderByName: at throws when the key is missing, and any_cast throws
// unless the stored type is exactly this one.
ProxyProviderPtr ProviderOf(const Request& req) {
  return std::any_cast<ProxyProviderPtr>(req.values.at(std::string(kCtxProvider)));
}

Middleware parseProviderName() {
  return [](Request& req, ResponseWriter& w, const Handler& next) {
    return storeNameParam(req, w, next, "providerName", kCtxProviderName);
  };
}

// The provider map is a temporary that storeByName takes by value, so it lives on in that
// coroutine while the rest of the chain runs.
Middleware findProviderByName() {
  return [](Request& req, ResponseWriter& w, const Handler& next) {
    return storeByName(req, w, next, GetSource()->ProxyProviders(), kCtxProviderName, kCtxProvider);
  };
}

// Searches this provider's own proxies, not the global table. With two of the same name the first
// one wins.
Middleware findProviderProxyByName() {
  return [](Request& req, ResponseWriter& w, const Handler& next) -> awaitable<void> {
    auto name = NameOf(req, kCtxProxyName);
    for (const auto& p : ProviderOf(req)->Proxies()) {
      if (p->Name() != name) continue;
      // Uses the key that findProxyByName also fills, which is why getProxy and getProxyDelay can
      // serve both routes.
      req.values[std::string(kCtxProxy)] = p;
      co_await next(req, w);
      co_return;
    }
    RenderError(w, http::status::not_found, kErrNotFound);
  };
}

awaitable<void> getProviders(Request&, ResponseWriter& w) {
  // One source is kept for the list and for each entry's JSON, so a change of source halfway can't
  // mix the two.
  auto src = GetSource();
  RenderNamedTable(w, "providers", src->ProxyProviders(), [&](const ProxyProviderPtr& p) { return src->ProviderJSON(p); });
  co_return;
}

awaitable<void> getProvider(Request& req, ResponseWriter& w) {
  auto j = GetSource()->ProviderJSON(ProviderOf(req));
  if (!j) {
    PlainText(w, http::status::internal_server_error, j.error().Message());
    co_return;
  }
  RenderRawJSON(w, FinishJSON(std::move(*j)));
}

awaitable<void> updateProvider(Request& req, ResponseWriter& w) {
  auto st = co_await ProviderOf(req)->Update();
  if (!st) {
    RenderError(w, http::status::service_unavailable, st.error().Message());
    co_return;
  }
  NoContent(w);
}

// HealthCheck gives no result to look at, so 204 means that the check has run, not that the
// proxies passed.
awaitable<void> healthCheckProvider(Request& req, ResponseWriter& w) {
  co_await ProviderOf(req)->HealthCheck();
  NoContent(w);
}

awaitable<void> getRuleProviders(Request&, ResponseWriter& w) {
  auto src = GetSource();
  RenderNamedTable(w, "providers", src->RuleProviders(), [&](const RuleProviderPtr& p) { return src->RuleProviderJSON(p); });
  co_return;
}

awaitable<void> updateRuleProvider(Request& req, ResponseWriter& w) {
  // The map must stay a local: the iterator into it is used until Update has finished.
  auto providers = GetSource()->RuleProviders();
  auto it = providers.find(getEscapeParam(req, "name"));
  if (it == providers.end()) {
    RenderError(w, http::status::not_found, kErrNotFound);
    co_return;
  }
  auto st = co_await it->second->Update();
  if (!st) {
    RenderError(w, http::status::service_unavailable, st.error().Message());
    co_return;
  }
  NoContent(w);
}

}  // namespace

// Under a provider, the fixed "healthcheck" segment wins over "{name}". A request for
// /sub/x/healthcheck passes four steps: provider name, provider, proxy name, proxy.
std::shared_ptr<Router> proxyProviderRouter() {
  auto r = std::make_shared<Router>();
  r->Get("/", getProviders);
  auto named = std::make_shared<Router>();
  named->Use(parseProviderName());
  named->Use(findProviderByName());
  named->Get("/", getProvider);
  named->Put("/", updateProvider);
  named->Get("/healthcheck", healthCheckProvider);
  auto proxy = std::make_shared<Router>();
  proxy->Use(parseProxyName());
  proxy->Use(findProviderProxyByName());
  proxy->Get("/", getProxy);
  proxy->Get("/healthcheck", getProxyDelay);
  named->Mount("/{name}", proxy);
  r->Mount("/{providerName}", named);
  return r;
}

std::shared_ptr<Router> ruleProviderRouter() {
  auto r = std::make_shared<Router>();
  r->Get("/", getRuleProviders);
  r->Put("/{name}", updateRuleProvider);
  return r;
}

}  // namespace bk::hub::route
