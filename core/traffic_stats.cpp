/*
 * Counts traffic per local day and keeps each day in a file of its own. Connections carry
 * cumulative byte counters; the collector remembers the last values seen for each connection and
 * adds only the difference to the current day, which it marks dirty. A one-shot timer samples,
 * flushes the dirty days and re-arms while connections are open. Methods ending in Locked expect
 * the caller to hold mu. writeMu serialises the disk writes and deletions, and is taken before mu.
 */
#include "core/traffic_stats.h"

#include "core/store_file.h"
#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/common/net/addr.h"

#include <libpsl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

namespace bk::core {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::chrono::seconds kSampleEvery{300};

// Kept numbers per map, and the threshold that prunes the current day.
constexpr std::size_t kHosts = 200, kSubs = 20, kProcesses = 100, kNodes = 100, kProfiles = 50, kRules = 100;
// The slack of a quarter makes pruning happen in batches: with 200 kept, a map may reach 250
// entries before it is cut back, so not every new name costs a sort.
constexpr std::size_t threshold(std::size_t kept) { return kept + kept / 4; }

void add(TrafficPair& p, std::int64_t up, std::int64_t down) {
  p.up += up;
  p.down += down;
}

std::int64_t measure(const trafficEntry& e, TrafficMeasure by) {
  return by == TrafficMeasure::Hits ? e.Hits : e.Traffic.sum();
}

// Keeps the largest pairs and folds the rest into the entry with the empty name. That entry is not
// counted, so the map may end with kept + 1 entries.
void prunePairs(std::map<std::string, TrafficPair>& m, std::size_t kept) {
  std::vector<std::string> names;
  for (const auto& [k, _] : m) {
    if (!k.empty()) names.push_back(k);
  }
  if (names.size() <= kept) return;
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    if (m[a].sum() != m[b].sum()) return m[a].sum() > m[b].sum();
    return a < b;
  });
  // References into a std::map survive the erasure of other elements, so others stays valid
  // through the loop.
  TrafficPair& others = m[""];
  for (std::size_t i = kept; i < names.size(); ++i) {
    add(others, m[names[i]].up, m[names[i]].down);
    m.erase(names[i]);
  }
}

// Adds to an entry, pruning the map when it has grown past its threshold.
// Returns the entry, or a detached one when the entry itself was pruned.
trafficEntry& addEntry(TrafficMap& m, const std::string& name, std::int64_t up, std::int64_t down,
                       std::int64_t hits, std::size_t kept, TrafficMeasure by) {
  // Receives the caller's follow-up writes, such as a path or subs, when the entry was just
  // pruned. Its bytes and hits are already in the empty bucket by then, so the totals lose
  // nothing.
  static thread_local trafficEntry detached;
  auto& e = m[name];
  add(e.Traffic, up, down);
  e.Hits += hits;
  if (m.size() > threshold(kept)) {
    pruneTrafficEntriesBy(m, kept, by);
    auto it = m.find(name);
    if (it == m.end()) {
      // Reset on each use, or the subs written through it would pile up from one call to the next.
      detached = trafficEntry{};
      return detached;
    }
    return it->second;
  }
  return e;
}

nlohmann::json pairJson(const TrafficPair& p) { return nlohmann::json::array({p.up, p.down}); }
// at() throws on a missing element; dayFrom catches that.
TrafficPair pairFrom(const nlohmann::json& j) {
  return TrafficPair{j.at(0).get<std::int64_t>(), j.at(1).get<std::int64_t>()};
}

// Zero hits and empty paths or subs are not stored, and mapFrom leaves the defaults for absent
// keys. A new optional field should follow the same pattern so that older files still load.
nlohmann::json mapJson(const TrafficMap& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, e] : m) {
    nlohmann::json v = {{"t", pairJson(e.Traffic)}};
    if (e.Hits) v["h"] = e.Hits;
    if (!e.Path.empty()) v["p"] = e.Path;
    if (!e.Subs.empty()) {
      nlohmann::json subs = nlohmann::json::object();
      for (const auto& [s, p] : e.Subs) subs[s] = pairJson(p);
      v["s"] = std::move(subs);
    }
    j[k] = std::move(v);
  }
  return j;
}

