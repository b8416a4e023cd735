/*
 * Answers a traffic query over a range of days with one JSON string. The request handler extracts
 * the parameters, the collector samples the live connections, then day records from memory or disk
 * are added up per name, ranked and written out. A day in memory wins over its file, since the
 * file may lag behind changes not yet flushed. When a host is given, the answer narrows to that
 * host and the other lists stay empty.
 */
#include "core/store_file.h"
#include "core/traffic_stats.h"
#include "engine/common/text/json_writer.h"

#include <ctime>
#include <filesystem>

namespace bk::core {

namespace {

namespace fs = std::filesystem;

// The sum of one name's entries over the days of a query.
struct trafficAggregate {
  TrafficPair traffic;
  std::int64_t hits = 0;
  std::string path;
  std::map<std::string, TrafficPair> subs;
};
using Aggregates = std::map<std::string, trafficAggregate>;

// Adds one day's entries to the running sums. Calls go from the oldest day to the newest, so the
// path kept for a name is the latest one that is not empty.
void mergeTrafficEntries(Aggregates& into, const TrafficMap& entries) {
  for (const auto& [name, e] : entries) {
    if (name.empty()) continue;  // the others bucket is never an item
    auto& a = into[name];
    a.traffic.up += e.Traffic.up;
    a.traffic.down += e.Traffic.down;
    a.hits += e.Hits;
    if (!e.Path.empty()) a.path = e.Path;
    for (const auto& [sub, p] : e.Subs) {
      if (sub.empty()) continue;
      a.subs[sub].up += p.up;
      a.subs[sub].down += p.down;
    }
  }
}

// Names by falling measure, with ties in name order so that equal values give the same output each
// time. The empty name, which holds pruned remainders, is left out.
template <class Map, class Measure>
std::vector<std::string> ranked(const Map& m, Measure measure) {
  std::vector<std::string> names;
  for (const auto& [k, _] : m) {
    if (!k.empty()) names.push_back(k);
  }
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    auto ma = measure(m.at(a)), mb = measure(m.at(b));
    if (ma != mb) return ma > mb;
    return a < b;
  });
  return names;
}

