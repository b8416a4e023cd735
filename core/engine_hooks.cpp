/*
 * Ties the tunnel engine to the core at start-up. A closing connection passes through one hook,
 * which first shows its info to the traffic observer and then adds it to the request history. Two
 * small handlers answer straight from the engine's state.
 */
#include "core/engine_hooks.h"

#include "core/dispatcher.h"
#include "core/history.h"
#include "core/lifecycle.h"
#include "core/traffic_stats.h"
#include "engine/tunnel/statistic/manager.h"
#include "engine/tunnel/tunnel.h"

namespace bk::core {

namespace {

namespace asio = boost::asio;

// A closed connection kept by reference and encoded only when asked.
class TrackerRecord final : public RequestRecord {
 public:
  explicit TrackerRecord(statistic::TrackerInfoPtr info) : info_(std::move(info)) {}
  std::string Json() const override { return info_->Json(); }

 private:
  statistic::TrackerInfoPtr info_;
};

}  // namespace

void installEngineHooks() {
  tunnel::InstallStatisticHooks();
  statistic::DefaultManager();  // starts the 1 s ticker
  statistic::SetConnectionClosedHook([](const statistic::TrackerPtr& t) {
    auto info = t->Info();
    if (!info) return;
    ObserveTrafficTracker(info);
    // The move empties info, so this has to come after the traffic observer.
    recordRequestHistory(std::make_shared<TrackerRecord>(std::move(info)));
  });
  registerHandler("getMode", [](const Call& c) -> asio::awaitable<void> {
    // Before the core is initialised the answer is an empty text, not a mode.
    c.answer(coreInitialised.load() ? tunnel::String(tunnel::Mode()) : std::string());
    co_return;
  });
  registerHandler("resetTraffic", [](const Call& c) -> asio::awaitable<void> {
    statistic::DefaultManager().ResetStatistic();
    c.answer(true);
    co_return;
  });
}

}  // namespace bk::core
