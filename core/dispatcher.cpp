/*
 * Takes an action from its method name to the installed handler, and sends answers and pushes to
 * the app link or to a sink set in its place. The registry is filled once from the fixed table;
 * later calls can attach a handler to a known name but cannot add a name. Handlers and the sink
 * are copied under the lock and called after it is released, so they may use the dispatcher
 * themselves. An exception from a handler becomes an error answer.
 */
#include "core/dispatcher.h"

#include "core/link.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace bk::core {

namespace {

using enum Payload;

// Lookup compares the exact name, case included. The table must be built before the first use of
// registry(), which reads it only once, and a new entry also changes the count that the dispatcher
// test expects.
const std::vector<MethodEntry> kTable = {
    // lifecycle and status
    {"initZelta", Text}, {"getIsInit", None}, {"setState", Text}, {"setupConfig", Text},
    {"updateConfig", Text}, {"validateConfig", Text}, {"decryptAgeConfig", Text},
    {"startListener", None}, {"stopListener", None}, {"shutdown", None}, {"forceGc", Loose},
    {"flushFakeIP", None}, {"flushDnsCache", None}, {"getMemory", None}, {"getCoreStatus", None},
    {"getMode", None}, {"crash", None},
    // logs and requests
    {"startLog", None}, {"stopLog", None}, {"getLogs", None}, {"clearLogs", None},
    {"startTrackRequests", None}, {"stopTrackRequests", None}, {"getRequests", None},
    {"clearRequests", None},
    // profiles and configuration views
    {"getConfig", Text}, {"getRuntimeConfig", Text}, {"exportConfig", Text}, {"parseNodes", Text},
    {"importProfile", Text}, {"mergeProfiles", Text},
    // proxies, delays, connections and traffic
    {"getProxies", None}, {"changeProxy", Text}, {"asyncTestDelay", Text}, {"asyncTestDelays", Text},
    {"setForeground", Loose}, {"getConnections", None}, {"getConnectionsSummary", None},
    {"closeConnection", Text}, {"closeConnections", None}, {"closeGroupConnections", Text},
    {"resetConnectionsMethod", None}, {"getTraffic", None}, {"getTrafficSnapshot", None},
    {"resetTraffic", None}, {"getDialerDependents", Text}, {"checkDialerUdp", Text},
    {"getCountryCode", Text}, {"getIpGeo", Text},
    // providers and geo data
    {"getExternalProviders", None}, {"getExternalProvider", Text}, {"updateExternalProvider", Text},
    {"sideLoadExternalProvider", Text}, {"parseExternalProviderContent", Text}, {"updateGeoData", Text},
    // age keys
    {"generateAgeKeyPair", Loose}, {"convertAgeSecretKeyToPublicKey", Text},
    // toolbox, store, traffic statistics, rule-set lookup
    {"dnsQuery", Text}, {"testNode", Text}, {"routeTrace", Text}, {"startStunTest", Text},
    {"cancelStunTest", None}, {"startLocalPing", Text}, {"cancelLocalPing", None},
    {"startSpeedTest", Text}, {"probeSpeedTest", Text}, {"cancelSpeedTest", None},
    {"getSpeedTestServers", Text}, {"startIperfClient", Text}, {"cancelIperfClient", None},
    {"startIperfServer", Text}, {"stopIperfServer", None}, {"registerWarp", None},
    {"startToolProxy", None}, {"stopToolProxy", None}, {"storeGet", Text}, {"storeSet", Text},
    {"storeList", Text}, {"storeClear", Text}, {"getTrafficStats", Text}, {"clearTrafficStats", None},
    {"ageCrypt", Text}, {"krsPrepare", None}, {"krsLookup", Text}, {"krsDump", Text},
    {"cancelKrsLookup", None},
};

struct Registry {
  std::shared_mutex mu;
  // The keys are views of the string literals in kTable, which live as long as the program.
  std::unordered_map<std::string_view, std::pair<Payload, Handler>> byName;
  std::function<void(const ActionResult&)> sink;

  Registry() {
    // Each method starts with an empty handler: it is known, but handleAction gives no answer
    // until one is registered.
    for (const auto& m : kTable) byName.emplace(m.name, std::pair<Payload, Handler>{m.payload, nullptr});
  }
};

Registry& registry() {
  // Never deleted, so tasks still running at program exit find it alive.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void sendResult(const ActionResult& r) {
  std::function<void(const ActionResult&)> sink;
  {
    std::shared_lock lk(registry().mu);
    // Copied so that the call below runs without the lock; a sink that itself called setAnswerSink
    // would otherwise deadlock.
    sink = registry().sink;
  }
  if (sink) {
    sink(r);
  } else {
    send(r);
  }
}

void Call::answer(ResultData data, int code) const {
  sendResult(ActionResult{action_.id, action_.method, std::move(data), code});
}

std::function<void(std::string)> Call::reply() const {
  // Copies the id and method instead of pointing at the Call, which is gone once handleAction ends
  // while the reply may come later.
  return [id = action_.id, method = action_.method](std::string text) {
    sendResult(ActionResult{id, method, std::move(text), 0});
  };
}

const std::vector<MethodEntry>& methodTable() { return kTable; }

bool registerHandler(std::string_view method, Handler handler) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  auto it = r.byName.find(method);
  if (it == r.byName.end()) return false;
  // Replaces an earlier handler but keeps the payload rule of the table. Calls already running go
  // on with their own copy.
  it->second.second = std::move(handler);
  return true;
}

void setAnswerSink(std::function<void(const ActionResult&)> sink) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.sink = std::move(sink);
}

boost::asio::awaitable<void> handleAction(Action action) {
  Payload payload;
  Handler handler;
  {
    auto& r = registry();
    // The lock must be gone before the first co_await: a shared_mutex has to be released by the
    // thread that took it, and a coroutine may resume on another one.
    std::shared_lock lk(r.mu);
    auto it = r.byName.find(action.method);
    if (it == r.byName.end()) co_return;  // unknown methods get no answer
    payload = it->second.first;
    // The copy stays in this coroutine's frame, so a lambda's captures survive while its coroutine
    // is suspended, even if another handler is registered meanwhile.
    handler = it->second.second;
  }
  if (!handler) co_return;  // not served by this build
  std::string text;
  if (payload == Payload::Text) {
    // Missing data and data of another type are refused alike; an empty string passes.
    if (!action.data || !action.data->is_string()) {
      sendResult(ActionResult{action.id, action.method,
                           Error(fmt::format("invalid data for action {}: string payload expected", action.method)),
                           -1});
      co_return;
    }
    text = action.data->get<std::string>();
  }
  Call call(std::move(action), std::move(text));
  std::string failure;
  try {
    co_await handler(call);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // If the handler had already answered before it threw, this is a second answer with the same id,
  // as "crash" shows.
  if (!failure.empty()) call.answer(Error("panic: " + failure), -1);
}

}  // namespace bk::core
