/*
 * Runs delay tests on proxies, singly or in batches, and pushes results to the app in grouped
 * messages. Measured values come in through the adapter's hook to pushDelay, wait in pendingDelays
 * and leave through flushDelays, which sends only while the app is in the foreground or a batch is
 * running. After sending, it checks whether a group's choice has moved and reports that once.
 * Three mutexes guard separate state (batches, pending delays, remembered groups), and messages,
 * cancels and new timers are issued outside them.
 */
#include "core/delay.h"

#include "core/action.h"
#include "core/config/setup.h"
#include "core/dispatcher.h"
#include "core/proxies_actions.h"
#include "engine/adapter/adapter.h"
#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/common/singleflight/latch.h"
#include "engine/common/text/json_writer.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include <list>
#include <mutex>

namespace bk::core {

namespace {

namespace asio = boost::asio;
using Key = std::pair<std::string, std::string>;  // (url, name)

// A counting semaphore that suspends instead of blocking: a full channel
// has no free place.
class Slots {
 public:
  Slots(asio::any_io_executor ex, std::size_t n) : ch_(ex, n) {}
  asio::awaitable<void> Acquire() {
    // Each place in use is one buffered message; with n in the buffer the send waits until a
    // Release takes one out.
    co_await ch_.async_send(boost::system::error_code{}, asio::use_awaitable);
  }
  void Release() { ch_.try_receive([](boost::system::error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// Created on first use and never deleted, so a test still running at process exit does not meet a
// destroyed channel.
Slots& singleTestPool() {
  static Slots* s = new Slots(async::Runtime::Default().NextExecutor(), kSingleTestPool);
  return *s;
}

// One cancellable run. The stale flag belongs to delayBatchMu and records that the keys were
// counted in staleDelayKeys, so finishDelayBatch knows to take them back.
struct delayBatch {
  std::vector<Key> keys;
  CancelFunc cancel;
  bool stale = false;
};
using BatchPtr = std::shared_ptr<delayBatch>;

std::mutex delayBatchMu;
std::list<BatchPtr> delayBatches;
// Counts, per pair, the entries of stale batches that have not finished. A pair in two stale
// batches has count 2, and its results stay suppressed until both are done.
std::map<Key, int> staleDelayKeys;

std::mutex delayMu;
std::map<Key, Delay> pendingDelays;
bool flushArmed = false;
std::uint64_t flushGeneration = 0;
bool delayForeground = false;
int activeDelayBatches = 0;

std::mutex groupNowMu;
std::shared_ptr<const ProxiesTable> rememberedProxies;
std::optional<std::map<std::string, std::string>> rememberedGroupNows;
bool groupsChangedSent = false;
std::uint64_t recheckGeneration = 0;

std::pair<ContextPtr, BatchPtr> startDelayBatch(const std::vector<delayTarget>& targets) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto batch = std::make_shared<delayBatch>();
  batch->cancel = std::move(cancel);
  for (const auto& t : targets) batch->keys.emplace_back(t.url, t.name);
  std::lock_guard lk(delayBatchMu);
  delayBatches.push_back(batch);
  return {std::move(ctx), std::move(batch)};
}

// Has to run for each started batch: without it the batch stays listed, and after a cancel its
// keys would remain stale.
void finishDelayBatch(const BatchPtr& batch) {
  batch->cancel();
  std::lock_guard lk(delayBatchMu);
  delayBatches.remove(batch);
  if (!batch->stale) return;
  for (const auto& k : batch->keys) {
    auto it = staleDelayKeys.find(k);
    if (it != staleDelayKeys.end() && --it->second <= 0) staleDelayKeys.erase(it);
  }
}

asio::awaitable<void> flushAfter(std::uint64_t generation) {
  co_await DefaultClock().Sleep(kDelayFlushWindow);
  {
    std::lock_guard lk(delayMu);
    // Another flush has run since this timer started, so there is nothing left for it to do.
    if (!flushArmed || flushGeneration != generation) co_return;
  }
  flushDelays();
}

// Called with delayMu held; returns the generation of a timer to start
// once the lock is released, or 0.
std::uint64_t scheduleDelayFlushLocked() {
  if (flushArmed) return 0;
  // With the app in the background and no batch running no timer is armed; the values stay in
  // pendingDelays for a later flush.
  if (pendingDelays.empty() || !(delayForeground || activeDelayBatches > 0)) return 0;
  flushArmed = true;
  // Counting up before returning makes the first generation 1, which leaves 0 free to mean that no
  // timer is needed.
  return ++flushGeneration;
}

void startFlushTimer(std::uint64_t generation) {
  if (generation == 0) return;
  async::Spawn(async::Runtime::Default().NextExecutor(), flushAfter(generation));
}

// A group that is gone from the table, or a name that is no longer a group, counts as changed too.
bool groupNowsChanged(const ProxiesTable& proxies, const std::map<std::string, std::string>& nows) {
  for (const auto& [group, choice] : nows) {
    auto it = proxies.find(group);
    if (it == proxies.end()) return true;
    auto* g = asGroup(it->second);
    if (!g || g->Now() != choice) return true;
  }
  return false;
}

asio::awaitable<void> recheckAfter(std::uint64_t generation) {
  co_await DefaultClock().Sleep(kGroupRecheck);
  {
    std::lock_guard lk(groupNowMu);
    // A newer schedule outdates this one, so a burst of flushes ends in a single recheck after the
    // last.
    if (recheckGeneration != generation) co_return;
  }
  bool active;
  {
    std::lock_guard lk(delayMu);
    active = delayForeground || activeDelayBatches > 0;
  }
  if (active) checkGroupsChanged();
}

void scheduleGroupRecheck() {
  std::uint64_t generation;
  {
    std::lock_guard lk(groupNowMu);
    generation = ++recheckGeneration;
  }
  async::Spawn(async::Runtime::Default().NextExecutor(), recheckAfter(generation));
}

std::string delaysJson(const std::vector<Delay>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += delayJson(list[i]);
  }
  out += ']';
  return out;
}

// Writes only its own element of a vector whose size is already fixed, so parallel tests need no
// lock. Done comes last because testDelays moves the vector away once the wait ends.
asio::awaitable<void> runOne(ContextPtr ctx, delayTarget target, std::int64_t timeoutMs, std::size_t index,
                             std::shared_ptr<std::vector<Delay>> results, std::shared_ptr<Slots> slots,
                             std::shared_ptr<singleflight::Latch> done) {
  (*results)[index] = co_await testProxyDelay(std::move(ctx), target.name, target.url, timeoutMs);
  slots->Release();
  done->Done();
}

// Decoding helpers: wrong types fail the whole record.
bool readText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing or null field is accepted and leaves the caller's default in place.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool readInt(const nlohmann::json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // Floating-point numbers are refused, even a whole one such as 5.0.
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

struct testDelaysParams {
  std::vector<delayTarget> targets;
  std::int64_t timeout = 0;
  std::int64_t concurrency = 0;
};

std::optional<testDelaysParams> decodeDelaysParams(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  testDelaysParams p;
  if (!readInt(j, "timeout", p.timeout) || !readInt(j, "concurrency", p.concurrency)) return std::nullopt;
  if (auto it = j.find("targets"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& t : *it) {
      if (!t.is_object()) return std::nullopt;
      delayTarget target;
      if (!readText(t, "name", target.name) || !readText(t, "url", target.url)) return std::nullopt;
      p.targets.push_back(std::move(target));
    }
  }
  return p;
}

asio::awaitable<void> runBatch(ContextPtr ctx, BatchPtr batch, testDelaysParams p,
                               std::function<void(std::string)> reply) {
  {
    std::lock_guard lk(delayMu);
    ++activeDelayBatches;
  }
  // Clamping before the cast keeps a huge 64-bit number from wrapping into a small or negative
  // int. testDelays then raises -1 or 0 to 1.
  auto results = co_await testDelays(ctx, p.targets, p.timeout, static_cast<int>(std::clamp<std::int64_t>(
                                                                     p.concurrency, -1, kMaxBatchConcurrency)));
  finishDelayBatch(batch);
  {
    std::lock_guard lk(delayMu);
    // The count drops before the last flush. In the background with no other batch running, that
    // flush sends nothing, and the app gets this batch's values from the reply alone.
    --activeDelayBatches;
  }
  flushDelays();
  reply(delaysJson(results));
}

}  // namespace

std::string delayJson(const Delay& d) {
  std::string out;
  text::JsonWriter(out).BeginObject().Key("url").String(d.url).Key("name").String(d.name).Key("value").Int(
      d.value).EndObject();
  return out;
}

std::string delayTestURL(const std::string& url) {
  return url.empty() ? config::lastSetupTestUrl() : url;
}

// The value stays -1 for an unknown proxy, a failed test and a measured 0 alike, so callers need
// no separate error path.
asio::awaitable<Delay> testProxyDelay(ContextPtr ctx, std::string name, std::string url, std::int64_t timeoutMs) {
  Delay result{delayTestURL(url), name, -1};
  auto proxy = lookupProxy(name);
  if (!proxy) co_return result;
  auto [child, cancel] = Context::WithTimeout(std::move(ctx), std::chrono::milliseconds(timeoutMs));
  auto r = co_await proxy->URLTest(child, result.url, constant::StatusRanges{});
  if (r && *r != 0) result.value = *r;
  cancel();
  co_return result;
}

asio::awaitable<std::vector<Delay>> testDelays(ContextPtr ctx, std::vector<delayTarget> targets,
                                               std::int64_t timeoutMs, int concurrency) {
  concurrency = std::clamp(concurrency, 1, kMaxBatchConcurrency);
  auto results = std::make_shared<std::vector<Delay>>();
  results->reserve(targets.size());
  // Starting at -1 gives targets that a cancel keeps from running an entry as well, and results
  // keep the order of targets.
  for (const auto& t : targets) results->push_back(Delay{t.url, t.name, -1});
  auto slots = std::make_shared<Slots>(co_await asio::this_coro::executor, concurrency);
  auto done = std::make_shared<singleflight::Latch>(0);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (ctx->Err()) break;
    co_await slots->Acquire();
    // The wait for a place can be long, so the context is checked again, and the place goes back
    // before leaving.
    if (ctx->Err()) {
      slots->Release();
      break;
    }
    done->Add(1);
    async::Spawn(async::Runtime::Default().NextExecutor(),
                 runOne(ctx, targets[i], timeoutMs, i, results, slots, done));
  }
  // Tests already started must end even after a cancel, since they still write into the vector
  // moved out below.
  co_await done->Wait();
  co_return std::move(*results);
}

// Marks the batches stale before cancelling them, so that pushDelay drops whatever the cancelled
// tests still report.
void cancelDelayBatches() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lk(delayBatchMu);
    for (const auto& b : delayBatches) {
      // Counting the same keys on a second cancel would leave them stale, because finishDelayBatch
      // subtracts them once.
      if (b->stale) continue;
      b->stale = true;
      cancels.push_back(b->cancel);
      for (const auto& k : b->keys) ++staleDelayKeys[k];
    }
  }
  // Outside the lock: a cancel may run callbacks that reach the push road.
  for (auto& c : cancels) c();
}

