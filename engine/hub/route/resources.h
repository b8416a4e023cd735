// The resource routers mounted inside the authenticated group, and the
// DNS-over-HTTPS handler.
#pragma once

#include "engine/hub/route/router.h"

namespace bk::hub::route {

void MountResources(Router& r);
awaitable<void> dohHandler(Request& req, ResponseWriter& w);

}  // namespace bk::hub::route
