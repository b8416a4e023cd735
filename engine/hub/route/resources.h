// The resource routers mounted inside the authenticated group, and the
// DNS-over-HTTPS handler.
#pragma once

#include "engine/hub/route/router.h"

namespace bk::hub::route {

void MountResources(Router& r);

// Paths inside these routers are relative to the prefix MountResources gives them: "/disable" in
// ruleRouter is served as "/rules/disable".
std::shared_ptr<Router> configRouter();
std::shared_ptr<Router> ruleRouter();
std::shared_ptr<Router> cacheRouter();
std::shared_ptr<Router> storageRouter();
std::shared_ptr<Router> restartRouter();
std::shared_ptr<Router> upgradeRouter();
std::shared_ptr<Router> proxyRouter();
std::shared_ptr<Router> groupRouter();
std::shared_ptr<Router> proxyProviderRouter();
std::shared_ptr<Router> ruleProviderRouter();
std::shared_ptr<Router> connectionRouter();
std::shared_ptr<Router> dnsRouter();
awaitable<void> updateGeoDatabases(Request& req, ResponseWriter& w);
// A handler rather than a router: router() registers it directly at the configured path, for every
// method and outside the authenticated group.
awaitable<void> dohHandler(Request& req, ResponseWriter& w);

}  // namespace bk::hub::route
