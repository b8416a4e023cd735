/*
 * Answers the hello and version requests and runs the endless traffic, memory and log streams.
 * Each stream first opens a sink, which settles the transport, then loops: build one JSON message,
 * send it, and stop at the first failed send. Traffic and memory are paced by the default clock,
 * while logs arrive from a relay coroutine through a bounded queue.
 */
#include "engine/hub/route/streams.h"

#include "engine/common/async/channel.h"
#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/hub/route/render.h"
#include "engine/hub/route/source.h"
#include "engine/hub/route/websocket.h"
#include "engine/log/log.h"
#include "engine/tunnel/statistic/manager.h"

#include <boost/asio/this_coro.hpp>

#include <ctime>

namespace bk::hub::route {

awaitable<std::optional<StreamSink>> StreamSink::Open(Request& req, ResponseWriter& w) {
  if (IsWebSocketRequest(req)) {
    auto conn = co_await wsUpgrade(req, w);
    if (!conn) co_return std::nullopt;
    co_return StreamSink(w, std::move(*conn));
  }
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(http::status::ok);
  // A stream has no planned end, so deadlines meant for an ordinary answer would cut it off.
  w.ClearDeadlines();
  // The null connection is what makes Send take the HTTP path. The sink keeps a pointer to w, so w
  // must outlive it.
  co_return StreamSink(w, nullptr);
}

awaitable<Status> StreamSink::Send(std::string_view message) {
  if (ws_) co_return co_await wsWriteServerMessage(*ws_, kWsOpText, message);
  w_->Write(message);
  // Flushing per message lets the client see it at once instead of when a buffer fills.
  co_return co_await w_->Flush();
}

awaitable<void> hello(Request&, ResponseWriter& w) {
  nlohmann::ordered_json j;
  j["hello"] = "kovrin";
  RenderJSON(w, j);
  co_return;
}

awaitable<void> version(Request&, ResponseWriter& w) {
  nlohmann::ordered_json j;
  j["ivex"] = true;
  auto src = GetSource();
  j["version"] = src ? src->Version() : std::string("1.19.34");
  RenderJSON(w, j);
  co_return;
}

static statistic::Manager& Stats() {
  auto src = GetSource();
  return src ? src->Statistics() : statistic::DefaultManager();
}

awaitable<void> traffic(Request& req, ResponseWriter& w) {
  auto sink = co_await StreamSink::Open(req, w);
  if (!sink) co_return;
  auto& m = Stats();
  while (true) {
    // The sleep comes first, so the first message leaves about a second after the stream opens.
    if (!co_await DefaultClock().Sleep(std::chrono::seconds(1))) co_return;
    auto [up, down] = m.Now();
    auto [upTotal, downTotal] = m.Total();
    nlohmann::ordered_json j;
    j["up"] = up;
    j["down"] = down;
    j["upTotal"] = upTotal;
    j["downTotal"] = downTotal;
    auto st = co_await sink->Send(FinishJSON(j.dump()));
    if (!st) co_return;
  }
}

awaitable<void> memory(Request& req, ResponseWriter& w) {
  auto sink = co_await StreamSink::Open(req, w);
  if (!sink) co_return;
  bool first = true;
  while (true) {
    if (!co_await DefaultClock().Sleep(std::chrono::seconds(1))) co_return;
    nlohmann::ordered_json j;
    // The first message reports 0 and the later ones the measured figure.
    j["inuse"] = first ? std::uint64_t{0} : statistic::Manager::Memory();
    j["oslimit"] = std::uint64_t{0};
    first = false;
    auto st = co_await sink->Send(FinishJSON(j.dump()));
    if (!st) co_return;
  }
}

namespace {

// Matches the exact lower-case names; "WARNING" or "trace" gives nullopt, which getLogs turns into
// a 400.
std::optional<log::LogLevel> StreamLevel(std::string_view s) {
  if (s == "debug") return log::LogLevel::Debug;
  if (s == "info") return log::LogLevel::Info;
  if (s == "warning") return log::LogLevel::Warning;
  if (s == "error") return log::LogLevel::Error;
  if (s == "silent") return log::LogLevel::Silent;
  return std::nullopt;
}

std::string LocalClock() {
  // Taking the time from the default clock lets a fake clock control it too.
  auto t = std::chrono::system_clock::to_time_t(DefaultClock().Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Moves events from the log's subscription into the stream's own queue
// without waiting; a full queue drops the event.
awaitable<void> RelayLog(log::Subscription sub, std::shared_ptr<async::Channel<log::Event>> queue) {
  while (true) {
    auto ev = co_await sub->Receive();
    if (!ev) break;
    queue->TrySend(std::move(*ev));
  }
  // Closing the queue passes the end of the subscription on to getLogs, whose Receive then comes
  // back empty.
  queue->Close();
}

}  // namespace

awaitable<void> getLogs(Request& req, ResponseWriter& w) {
  auto levelText = req.Query("level");
  if (levelText.empty()) levelText = "info";
  auto level = StreamLevel(levelText);
  if (!level) {
    // This has to happen before the sink opens, because Open already commits to a 101 or 200
    // answer.
    RenderError(w, http::status::bad_request, kErrBadRequest);
    co_return;
  }
  bool structured = req.Query("format") == "structured";
  auto sink = co_await StreamSink::Open(req, w);
  if (!sink) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto sub = log::Subscribe(ex);
  // Up to 1024 events wait for a slow client. Ownership is shared so that the relay can still use
  // the queue if this handler returns first.
  auto queue = std::make_shared<async::Channel<log::Event>>(ex, 1024);
  async::Spawn(ex, RelayLog(sub, queue));
  while (true) {
    auto ev = co_await queue->Receive();
    if (!ev) break;
    // Levels compare by rank: with "warning", warnings and errors pass and info is skipped.
    // Filtering happens after the queue, so skipped events take up slots as well.
    if (ev->LogLevel < *level) continue;
    nlohmann::ordered_json j;
    if (structured) {
      j["time"] = LocalClock();
      auto name = ev->Type();
      // Only the structured form shortens the name to "warn"; the plain form keeps "warning".
      j["level"] = name == "warning" ? std::string("warn") : name;
      j["message"] = ev->Payload;
      j["fields"] = nlohmann::ordered_json::array();
    } else {
      j["type"] = ev->Type();
      j["payload"] = ev->Payload;
    }
    auto body = EncodeJSON(j);
    // An event that cannot be encoded is skipped and the stream goes on.
    if (!body) continue;
    auto st = co_await sink->Send(*body);
    if (!st) break;
  }
  // Both breaks lead here, so the subscription is released whether the log or the client ended the
  // stream.
  log::UnSubscribe(sub);
}

}  // namespace bk::hub::route
