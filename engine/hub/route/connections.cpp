/*
 * Lists live connections, once or as a WebSocket stream, and closes one or all of them through the
 * engine's statistics manager. The manager belongs to the source, so a handler that suspends must
 * hold the source for as long as it uses the manager.
 */
#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"
#include "engine/hub/route/source.h"
#include "engine/hub/route/websocket.h"
#include "engine/tunnel/statistic/manager.h"

#include <charconv>

namespace bk::hub::route {
namespace {

statistic::Manager& Stats() { return GetSource()->Statistics(); }

awaitable<void> getConnections(Request& req, ResponseWriter& w) {
  // The stream keeps the engine it started with.
  auto src = GetSource();
  auto& stats = src->Statistics();
  if (!IsWebSocketRequest(req)) {
    RenderRawJSON(w, FinishJSON(stats.GetSnapshot().Json()));
    co_return;
  }
  auto conn = co_await wsUpgrade(req, w);
  // Without an upgraded connection there is no stream to serve, so the handler ends here.
  if (!conn) co_return;
  std::int64_t interval = 1000;
  auto text = req.Query("interval");
  if (!text.empty()) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), interval);
    // The whole text must be a number: "500ms" stops at "m" and is refused. The upgrade is already
    // done, so the only answer left is to close.
    if (ec != std::errc() || p != text.data() + text.size()) {
      (*conn)->Close();
      co_return;
    }
  }
  std::string buf;  // one buffer for every message of the stream
  while (true) {
    buf = stats.GetSnapshot().Json();
    buf.push_back('\n');
    auto st = co_await wsWriteServerMessage(**conn, kWsOpText, buf);
    if (!st) break;
    // A zero or negative interval sends the one snapshot only.
    if (interval <= 0) break;
    if (!co_await DefaultClock().Sleep(std::chrono::milliseconds(interval))) break;
  }
  (*conn)->Close();
}

awaitable<void> closeAllConnections(Request&, ResponseWriter& w) {
  // Trackers are collected first and closed after Range returns, since closing removes them from
  // the manager being walked.
  std::vector<statistic::TrackerPtr> all;
  Stats().Range([&](const statistic::TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (auto& t : all) (void)t->Close();
  NoContent(w);
  co_return;
}

awaitable<void> closeConnection(Request& req, ResponseWriter& w) {
  // Ids are taken as they are, without percent-decoding.
  if (auto t = Stats().Get(req.Param("id"))) (void)t->Close();
  NoContent(w);
  co_return;
}

}  // namespace

std::shared_ptr<Router> connectionRouter() {
  auto r = std::make_shared<Router>();
  r->Get("/", getConnections);
  r->Delete("/", closeAllConnections);
  r->Delete("/{id}", closeConnection);
  return r;
}

}  // namespace bk::hub::route
