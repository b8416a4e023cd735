/*
 * Reads the default statistic manager to answer the app's queries about traffic and open
 * connections, and closes connections on request. Speeds come from collectConnections, which
 * compares byte counters with those kept from earlier calls in connectionRates; a timer empties
 * that map after ten seconds without a call. The closing handlers and the resolver reset hold
 * setupMu while they work, the read-only ones do not. Two hooks under g_hooksMu are filled in from
 * outside and may still be empty when a handler runs.
 */
#include "core/connections.h"

#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "core/state/state.h"
#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/common/text/json_writer.h"
#include "engine/tunnel/statistic/manager.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace bk::core {

namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// The push-notification service whose oldest connection the app shows.
constexpr std::string_view kFcmDomain = "google.com";
constexpr std::string_view kFcmHost = "mtalk.google.com";

// The baseline for one connection: its counters and the time they were read, plus the speeds
// worked out then, which are reported again until the next measurement.
struct connectionRate {
  std::int64_t upload = 0, download = 0;
  std::chrono::steady_clock::time_point at;
  std::int64_t uploadSpeed = 0, downloadSpeed = 0;
};

// Guards connectionRates and connectionRateTimer.
std::mutex connectionRateMu;
std::map<std::string, connectionRate> connectionRates;
std::uint64_t connectionRateTimer = 0;  // generation of the pending reset

std::mutex g_hooksMu;
std::function<std::vector<std::string>(const std::string&)> g_dependents;
std::function<void()> g_resetResolver;

// The first number is up and the second down, as handleGetTraffic and writePair expect.
std::pair<std::int64_t, std::int64_t> pair(bool total) {
  auto& m = statistic::DefaultManager();
  bool proxyOnly = state::Current()->onlyStatisticsProxy;
  if (total) return proxyOnly ? m.ProxyTotal() : m.Total();
  return proxyOnly ? m.ProxyNow() : m.Now();
}

void writePair(text::JsonWriter& w, std::pair<std::int64_t, std::int64_t> p) {
  w.BeginObject().Key("up").Int(p.first).Key("down").Int(p.second).EndObject();
}

// Copying the list first lets callers close trackers without being inside the manager's Range.
std::vector<statistic::TrackerPtr> trackers() {
  std::vector<statistic::TrackerPtr> out;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    out.push_back(t);
    return true;
  });
  return out;
}

bool isFcmConnection(const constant::Metadata& m) {
  std::string host = m.Host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  // On ports 5228 to 5230 the domain may stand anywhere in the host, so alt1-mtalk.google.com:5229
  // matches. Port 443 is shared with ordinary web traffic and needs the exact host or a dashed
  // prefix before it.
  if (m.DstPort >= 5228 && m.DstPort <= 5230) return host.find(kFcmDomain) != std::string::npos;
  if (m.DstPort == 443) {
    if (host == kFcmHost) return true;
    std::string suffix = "-" + std::string(kFcmHost);
    // The strict size check asks for at least one character before the dash: x-mtalk.google.com
    // passes, -mtalk.google.com does not.
    return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  return false;
}

// Call with connectionRateMu held, since it changes connectionRateTimer. Older sleepers wake, see
// a newer generation and leave the map alone, so only the one from the last call can clear it.
void armRateReset() {
  std::uint64_t gen = ++connectionRateTimer;
  async::Spawn(async::Runtime::Default().NextExecutor(), [gen]() -> asio::awaitable<void> {
    co_await DefaultClock().Sleep(std::chrono::seconds(10));
    std::lock_guard lk(connectionRateMu);
    if (connectionRateTimer == gen) connectionRates.clear();
  });
}

// A tracker without info is skipped and a failed Close is ignored, so the result is always Ok.
Status closeWhere(const std::function<bool(const statistic::TrackerInfo&)>& pred) {
  for (const auto& t : trackers()) {
    auto info = t->Info();
    if (info && pred(*info)) (void)t->Close();
  }
  return Ok();
}

}  // namespace

std::string handleGetTraffic() {
  auto [up, down] = pair(false);
  std::string out;
  text::JsonWriter(out).BeginObject().Key("down").Int(down).Key("up").Int(up).EndObject();
  return out;
}

std::string handleGetTrafficSnapshot() {
  std::string out;
  text::JsonWriter w(out);
  w.BeginObject().Key("now");
  writePair(w, pair(false));
  w.Key("total");
  writePair(w, pair(true));
  w.EndObject();
  return out;
}

