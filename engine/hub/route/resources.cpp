/*
 * Mounts the resource routers under their path prefixes. Guarded wraps each one in an outer router
 * whose middleware answers 503 while GetSource() is null. The rule handlers rely on this and use
 * the source without a check of their own.
 */
#include "engine/hub/route/resources.h"

#include "engine/hub/route/render.h"
#include "engine/hub/route/source.h"

namespace bk::hub::route {

namespace {

// Resources need the engine; before it is connected they answer 503.
std::shared_ptr<Router> Guarded(std::shared_ptr<Router> r) {
  auto outer = std::make_shared<Router>();
  outer->Use([](Request& req, ResponseWriter& w, const Handler& next) -> awaitable<void> {
    // Asked on each request, so the routes can be mounted before the engine connects.
    if (!GetSource()) {
      RenderError(w, http::status::service_unavailable, "engine not ready");
      co_return;
    }
    co_await next(req, w);
  });
  // Mount reduces "/" to an empty prefix, so the inner router still sees "/a/b" as "/a/b".
  outer->Mount("/", std::move(r));
  return outer;
}

}  // namespace

void MountResources(Router& r) {
  r.Mount("/configs", Guarded(configRouter()));
  r.Mount("/proxies", Guarded(proxyRouter()));
  r.Mount("/group", Guarded(groupRouter()));
  r.Mount("/providers/proxies", Guarded(proxyProviderRouter()));
  r.Mount("/providers/rules", Guarded(ruleProviderRouter()));
  r.Mount("/rules", Guarded(ruleRouter()));
  r.Mount("/cache", Guarded(cacheRouter()));
  r.Mount("/storage", Guarded(storageRouter()));
  r.Mount("/restart", Guarded(restartRouter()));
  r.Mount("/upgrade", Guarded(upgradeRouter()));
  r.Mount("/connections", Guarded(connectionRouter()));
  r.Mount("/dns", Guarded(dnsRouter()));
}

}  // namespace bk::hub::route
