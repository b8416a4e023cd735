#include "engine/hub/route/resources.h"

namespace bk::hub::route {

void MountResources(Router& r) {
  r.Mount("/configs", configRouter());
  r.Mount("/rules", ruleRouter());
  r.Mount("/cache", cacheRouter());
  r.Mount("/storage", storageRouter());
  r.Mount("/restart", restartRouter());
  r.Mount("/upgrade", upgradeRouter());
  r.Mount("/connections", connectionRouter());
  r.Mount("/dns", dnsRouter());
}

}  // namespace bk::hub::route