TrafficMap mapFrom(const nlohmann::json& j) {
  TrafficMap m;
  for (const auto& [k, v] : j.items()) {
    trafficEntry e;
    e.Traffic = pairFrom(v.at("t"));
    if (v.contains("h")) e.Hits = v["h"].get<std::int64_t>();
    if (v.contains("p")) e.Path = v["p"].get<std::string>();
    if (v.contains("s")) {
      for (const auto& [s, p] : v["s"].items()) e.Subs[s] = pairFrom(p);
    }
    m[k] = std::move(e);
  }
  return m;
}

nlohmann::json dayJson(const trafficDay& d) {
  nlohmann::json hours = nlohmann::json::array();
  for (const auto& h : d.Hours) hours.push_back(pairJson(h));
  return {{"total", pairJson(d.Total)}, {"proxy", pairJson(d.Proxy)}, {"hours", hours},
          {"hosts", mapJson(d.Hosts)},  {"processes", mapJson(d.Processes)}, {"nodes", mapJson(d.Nodes)},
          {"profiles", mapJson(d.Profiles)}, {"rules", mapJson(d.Rules)}};
}

// All or nothing: one missing or mistyped field rejects the whole day instead of returning half a
// record.
std::optional<trafficDay> dayFrom(const nlohmann::json& j) {
  try {
    trafficDay d;
    d.Total = pairFrom(j.at("total"));
    d.Proxy = pairFrom(j.at("proxy"));
    const auto& hours = j.at("hours");
    // Hours is indexed by the hour of the day, so exactly 24 pairs are required.
    if (hours.size() != 24) return std::nullopt;
    for (std::size_t i = 0; i < 24; ++i) d.Hours[i] = pairFrom(hours[i]);
    d.Hosts = mapFrom(j.at("hosts"));
    d.Processes = mapFrom(j.at("processes"));
    d.Nodes = mapFrom(j.at("nodes"));
    d.Profiles = mapFrom(j.at("profiles"));
    d.Rules = mapFrom(j.at("rules"));
    return d;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Checks the form and the ranges only. The digit test comes first, so std::stoi below cannot
// throw.
bool parseDayKey(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  int month = std::stoi(s.substr(5, 2)), day = std::stoi(s.substr(8, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

// Sorted by falling measure, then by name. The empty bucket is left out, which also protects it
// from being pruned.
std::vector<std::string> sortedTrafficKeys(const TrafficMap& m, TrafficMeasure by) {
  std::vector<std::string> names;
  for (const auto& [k, _] : m) {
    if (!k.empty()) names.push_back(k);
  }
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    auto ma = measure(m.at(a), by), mb = measure(m.at(b), by);
    if (ma != mb) return ma > mb;
    return a < b;
  });
  return names;
}

void pruneTrafficEntriesBy(TrafficMap& m, std::size_t kept, TrafficMeasure by) {
  auto names = sortedTrafficKeys(m, by);
  if (names.size() <= kept) return;
  std::vector<trafficEntry> gone;
  // The entries are moved out and erased before their sums go into the empty bucket, which may
  // have to be created first.
  for (std::size_t i = kept; i < names.size(); ++i) gone.push_back(std::move(m[names[i]]));
  for (std::size_t i = kept; i < names.size(); ++i) m.erase(names[i]);
  trafficEntry& others = m[""];
  // The bucket mixes many names, so a path or subs would mean nothing there. Its traffic and hits
  // are kept and grow with each pruning.
  others.Path.clear();
  others.Subs.clear();
  for (const auto& e : gone) {
    add(others.Traffic, e.Traffic.up, e.Traffic.down);
    others.Hits += e.Hits;
  }
}

// Cuts each map down to its kept number, without the slack that a growing day is allowed.
void pruneTrafficDay(trafficDay& d) {
  pruneTrafficEntriesBy(d.Hosts, kHosts, TrafficMeasure::Bytes);
  for (auto& [_, e] : d.Hosts) prunePairs(e.Subs, kSubs);
  pruneTrafficEntriesBy(d.Processes, kProcesses, TrafficMeasure::Bytes);
  pruneTrafficEntriesBy(d.Nodes, kNodes, TrafficMeasure::Bytes);
  pruneTrafficEntriesBy(d.Profiles, kProfiles, TrafficMeasure::Bytes);
  pruneTrafficEntriesBy(d.Rules, kRules, TrafficMeasure::Hits);
}

// Trims white space, lowers the case and drops one final dot, so " Example.COM. " becomes
// "example.com" and different spellings share one entry.
std::string normalizeTrafficHost(std::string_view host) {
  std::size_t b = 0, e = host.size();
  while (b < e && std::isspace(static_cast<unsigned char>(host[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(host[e - 1]))) --e;
  std::string out(host.substr(b, e - b));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Groups hosts by registrable domain: "a.b.example.co.uk" gives "example.co.uk". An IP address has
// no such domain and is returned as it is, as is a name for which the lookup finds none, such as a
// bare public suffix.
std::string trafficDomain(const std::string& host) {
  if (host.empty()) return "";
  if (net::IpAddr::Parse(host)) return host;
  const char* reg = psl_registrable_domain(psl_builtin(), host.c_str());
  return reg ? std::string(reg) : host;
}

// Expects seconds already shifted to local time, as localNow returns them; gmtime_r then adds no
// shift of its own.
std::string trafficDayKey(std::int64_t localSeconds) {
  std::time_t t = static_cast<std::time_t>(localSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::vector<std::string> listTrafficDays(const std::string& dir) {
  std::vector<std::string> keys;
  std::error_code ec;
  // A directory that cannot be opened sets ec, so the loop does not run and the list is empty.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    std::string name = it->path().filename().string();
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".dat") != 0) continue;
    std::string key = name.substr(0, name.size() - 4);
    // Skips files whose name is no day key, so the deletions built on this list leave them alone.
    if (parseDayKey(key)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Builds the names a connection is counted under. The host is the first that is not empty of the
// requested host, the sniffed host and the destination address.
trafficConnKey trafficCollector::connKey(const statistic::TrackerInfo& info) const {
  trafficConnKey k;
  if (const auto& m = info.Metadata) {
    k.host = normalizeTrafficHost(m->Host);
    if (k.host.empty()) k.host = normalizeTrafficHost(m->SniffHost);
    if (k.host.empty() && m->DstIP.IsValid()) k.host = m->DstIP.Unmap().String();
    k.process = m->Process;
    k.path = m->ProcessPath;
  }
  k.domain = trafficDomain(k.host);
  if (!info.Chain.empty()) k.node = info.Chain.front();
  k.profile = profile_;
  k.rule = info.Rule;
  // The payload is joined on with a comma, so each rule and payload pair is counted separately.
  if (!info.Rule.empty() && !info.RulePayload.empty()) k.rule += "," + info.RulePayload;
  k.direct = info.IsDirect;
  return k;
}

std::int64_t trafficCollector::localNow() const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(DefaultClock().Now().time_since_epoch()).count();
  // tzOffset is in minutes: 120 adds 7200 seconds, and 23:30 UTC already belongs to the next day's
  // key.
  return now + static_cast<std::int64_t>(options_.tzOffset) * 60;
}

std::string trafficCollector::todayKey() {
  std::lock_guard lk(mu);
  return trafficDayKey(localNow());
}

// Gets the day from memory, or loads its file so that counting goes on from the stored numbers
// after a restart. Without a readable record the day starts at zero.
trafficDay& trafficCollector::dayLocked(const std::string& key) {
  auto it = days_.find(key);
  if (it != days_.end()) return it->second;
  trafficDay d;
  nlohmann::json j;
  if (readStoreFile((fs::path(dir_) / (key + ".dat")).string(), j)) {
    if (auto parsed = dayFrom(j)) d = std::move(*parsed);
  }
  return days_.emplace(key, std::move(d)).first->second;
}

// Marks the day dirty before the caller changes it. Both happen under mu, so a flush cannot come
// in between.
trafficDay& trafficCollector::touchDayLocked() {
  std::string key = trafficDayKey(localNow());
  trafficDay& d = dayLocked(key);
  dirty_.insert(key);
  armLocked();
  return d;
}

// Runs when a connection is first observed, so a connection counts as one hit however often it is
// sampled.
void trafficCollector::recordHitLocked(const trafficConnKey& key) {
  if (!options_.detail || key.rule.empty()) return;
  addEntry(touchDayLocked().Rules, key.rule, 0, 0, 1, kRules, TrafficMeasure::Hits);
}

void trafficCollector::recordLocked(std::int64_t up, std::int64_t down, const trafficConnKey& key) {
  trafficDay& d = touchDayLocked();
  add(d.Total, up, down);
  // Proxy is the part of Total that did not go direct.
  if (!key.direct) add(d.Proxy, up, down);
  std::time_t t = static_cast<std::time_t>(localNow());
  std::tm tm{};
  gmtime_r(&t, &tm);
  add(d.Hours[tm.tm_hour], up, down);
  if (!options_.detail) return;
  if (!key.domain.empty()) {
    auto& e = addEntry(d.Hosts, key.domain, up, down, 0, kHosts, TrafficMeasure::Bytes);
    // A sub is kept only when the host differs from its domain; otherwise it would just repeat the
    // entry's own numbers.
    if (key.host != key.domain) {
      add(e.Subs[key.host], up, down);
      if (e.Subs.size() > threshold(kSubs)) prunePairs(e.Subs, kSubs);
    }
  }
  if (!key.process.empty()) {
    auto& e = addEntry(d.Processes, key.process, up, down, 0, kProcesses, TrafficMeasure::Bytes);
    if (!key.path.empty()) e.Path = key.path;
  }
  if (!key.node.empty()) addEntry(d.Nodes, key.node, up, down, 0, kNodes, TrafficMeasure::Bytes);
  if (!key.profile.empty()) addEntry(d.Profiles, key.profile, up, down, 0, kProfiles, TrafficMeasure::Bytes);
  // Hits are 0 here because recordHitLocked has counted the connection already. Pruning still goes
  // by hits.
  if (!key.rule.empty()) addEntry(d.Rules, key.rule, up, down, 0, kRules, TrafficMeasure::Hits);
}

// Turns cumulative counters into differences. With c.up at 1000 and a counter of 1500, 500 bytes
// are recorded. A connection not seen before starts from 0, so its whole count goes to the current
// day.
void trafficCollector::observeLocked(const std::string& id, const statistic::TrackerInfo& info, bool closed) {
  if (dir_.empty()) return;
  std::int64_t up = info.UploadTotal.load(std::memory_order_relaxed);
  std::int64_t down = info.DownloadTotal.load(std::memory_order_relaxed);
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    it = conns_.emplace(id, trafficConn{0, 0, generation_, false, connKey(info)}).first;
    recordHitLocked(it->second.key);
  }
  trafficConn& c = it->second;
  // A sample may still hold a snapshot taken before the connection closed. The final values are
  // already counted, so it is ignored.
  if (c.closed) return;
  std::int64_t du = up - c.up, dd = down - c.down;
  c.up = up;
  c.down = down;
  c.seen = generation_;
  c.closed = closed;
  // Copied because the erase below may destroy c.
  trafficConnKey key = c.key;
  // While a sample is under way the closed entry must stay. Without it, the snapshot would look
  // like a new connection and its bytes would be counted twice.
  if (closed && sampling_ == 0) conns_.erase(it);
  if (du <= 0 && dd <= 0) return;
  recordLocked(std::max<std::int64_t>(du, 0), std::max<std::int64_t>(dd, 0), key);
}

void trafficCollector::observe(const std::string& id, const statistic::TrackerInfo& info, bool closed) {
  std::lock_guard lk(mu);
  observeLocked(id, info, closed);
}

// Starts a single sleep, not a loop; tick arms the next one. A timer_ of 0 means that none is
// armed.
void trafficCollector::armLocked() {
  if (timer_ || suspended_ || !enabled_.load()) return;
  std::uint64_t gen = timer_ = ++nextTimer_;
  async::Spawn(async::Runtime::Default().NextExecutor(), [gen]() -> asio::awaitable<void> {
    co_await DefaultClock().Sleep(kSampleEvery);
    auto& c = trafficStats();
    {
      std::lock_guard lk(c.mu);
      // Suspending or re-arming changed timer_ during the sleep, so this sleeper has been replaced
      // and must do nothing.
      if (c.timer_ != gen) co_return;
    }
    auto work = [] { trafficStats().tick(); };
    // tick reads and writes files, so it runs away from the executor that serves the coroutines.
    co_await async::RunBlocking(std::move(work));
  });
}

// Takes the present counters of open connections as the starting point, so traffic from before
// collection began is not credited to today. These connections add no rule hit either.
void trafficCollector::baselineLocked() {
  conns_.clear();
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    if (auto info = t->Info()) {
      conns_[info->UUID.String()] =
          trafficConn{info->UploadTotal.load(), info->DownloadTotal.load(), generation_, false, connKey(*info)};
    }
    return true;
  });
}

void trafficCollector::updateTimerLocked() {
  bool on = !dir_.empty();
  // The exchange reports the old state, so the baseline is taken only on the change from off to
  // on. Repeating it later would drop bytes not yet sampled.
  bool was = enabled_.exchange(on);
  if (on && !was) baselineLocked();
}

void trafficCollector::init(const std::string& dir) {
  std::lock_guard lk(mu);
  // The records in memory belong to the old directory and must not be written into the new one.
  // Clearing cleaned_ makes the next flush apply the retention there.
  if (dir != dir_) {
    dir_ = dir;
    days_.clear();
    dirty_.clear();
    cleaned_.clear();
  }
  updateTimerLocked();
}

void trafficCollector::configure(const state::TrafficStatsOptions& o, const std::string& profile) {
  std::lock_guard lk(mu);
  state::TrafficStatsOptions next = o;
  // Per-name detail needs both switches; totals, proxy and hours do not depend on them.
  next.detail = o.enable && o.detail;
  if (next.retentionDays < 1 || next.retentionDays > 30) next.retentionDays = 30;
  // Forces a new cleanup at the next flush, even if today's has been done.
  if (next.retentionDays != options_.retentionDays) cleaned_.clear();
  options_ = next;
  // Affects only connections first seen from now on, since each keeps the key built at its start.
  profile_ = profile;
  updateTimerLocked();
}

state::TrafficStatsOptions trafficCollector::options() {
  std::lock_guard lk(mu);
  return options_;
}

void trafficCollector::sample() {
  if (!active()) return;
  {
    std::lock_guard lk(mu);
    // Tells observeLocked to keep closed entries until this snapshot has been processed.
    ++sampling_;
  }
  std::vector<std::pair<std::string, statistic::TrackerInfoPtr>> live;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    if (auto info = t->Info()) live.emplace_back(info->UUID.String(), std::move(info));
    return true;
  });
  std::lock_guard lk(mu);
  --sampling_;
  ++generation_;
  for (const auto& [id, info] : live) observeLocked(id, *info, false);
  for (auto it = conns_.begin(); it != conns_.end();) {
    const auto& c = it->second;
    // An entry may miss one pass, because it can be added after the snapshot was taken. When
    // generation_ is 7, entries last seen in 7 or 6 stay and one from 5 goes.
    bool stale = c.seen != generation_ && c.seen + 1 != generation_;
    if ((c.closed && sampling_ == 0) || stale) {
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void trafficCollector::tick() {
  {
    std::lock_guard lk(mu);
    // This timer has fired, so it is released first; otherwise armLocked would refuse to start the
    // next one.
    timer_ = 0;
  }
  sample();
  flush();
  std::lock_guard lk(mu);
  // With no open connection the timer may rest. The next recorded traffic arms it again through
  // touchDayLocked.
  for (const auto& [_, c] : conns_) {
    if (!c.closed) {
      armLocked();
      break;
    }
  }
}

// Encodes the dirty days under mu, then releases it for the slow disk work and takes it again to
// settle the results. writeMu is held throughout, so two flushes cannot write the same file at
// once.
void trafficCollector::flush() {
  std::lock_guard wl(writeMu);
  std::unique_lock lk(mu);
  if (dir_.empty()) return;
  std::string today = trafficDayKey(localNow());
  std::vector<std::pair<std::string, std::string>> writes;
  for (auto it = dirty_.begin(); it != dirty_.end();) {
    std::string key = *it;
    // Unmarked before writing, so a change that arrives while mu is free marks the day dirty again
    // and is not lost.
    it = dirty_.erase(it);
    auto d = days_.find(key);
    if (d == days_.end()) continue;
    // Past days are cut to their final size. Today keeps its slack, as small entries may still
    // grow.
    if (key != today) pruneTrafficDay(d->second);
    if (auto img = encodeStore(dayJson(d->second))) writes.emplace_back(key, std::move(*img));
  }
  std::optional<std::string> cutoff;
  if (cleaned_ != today) {
    cleaned_ = today;
    // Today counts as one of the kept days: on 2024-05-30 with 30 days the cutoff is 2024-05-01,
    // and that day itself stays.
    cutoff = trafficDayKey(localNow() - static_cast<std::int64_t>(options_.retentionDays - 1) * 86400);
  }
  std::string dir = dir_;
  lk.unlock();

  std::vector<std::string> failed;
  if (!writes.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    for (const auto& [key, img] : writes) {
      if (ec || !writeStoreBytes((fs::path(dir) / (key + ".dat")).string(), img)) failed.push_back(key);
    }
  }
  if (cutoff) {
    for (const auto& key : listTrafficDays(dir)) {
      // The keys are sorted, so everything from here on is recent enough.
      if (key >= *cutoff) break;
      std::error_code ignored;
      fs::remove(fs::path(dir) / (key + ".dat"), ignored);
    }
  }

  lk.lock();
  // Failed days become dirty again, which keeps them in memory for the next attempt.
  for (const auto& key : failed) dirty_.insert(key);
  bool on = enabled_.load();
  for (auto it = days_.begin(); it != days_.end();) {
    // Drops days that are safely on disk. Dirty days stay, and so does today while collection is
    // on, to spare a reload at the next record.
    if (!dirty_.count(it->first) && (it->first != today || !on)) {
      it = days_.erase(it);
    } else {
      ++it;
    }
  }
}

void trafficCollector::setSuspended(bool s) {
  bool flushNow = false;
  {
    std::lock_guard lk(mu);
    if (s) {
      flushNow = !suspended_;
      suspended_ = true;
      // Makes a sleeping timer end without work when it wakes.
      timer_ = 0;
    } else if (suspended_) {
      suspended_ = false;
      bool open = std::any_of(conns_.begin(), conns_.end(), [](const auto& kv) { return !kv.second.closed; });
      // Traffic observed during the suspension was recorded without a timer, so dirty days need
      // one now even if no connection is open.
      if (!dirty_.empty() || open) armLocked();
    }
  }
  // flush takes writeMu and mu itself, so it must run after the block has released mu.
  if (flushNow) flush();
}

void trafficCollector::clear() {
  // Waits for a running flush, which could otherwise write back a file just deleted here. conns_
  // is kept, so open connections go on from their last counters instead of being counted again in
  // full.
  std::lock_guard wl(writeMu);
  std::string dir;
  {
    std::lock_guard lk(mu);
    days_.clear();
    dirty_.clear();
    dir = dir_;
  }
  if (dir.empty()) return;
  for (const auto& key : listTrafficDays(dir)) {
    std::error_code ignored;
    fs::remove(fs::path(dir) / (key + ".dat"), ignored);
  }
}

// Returns a copy and does not add a loaded day to days_, so looking at old days does not grow the
// memory. A missing or unreadable day comes back as zeros.
trafficDay trafficCollector::day(const std::string& key) {
  std::lock_guard lk(mu);
  if (auto it = days_.find(key); it != days_.end()) return it->second;
  trafficDay d;
  nlohmann::json j;
  if (!dir_.empty() && readStoreFile((fs::path(dir_) / (key + ".dat")).string(), j)) {
    if (auto parsed = dayFrom(j)) d = std::move(*parsed);
  }
  return d;
}

// nextTimer_ keeps its value, so a sleeper from an earlier test cannot match the id of a later
// timer.
void trafficCollector::resetForTest() {
  std::lock_guard wl(writeMu);
  std::lock_guard lk(mu);
  enabled_ = false;
  dir_.clear();
  days_.clear();
  dirty_.clear();
  conns_.clear();
  options_ = state::DefaultTrafficStatsOptions();
  profile_.clear();
  generation_ = 0;
  sampling_ = 0;
  cleaned_.clear();
  timer_ = 0;
  suspended_ = false;
}

trafficCollector& trafficStats() {
  // Never destroyed, so a timer that wakes during shutdown still finds a live object.
  static trafficCollector* c = new trafficCollector();
  return *c;
}

void InitTrafficStats(const std::string& home) { trafficStats().init((fs::path(home) / "traffic_stats").string()); }

void ConfigureTrafficStats(bool enable, bool detail, int retentionDays, int tzOffset, const std::string& profile) {
  trafficStats().configure(state::TrafficStatsOptions{enable, detail, retentionDays, tzOffset}, profile);
  // Writes what has been collected so far at once, without waiting for the timer.
  if (!enable) trafficStats().flush();
}

// Records the last difference of a connection and marks it closed, so later observations of the
// same entry are ignored.
void ObserveTrafficTracker(const statistic::TrackerInfoPtr& info) {
  if (!info || !trafficStats().active()) return;
  trafficStats().observe(info->UUID.String(), *info, true);
}

}  // namespace bk::core
