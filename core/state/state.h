// The core state record the app pushes with "setState". One instance lives
// for the process; an update replaces it whole, so readers see the state
// before or after an update, never half of one.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace bk::core::state {

struct TrafficStatsOptions {
  bool enable = false;
  bool detail = true;
  int retentionDays = 7;
  int tzOffset = 0;  // minutes east of UTC
};

// enable false, detail true, 7 days, the local zone's offset now.
TrafficStatsOptions DefaultTrafficStatsOptions();

struct State {
  nlohmann::json vpnProps;  // kept, not used by the core
  std::string currentProfileName;
  bool onlyStatisticsProxy = false;
  std::vector<std::string> bypassDomain;  // kept, not used by the core
  TrafficStatsOptions trafficStats = DefaultTrafficStatsOptions();
};

std::shared_ptr<const State> Current();
// Decodes text over the current record: absent keys keep their values, a
// value of the wrong kind leaves its own key alone, text that is not JSON
// changes nothing. Returns the new record.
std::shared_ptr<const State> Update(std::string_view text);

}  // namespace bk::core::state
