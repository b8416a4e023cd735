// The core's hooks into the engine and the handlers that read the
// dispatcher directly ("getMode", "resetTraffic").
#pragma once

namespace bk::core {

// Installs the connection-closed hook (request history and pushes) and
// registers the dispatcher's own handlers.
void installEngineHooks();

}  // namespace bk::core