bool isStaleDelay(const std::string& url, const std::string& name) {
  std::lock_guard lk(delayBatchMu);
  auto it = staleDelayKeys.find(Key{url, name});
  return it != staleDelayKeys.end() && it->second > 0;
}

void pushDelay(const std::string& url, const std::string& name, std::int32_t value) {
  if (isStaleDelay(url, name)) return;
  std::uint64_t timer;
  {
    std::lock_guard lk(delayMu);
    // A newer value for the same pair replaces the waiting one, so a flush carries at most one per
    // pair.
    pendingDelays[Key{url, name}] = Delay{url, name, value};
    timer = scheduleDelayFlushLocked();
  }
  startFlushTimer(timer);
}

void flushDelays() {
  std::vector<Delay> list;
  {
    std::lock_guard lk(delayMu);
    // Retires the sleeping timer even when nothing may be sent below; otherwise flushArmed would
    // stay set and later pushes could not arm a new one.
    if (flushArmed) {
      flushArmed = false;
      ++flushGeneration;
    }
    if (!(delayForeground || activeDelayBatches > 0)) return;
    for (auto& [_, d] : pendingDelays) list.push_back(std::move(d));
    pendingDelays.clear();
  }
  if (!list.empty()) sendResult(makeMessage("delays", delaysJson(list)));
  // A group may change its choice only after this check, so when delays were sent and no change
  // was reported, a later recheck follows.
  if (!checkGroupsChanged() && !list.empty()) scheduleGroupRecheck();
}

