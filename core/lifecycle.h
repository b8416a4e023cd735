// Process-wide flags and locks of the control service, and the lifecycle
// and status actions built on them.
#pragma once

#include "engine/common/async/mutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace bk::core {

// "initZelta" to "shutdown".
extern std::atomic<bool> coreInitialised;
// "startListener" to "stopListener".
extern std::atomic<bool> listenersRunning;

// Serialises everything that replaces or reads the engine's configuration
// as a whole; held across awaits.
async::AsyncMutex& setupMu();
// Held around every age decryption of the core.
async::AsyncMutex& ageMu();

// The version the app sent with "initZelta".
std::int64_t appVersion();

// Registers the lifecycle and status handlers with the dispatcher.
void installLifecycleHandlers();
// What runs once before the link exists: every handler of this build.
void packageStartup();

// Memory figures the app displays, in bytes.
struct MemoryFigures {
  std::uint64_t inUse = 0;
  std::uint64_t reclaimable = 0;
  std::uint64_t physical() const { return inUse + reclaimable; }
  std::uint64_t heapObjects = 0;
};
MemoryFigures readMemory();

// What "getCoreStatus" reads of the engine's tables; the dispatcher and the
// configuration pipeline fill it as they land. Every figure is 0 and
// "geodata-use" is "None" until then.
struct EngineCounts {
  std::int64_t rules = 0, proxies = 0, proxyGroups = 0, ruleProviders = 0, proxyProviders = 0;
  std::string geodataUse = "None";
};
void setEngineCountsSource(std::function<EngineCounts()> source);
// The status record's JSON, keys in alphabetical order.
std::string coreStatusJson();

}  // namespace bk::core
