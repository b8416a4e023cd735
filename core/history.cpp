/*
 * Keeps recent log lines and finished connections in two bounded queues, each behind its own
 * shared mutex, and hands them out as JSON arrays. Log events come from the engine's subscription
 * through readLog into the queue and, when wanted, on to the app as messages; finished connections
 * enter through recordRequestHistory. The push flags decide only what is sent, not what is kept,
 * so recording continues after stopLog until endLogSubscriber is called.
 */
#include "core/history.h"

#include "core/dispatcher.h"
#include "core/link.h"
#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/common/text/json_writer.h"
#include "engine/log/log.h"

#include <deque>
#include <mutex>
#include <shared_mutex>

namespace bk::core {

std::atomic<bool> logPushEnabled{false};
std::atomic<bool> trackRequests{false};

namespace {

namespace asio = boost::asio;

struct logEntry {
  log::LogLevel level;
  std::string payload;
  std::int64_t time;
};

std::string entryJson(const logEntry& e) {
  std::string out;
  text::JsonWriter w(out);
  w.BeginObject().Key("LogLevel").String(log::String(e.level)).Key("Payload").String(e.payload);
  w.Key("time").Int(e.time).EndObject();
  return out;
}

std::shared_mutex logHistoryMu;
std::deque<logEntry> logHistory;
std::shared_mutex requestHistoryMu;
std::deque<std::shared_ptr<const RequestRecord>> requestHistory;

std::mutex subscriptionMu;  // makes check-and-subscribe one step
log::Subscription logSubscription;

// The caller must hold the list's lock exclusively. One entry leaves for each that enters, so a
// full log list stays at 512. The bound must be at least 1, as 0 would pop from an empty list.
template <class T>
void appendBounded(std::deque<T>& list, T v, std::size_t bound) {
  if (list.size() >= bound) list.pop_front();
  list.push_back(std::move(v));
}

// Holds the subscription by value for as long as the coroutine lives, and ends when Receive yields
// nothing.
asio::awaitable<void> readLog(log::Subscription sub) {
  while (auto ev = co_await sub->Receive()) {
    // The level is read anew for each event, so a changed level applies to events still waiting
    // here.
    if (static_cast<int>(ev->LogLevel) < static_cast<int>(log::Level())) continue;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(DefaultClock().Now().time_since_epoch()).count();
    logEntry e{ev->LogLevel, std::move(ev->Payload), ms};
    // Errors are pushed even while pushing is off.
    bool push = logPushEnabled.load() || e.level == log::LogLevel::Error;
    // Encoded before the entry is moved into the history below, and only when it will be sent.
    std::string json = push ? entryJson(e) : std::string();
    {
      std::unique_lock lk(logHistoryMu);
      appendBounded(logHistory, std::move(e), kLogHistoryLimit);
    }
    // Sent after the history lock is released, so a slow receiver does not hold up readers.
    if (push) sendResult(makeMessage("log", json));
  }
}

}  // namespace

void ensureLogSubscriber() {
  std::lock_guard lk(subscriptionMu);
  if (logSubscription) return;
  auto ex = async::Runtime::Default().NextExecutor();
  logSubscription = log::Subscribe(ex);
  // Reads on the same executor the subscription was made for.
  async::Spawn(ex, readLog(logSubscription));
}

void endLogSubscriber() {
  std::lock_guard lk(subscriptionMu);
  if (!logSubscription) return;
  log::UnSubscribe(logSubscription);
  // The cleared handle is what lets the next ensureLogSubscriber subscribe again.
  logSubscription.reset();
}

// Adds an entry directly, with no level filter and no push.
void recordLogHistory(log::LogLevel level, std::string payload, std::int64_t timeMs) {
  std::unique_lock lk(logHistoryMu);
  appendBounded(logHistory, logEntry{level, std::move(payload), timeMs}, kLogHistoryLimit);
}

std::string handleGetLogs() {
  std::shared_lock lk(logHistoryMu);
  if (logHistory.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < logHistory.size(); ++i) {
    if (i) out += ',';
    out += entryJson(logHistory[i]);
  }
  out += ']';
  return out;
}

bool handleClearLogs() {
  std::unique_lock lk(logHistoryMu);
  logHistory.clear();
  return true;
}

void recordRequestHistory(std::shared_ptr<const RequestRecord> record) {
  {
    std::unique_lock lk(requestHistoryMu);
    appendBounded(requestHistory, record, kRequestHistoryLimit);
  }
  // Runs outside the lock; the list took a copy of the pointer, so record is still valid here.
  if (trackRequests.load()) sendResult(makeMessage("request", record->Json()));
}

std::string handleGetRequests() {
  std::shared_lock lk(requestHistoryMu);
  if (requestHistory.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < requestHistory.size(); ++i) {
    if (i) out += ',';
    // Json() runs under the shared lock, so an implementation must not record or clear requests,
    // which would wait for this same lock.
    out += requestHistory[i]->Json();
  }
  out += ']';
  return out;
}

bool handleClearRequests() {
  std::unique_lock lk(requestHistoryMu);
  requestHistory.clear();
  return true;
}

void installHistoryHandlers() {
  registerHandler("startLog", [](const Call& c) -> asio::awaitable<void> {
    // Subscribes before turning pushes on; with a subscription already present this changes
    // nothing.
    ensureLogSubscriber();
    logPushEnabled = true;
    c.answer(true);
    co_return;
  });
  registerHandler("stopLog", [](const Call& c) -> asio::awaitable<void> {
    // Leaves the subscription in place, so getLogs still shows lines logged after the stop.
    logPushEnabled = false;
    c.answer(true);
    co_return;
  });
  registerHandler("getLogs", [](const Call& c) -> asio::awaitable<void> {
    c.answer(handleGetLogs());
    co_return;
  });
  registerHandler("clearLogs", [](const Call& c) -> asio::awaitable<void> {
    c.answer(handleClearLogs());
    co_return;
  });
  registerHandler("startTrackRequests", [](const Call& c) -> asio::awaitable<void> {
    trackRequests = true;
    c.answer(true);
    co_return;
  });
  registerHandler("stopTrackRequests", [](const Call& c) -> asio::awaitable<void> {
    trackRequests = false;
    c.answer(true);
    co_return;
  });
  registerHandler("getRequests", [](const Call& c) -> asio::awaitable<void> {
    c.answer(handleGetRequests());
    co_return;
  });
  registerHandler("clearRequests", [](const Call& c) -> asio::awaitable<void> {
    c.answer(handleClearRequests());
    co_return;
  });
}

}  // namespace bk::core
