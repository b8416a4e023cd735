/*
 * Holds the process-wide state record as an atomic pointer to an immutable object. An update
 * copies the current record, overlays the keys it can decode and publishes the copy, so a reader
 * keeps a consistent snapshot for as long as it holds the pointer. Text that does not parse to a
 * JSON object hands back the current pointer unchanged.
 */
#include "core/state/state.h"

#include <atomic>
#include <ctime>

namespace bk::core::state {

namespace {

std::atomic<std::shared_ptr<const State>>& instance() {
  static std::atomic<std::shared_ptr<const State>> s{std::make_shared<const State>()};
  return s;
}

template <class T>
void take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  try {
    // The conversion throws before the assignment, so out is untouched on failure.
    out = it->get<T>();
  } catch (const std::exception&) {
    // A value of the wrong kind leaves its key as it was.
  }
}

}  // namespace

TrafficStatsOptions DefaultTrafficStatsOptions() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  TrafficStatsOptions o;
  // tm_gmtoff is in seconds: 19800 becomes 330 minutes. Updates copy the record, so the offset
  // stays as first computed until "tz-offset" replaces it.
  o.tzOffset = static_cast<int>(local.tm_gmtoff / 60);
  return o;
}

std::shared_ptr<const State> Current() { return instance().load(std::memory_order_acquire); }

std::shared_ptr<const State> Update(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  auto cur = Current();
  if (j.is_discarded() || !j.is_object()) return cur;
  auto next = std::make_shared<State>(*cur);
  if (auto it = j.find("vpn-props"); it != j.end()) next->vpnProps = *it;
  take(j, "current-profile-name", next->currentProfileName);
  take(j, "only-statistics-proxy", next->onlyStatisticsProxy);
  take(j, "bypass-domain", next->bypassDomain);
  if (auto it = j.find("traffic-stats"); it != j.end() && it->is_object()) {
    take(*it, "enable", next->trafficStats.enable);
    take(*it, "detail", next->trafficStats.detail);
    take(*it, "retention-days", next->trafficStats.retentionDays);
    take(*it, "tz-offset", next->trafficStats.tzOffset);
  }
  std::shared_ptr<const State> frozen = std::move(next);
  instance().store(frozen, std::memory_order_release);
  return frozen;
}

}  // namespace bk::core::state