// A limit of 0 writes every item, but a subLimit of 0 writes no subs at all. Hits, path and subs
// are left out of an item when they are zero or empty, so readers must treat those keys as
// optional.
void writeItems(text::JsonWriter& w, const Aggregates& agg, std::size_t limit, std::size_t subLimit, bool byHits) {
  auto names = ranked(agg, [&](const trafficAggregate& a) { return byHits ? a.hits : a.traffic.sum(); });
  if (limit > 0 && limit < names.size()) names.resize(limit);
  w.BeginArray();
  for (const auto& n : names) {
    const auto& a = agg.at(n);
    w.BeginObject().Key("name").String(n).Key("up").Int(a.traffic.up).Key("down").Int(a.traffic.down);
    if (a.hits) w.Key("hits").Int(a.hits);
    if (!a.path.empty()) w.Key("path").String(a.path);
    if (subLimit > 0 && !a.subs.empty()) {
      auto subs = ranked(a.subs, [](const TrafficPair& p) { return p.sum(); });
      if (subs.size() > subLimit) subs.resize(subLimit);
      w.Key("subs").BeginArray();
      for (const auto& s : subs) {
        const auto& p = a.subs.at(s);
        w.BeginObject().Key("name").String(s).Key("up").Int(p.up).Key("down").Int(p.down).EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
}

// Turns a day key into the seconds of its midnight, without any time zone shift. Only the exact
// form that trafficDayKey prints is accepted.
std::optional<std::int64_t> dayToSeconds(const std::string& key) {
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  std::tm tm{};
  try {
    tm.tm_year = std::stoi(key.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(key.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(key.substr(8, 2));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  std::int64_t secs = timegm(&tm);
  // timegm normalises impossible dates, so 2024-02-30 becomes March 1 and no longer matches its
  // key. The same comparison rejects parts that std::stoi reads only halfway, such as "1a".
  if (trafficDayKey(secs) != key) return std::nullopt;  // 2024-02-30 and the like
  return secs;
}

}  // namespace

// Both ends are included: 2024-03-01 to 2024-03-03 gives three keys. A malformed date or an end
// before the start gives an empty list, and long ranges stop after 400 days. Steps of 86400 are
// exact because these seconds know no daylight saving.
std::vector<std::string> trafficDays(const std::string& start, const std::string& end) {
  auto s = dayToSeconds(start), e = dayToSeconds(end);
  std::vector<std::string> out;
  if (!s || !e || *e < *s) return out;
  for (std::int64_t t = *s; t <= *e && out.size() < 400; t += 86400) out.push_back(trafficDayKey(t));
  return out;
}

std::string trafficCollector::query(const std::string& start, const std::string& end, int top,
                                    const std::string& host) {
  // Brings the counters up to date first. It takes mu itself, so it must run before the locks
  // below.
  sample();
  auto range = trafficDays(start, end);
  // Read the days that are not in memory without holding the lock.
  std::vector<std::string> missing;
  std::string dir;
  {
    std::lock_guard lk(mu);
    dir = dir_;
    for (const auto& k : range) {
      if (!days_.count(k)) missing.push_back(k);
    }
  }
  std::map<std::string, trafficDay> loaded;
  if (!dir.empty()) {
    for (const auto& k : missing) {
      nlohmann::json j;
      // A day without a readable file gets no entry here and later counts as zeros.
      if (readStoreFile((fs::path(dir) / (k + ".dat")).string(), j)) loaded[k] = day(k);
    }
  }
  std::lock_guard lk(mu);
  std::string since;
  if (!dir_.empty()) {
    // The list is sorted, so its front is the oldest day on disk. Keys have a fixed width, which
    // makes string order the order of dates.
    auto files = listTrafficDays(dir_);
    if (!files.empty()) since = files.front();
  }
  for (const auto& [k, d] : days_) {
    // A day in memory may have no file yet. One with only rule hits and no bytes does not move the
    // start.
    if (d.Total.sum() > 0 && (since.empty() || k < since)) since = k;
  }
  // The returned pointer refers into days_ or loaded, so it is valid only while lk is held.
  auto recordOf = [&](const std::string& k) -> const trafficDay* {
    if (auto it = days_.find(k); it != days_.end()) return &it->second;
    if (auto it = loaded.find(k); it != loaded.end()) return &it->second;
    return nullptr;
  };

  TrafficPair total, proxy;
  std::int64_t ruleHits = 0;
  Aggregates hosts, processes, nodes, profiles, rules;
  std::vector<std::pair<std::string, TrafficPair>> series;
  bool hostMode = !host.empty();
  for (const auto& k : range) {
    const trafficDay* d = recordOf(k);
    if (hostMode) {
      TrafficPair p;
      if (d) {
        if (auto it = d->Hosts.find(host); it != d->Hosts.end()) {
          TrafficMap one{{host, it->second}};
          mergeTrafficEntries(hosts, one);
          p = it->second.Traffic;
        }
      }
      // Days without the host still add a zero point, which keeps the series at one entry per day.
      // A single day gives no series here, because the hours are not split by host.
      if (range.size() > 1) series.emplace_back(k, p);
      continue;
    }
    if (d) {
      total.up += d->Total.up;
      total.down += d->Total.down;
      proxy.up += d->Proxy.up;
      proxy.down += d->Proxy.down;
      mergeTrafficEntries(hosts, d->Hosts);
      mergeTrafficEntries(processes, d->Processes);
      mergeTrafficEntries(nodes, d->Nodes);
      mergeTrafficEntries(profiles, d->Profiles);
      mergeTrafficEntries(rules, d->Rules);
      // This includes the hits in the empty bucket, so the sum can exceed the hits of the listed
      // rules.
      for (const auto& [_, e] : d->Rules) ruleHits += e.Hits;
    }
    if (range.size() > 1) series.emplace_back(k, d ? d->Total : TrafficPair{});
  }
  // A single day is shown by hour instead, with the labels "0" to "23".
  if (!hostMode && range.size() == 1) {
    const trafficDay* d = recordOf(range[0]);
    for (int h = 0; h < 24; ++h) series.emplace_back(std::to_string(h), d ? d->Hours[h] : TrafficPair{});
  }
  // In host mode the loop left total at zero, so the host's own sum takes its place.
  if (hostMode && hosts.count(host)) total = hosts[host].traffic;

  std::size_t limit = top > 0 ? static_cast<std::size_t>(top) : 50;
  std::string out;
  text::JsonWriter w(out);
  w.BeginObject().Key("up").Int(total.up).Key("down").Int(total.down);
  w.Key("proxy-up").Int(proxy.up).Key("proxy-down").Int(proxy.down);
  w.Key("series").BeginArray();
  for (const auto& [label, p] : series) {
    w.BeginObject().Key("label").String(label).Key("up").Int(p.up).Key("down").Int(p.down).EndObject();
  }
  w.EndArray();
  w.Key("hosts");
  if (hostMode) {
    // There is at most one host to write here, and only this mode lists its subs.
    writeItems(w, hosts, 1, 50, false);
  } else {
    writeItems(w, hosts, limit, 0, false);
  }
  // Stands in for the other maps in host mode, so their keys are still written, with empty arrays.
  Aggregates none;
  w.Key("processes");
  writeItems(w, hostMode ? none : processes, limit, 0, false);
  w.Key("nodes");
  writeItems(w, hostMode ? none : nodes, limit, 0, false);
  w.Key("profiles");
  writeItems(w, hostMode ? none : profiles, limit, 0, false);
  w.Key("rules");
  writeItems(w, hostMode ? none : rules, limit, 0, true);
  w.Key("rule-hits").Int(ruleHits).Key("since").String(since).EndObject();
  return out;
}

std::string HandleGetTrafficStats(const std::string& data) {
  std::string start, end, host;
  int top = 0;
  // With exceptions turned off, bad JSON yields a discarded value that is not an object. The
  // defaults then apply, and the empty dates select no days.
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_object()) {
    auto str = [&](const char* k, std::string& out) {
      if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
    };
    str("start", start);
    str("end", end);
    str("host", host);
    if (auto it = j.find("top"); it != j.end() && it->is_number_integer()) top = it->get<int>();
  }
  return trafficStats().query(start, end, top, host);
}

}  // namespace bk::core
