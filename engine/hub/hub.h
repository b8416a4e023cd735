// Connects the REST controller to the running engine: fills the controller
// source's hooks from the engine's services and installs it.
#pragma once

#include "engine/component/profile/cachefile/cachefile.h"
#include "engine/component/updater/ui_updater.h"
#include "engine/hub/route/live/live_source.h"

#include <functional>
#include <memory>

namespace bk::hub {

using CacheFileGetter = std::function<component::profile::cachefile::CacheFilePtr()>;

// The hooks over groups, providers, the cache file, DNS and the updaters.
// cache gives the cache file (the process-wide one when empty); it is asked
// at every use, so the file opens only when a resource needs it.
route::LiveHooks MakeLiveHooks(CacheFileGetter cache = {});

// Installs the engine-backed source for the controller. Call once at start,
// before the first configuration re-creates the servers.
void InstallController();

// The dashboard updater "POST /upgrade/ui" runs; none means the profile set
// no external UI folder.
void SetUIUpdater(std::shared_ptr<component::updater::UIUpdater> updater);

}  // namespace bk::hub