// The lock is held throughout, so overlapping calls cannot measure against the same baseline.
std::string collectConnections(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(connectionRateMu);
  std::map<std::string, connectionRate> next;
  std::string out = "[";
  bool first = true;
  for (const auto& t : trackers()) {
    auto info = t->Info();
    if (!info) continue;
    std::int64_t up = info->UploadTotal.load(std::memory_order_relaxed);
    std::int64_t down = info->DownloadTotal.load(std::memory_order_relaxed);
    std::string key = info->UUID.String();
    connectionRate rate;
    if (auto it = connectionRates.find(key); it != connectionRates.end()) {
      rate = it->second;
      auto elapsed = now - rate.at;
      // Under half a second the old baseline and speeds stay, so a fast poller still builds up a
      // long enough interval. With 0 bytes at the baseline and 3000 after 1.5 s, the upload speed
      // is 3000 / 1.5 = 2000 bytes per second.
      if (elapsed >= milliseconds(500)) {
        double secs = std::chrono::duration<double>(elapsed).count();
        auto speed = [secs](std::int64_t d) { return d > 0 ? static_cast<std::int64_t>(d / secs) : 0; };
        rate.uploadSpeed = speed(up - rate.upload);
        rate.downloadSpeed = speed(down - rate.download);
        rate.upload = up;
        rate.download = down;
        rate.at = now;
      }
    } else {
      // A connection seen for the first time has no interval to measure yet, so both speeds are 0.
      rate = connectionRate{up, down, now, 0, 0};
    }
    next[key] = rate;
    // The tracker's own record, then the two speeds in the same object.
    std::string item = info->Json();
    // Drops the closing brace so that the speeds can be appended. This relies on Json() returning
    // a non-empty object with nothing after the brace.
    item.pop_back();
    item += ",\"uploadSpeed\":" + std::to_string(rate.uploadSpeed) +
            ",\"downloadSpeed\":" + std::to_string(rate.downloadSpeed) + "}";
    if (!first) out += ',';
    first = false;
    out += item;
  }
  out += ']';
  // Only connections seen in this pass are kept, so entries of closed ones do not pile up.
  connectionRates = std::move(next);
  armRateReset();
  return out;
}

std::string handleGetConnectionsSummary() {
  std::int64_t total = 0, tcp = 0, udp = 0;
  std::optional<SysTime> fcm;
  for (const auto& t : trackers()) {
    auto info = t->Info();
    ++total;
    // A tracker without info or metadata still counts and lands under tcp, so tcp + udp equals
    // total.
    const constant::Metadata* m = info && info->Metadata ? info->Metadata.get() : nullptr;
    if (m && m->NetWork == constant::NetWork::UDP) {
      ++udp;
    } else {
      ++tcp;
    }
    if (m && isFcmConnection(*m) && (!fcm || info->Start < *fcm)) fcm = info->Start;
  }
  // 0 means that no push connection was found.
  std::int64_t fcmMs =
      fcm ? std::chrono::duration_cast<milliseconds>(fcm->time_since_epoch()).count() : 0;
  std::string out;
  text::JsonWriter(out)
      .BeginObject()
      .Key("total").Int(total)
      .Key("tcp").Int(tcp)
      .Key("udp").Int(udp)
      .Key("fcm-start").Int(fcmMs)
      .EndObject();
  return out;
}

void setDialerDependentsSource(std::function<std::vector<std::string>(const std::string&)> source) {
  std::lock_guard lk(g_hooksMu);
  g_dependents = std::move(source);
}

void setResetResolverConnections(std::function<void()> reset) {
  std::lock_guard lk(g_hooksMu);
  g_resetResolver = std::move(reset);
}

void installConnectionHandlers() {
  registerHandler("getTraffic", [](const Call& c) -> asio::awaitable<void> {
    c.answer(handleGetTraffic());
    co_return;
  });
  registerHandler("getTrafficSnapshot", [](const Call& c) -> asio::awaitable<void> {
    c.answer(handleGetTrafficSnapshot());
    co_return;
  });
  registerHandler("getConnections", [](const Call& c) -> asio::awaitable<void> {
    c.answer(collectConnections(DefaultClock().Steady()));
    co_return;
  });
  registerHandler("getConnectionsSummary", [](const Call& c) -> asio::awaitable<void> {
    c.answer(handleGetConnectionsSummary());
    co_return;
  });
  registerHandler("closeConnections", [](const Call& c) -> asio::awaitable<void> {
    auto guard = co_await setupMu().Lock();
    (void)closeWhere([](const statistic::TrackerInfo&) { return true; });
    c.answer(true);
  });
  registerHandler("closeConnection", [](const Call& c) -> asio::awaitable<void> {
    auto guard = co_await setupMu().Lock();
    auto t = statistic::DefaultManager().Get(c.text());
    if (t) (void)t->Close();
    c.answer(t != nullptr);
  });
  registerHandler("closeGroupConnections", [](const Call& c) -> asio::awaitable<void> {
    auto guard = co_await setupMu().Lock();
    std::vector<std::string> names;
    {
      std::lock_guard lk(g_hooksMu);
      // Runs with g_hooksMu held, so the source must not call either setter, or it would deadlock.
      if (g_dependents) names = g_dependents(c.text());
    }
    // The requested name is added too, so its own connections close even when no source is
    // installed.
    names.push_back(c.text());
    (void)closeWhere([&](const statistic::TrackerInfo& info) {
      for (const auto& hop : info.Chain) {
        if (std::find(names.begin(), names.end(), hop) != names.end()) return true;
      }
      return false;
    });
    c.answer(true);
  });
  registerHandler("resetConnectionsMethod", [](const Call& c) -> asio::awaitable<void> {
    auto guard = co_await setupMu().Lock();
    std::function<void()> reset;
    {
      std::lock_guard lk(g_hooksMu);
      // Copied out so that the reset runs without g_hooksMu and may take its time or install
      // another hook.
      reset = g_resetResolver;
    }
    if (reset) reset();
    c.answer(true);
  });
}

}  // namespace bk::core