void handleSetForeground(bool foreground) {
  {
    std::lock_guard lk(delayMu);
    delayForeground = foreground;
  }
  // Coming to the foreground sends the values held back meanwhile.
  if (foreground) flushDelays();
}

// A flush timer that is already armed keeps running and will send only what was pushed after the
// clear.
void resetDelayState() {
  {
    std::lock_guard lk(delayMu);
    pendingDelays.clear();
  }
  rememberGroupNows(nullptr, {});
}

void rememberGroupNows(std::shared_ptr<const ProxiesTable> proxies, std::map<std::string, std::string> nows) {
  // Declared outside the block so that the old table, if this was its last reference, is destroyed
  // after groupNowMu is released.
  std::shared_ptr<const ProxiesTable> old;
  {
    std::lock_guard lk(groupNowMu);
    old = std::exchange(rememberedProxies, std::move(proxies));
    if (rememberedProxies) {
      rememberedGroupNows = std::move(nows);
    } else {
      rememberedGroupNows.reset();
    }
    // A new set of choices to compare against allows one new groupsChanged message.
    groupsChangedSent = false;
  }
}

bool checkGroupsChanged() {
  bool changed = false;
  {
    std::lock_guard lk(groupNowMu);
    if (!groupsChangedSent && rememberedGroupNows && rememberedProxies) {
      changed = groupNowsChanged(*rememberedProxies, *rememberedGroupNows);
      if (changed) groupsChangedSent = true;
    }
  }
  if (changed) sendResult(makeMessage("groupsChanged", "null"));
  return changed;
}

