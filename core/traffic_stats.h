// Traffic per local calendar day, kept as one store file per day: totals,
// the proxied part, 24 hourly buckets and, with detail on, rankings by
// host, process, node, profile and rule. Live connections are sampled
// every 5 minutes while any is open; each connection is settled at close.
#pragma once

#include "core/state/state.h"
#include "engine/tunnel/statistic/manager.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace bk::core {

struct TrafficPair {
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t sum() const { return up + down; }
};

struct trafficEntry {
  TrafficPair Traffic;
  std::int64_t Hits = 0;                    // rules only
  std::string Path;                         // processes only
  std::map<std::string, TrafficPair> Subs;  // hosts only
};

// The empty name in every map is the others bucket.
using TrafficMap = std::map<std::string, trafficEntry>;

struct trafficDay {
  TrafficPair Total;
  TrafficPair Proxy;
  std::array<TrafficPair, 24> Hours{};
  TrafficMap Hosts, Processes, Nodes, Profiles, Rules;
};

struct trafficConnKey {
  std::string host, domain, process, path, node, profile, rule;
  bool direct = false;
};

// Names of a map except the others bucket, by measure descending, equal
// measures by name ascending.
enum class TrafficMeasure { Bytes, Hits };
std::vector<std::string> sortedTrafficKeys(const TrafficMap& m, TrafficMeasure by);
void pruneTrafficEntriesBy(TrafficMap& m, std::size_t kept, TrafficMeasure by);
void pruneTrafficDay(trafficDay& d);

std::string normalizeTrafficHost(std::string_view host);
std::string trafficDomain(const std::string& host);
// "YYYY-MM-DD" of a local time given as seconds of a UTC clock.
std::string trafficDayKey(std::int64_t localSeconds);
// The day files of dir, ascending.
std::vector<std::string> listTrafficDays(const std::string& dir);

class trafficCollector {
 public:
  void init(const std::string& dir);
  void configure(const state::TrafficStatsOptions& o, const std::string& profile);
  void sample();
  void observe(const std::string& id, const statistic::TrackerInfo& info, bool closed);
  void tick();
  void flush();
  void setSuspended(bool s);
  void clear();

  // The answer of "getTrafficStats" for a day range, as JSON.
  std::string query(const std::string& start, const std::string& end, int top, const std::string& host);

  bool active() const { return enabled_.load(std::memory_order_acquire); }
  // A copy of a day as it stands (memory, else its file); for queries and tests.
  trafficDay day(const std::string& key);
  std::string todayKey();
  state::TrafficStatsOptions options();
  // Forgets everything; for tests only.
  void resetForTest();

 private:
  struct trafficConn {
    std::int64_t up = 0, down = 0;
    std::uint64_t seen = 0;
    bool closed = false;
    trafficConnKey key;
  };

  trafficConnKey connKey(const statistic::TrackerInfo& info) const;
  std::int64_t localNow() const;
  trafficDay& dayLocked(const std::string& key);
  trafficDay& touchDayLocked();
  void recordHitLocked(const trafficConnKey& key);
  void recordLocked(std::int64_t up, std::int64_t down, const trafficConnKey& key);
  void observeLocked(const std::string& id, const statistic::TrackerInfo& info, bool closed);
  void armLocked();
  void baselineLocked();
  void updateTimerLocked();

  std::mutex mu;
  std::mutex writeMu;
  std::atomic<bool> enabled_{false};
  std::string dir_;
  std::map<std::string, trafficDay> days_;
  std::set<std::string> dirty_;
  std::map<std::string, trafficConn> conns_;
  state::TrafficStatsOptions options_ = state::DefaultTrafficStatsOptions();
  std::string profile_;
  std::uint64_t generation_ = 0;
  int sampling_ = 0;
  std::string cleaned_;
  std::uint64_t timer_ = 0;  // generation of the pending timer, 0 when none
  std::uint64_t nextTimer_ = 0;
  bool suspended_ = false;
};

trafficCollector& trafficStats();

void InitTrafficStats(const std::string& home);
void ConfigureTrafficStats(bool enable, bool detail, int retentionDays, int tzOffset, const std::string& profile);
void ObserveTrafficTracker(const statistic::TrackerInfoPtr& info);
std::string HandleGetTrafficStats(const std::string& data);
// Every day from start to end inclusive, at most 400; empty when either
// does not parse or end lies before start.
std::vector<std::string> trafficDays(const std::string& start, const std::string& end);

}  // namespace bk::core
