// Latency tests on the app's request and the "delays" / "groupsChanged"
// pushes that keep the app's view fresh. Results of batches that a new
// setup made obsolete never reach the push road.
#pragma once

#include "engine/constant/adapters.h"
#include "engine/constant/context.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace bk::core {

struct Delay {
  std::string url, name;
  std::int32_t value = -1;
};

struct delayTarget {
  std::string name, url;
};

// The fixed windows of the push road.
inline constexpr std::chrono::milliseconds kDelayFlushWindow{300};
inline constexpr std::chrono::seconds kGroupRecheck{11};
inline constexpr int kMaxBatchConcurrency = 100;
inline constexpr int kSingleTestPool = 50;

std::string delayJson(const Delay& d);

boost::asio::awaitable<Delay> testProxyDelay(ContextPtr ctx, std::string name, std::string url,
                                             std::int64_t timeoutMs);
boost::asio::awaitable<std::vector<Delay>> testDelays(ContextPtr ctx, std::vector<delayTarget> targets,
                                                      std::int64_t timeoutMs, int concurrency);

// Entry of the push road (the engine's delay-result hook); -1 is a failure.
void pushDelay(const std::string& url, const std::string& name, std::int32_t value);
void handleSetForeground(bool foreground);
void flushDelays();
bool isStaleDelay(const std::string& url, const std::string& name);

// Setup steps: before preparing, and after applying.
void cancelDelayBatches();
void resetDelayState();

// What the last "getProxies" answer was built from; null clears it.
void rememberGroupNows(std::shared_ptr<const std::unordered_map<std::string, constant::ProxyPtr>> proxies,
                       std::map<std::string, std::string> nows);
bool checkGroupsChanged();

// The URL a request without one uses: the last setup's "test-url".
std::string delayTestURL(const std::string& url);

void installDelayHandlers();

}  // namespace bk::core