void installDelayHandlers() {
  adapter::SetDelayResultHook([](const std::string& url, const std::string& name, std::uint16_t delay) {
    // A delay of 0 becomes -1, the same mark for failure that testProxyDelay returns.
    pushDelay(url, name, delay == 0 ? -1 : static_cast<std::int32_t>(delay));
  });
  registerHandler("asyncTestDelay", [](const Call& c) -> asio::awaitable<void> {
    auto j = nlohmann::json::parse(c.text(), nullptr, false);
    std::string name, url;
    std::int64_t timeout = 0;
    if (j.is_discarded() || !j.is_object() || !readText(j, "proxy-name", name) || !readText(j, "test-url", url) ||
        !readInt(j, "timeout", timeout)) {
      c.answer(std::string());
      co_return;
    }
    // Resolved before startDelayBatch, so the batch's key holds the URL really tested and not an
    // empty one.
    url = delayTestURL(url);
    // A request still waiting here has no batch yet, so cancelDelayBatches does not reach it.
    co_await singleTestPool().Acquire();
    auto [ctx, batch] = startDelayBatch({delayTarget{name, url}});
    Delay d = co_await testProxyDelay(ctx, name, url, timeout);
    finishDelayBatch(batch);
    singleTestPool().Release();
    c.answer(JsonText{delayJson(d)});
  });
  registerHandler("asyncTestDelays", [](const Call& c) -> asio::awaitable<void> {
    auto p = decodeDelaysParams(c.text());
    if (!p) {
      c.answer(std::string("[]"));
      co_return;
    }
    // Read once, so all targets without a URL in this batch share the same one.
    std::string fallback = config::lastSetupTestUrl();
    for (auto& t : p->targets) {
      if (t.url.empty()) t.url = fallback;
    }
    auto [ctx, batch] = startDelayBatch(p->targets);
    // The handler returns without waiting; runBatch answers through the reply when the tests are
    // over.
    async::Spawn(async::Runtime::Default().NextExecutor(), runBatch(ctx, batch, std::move(*p), c.reply()));
  });
  registerHandler("setForeground", [](const Call& c) -> asio::awaitable<void> {
    const auto& data = c.action().data;
    // Only the string "true" counts as foreground; a JSON boolean or missing data means
    // background.
    handleSetForeground(data && data->is_string() && data->get<std::string>() == "true");
    c.answer(true);
    co_return;
  });
}

}  // namespace bk::core
