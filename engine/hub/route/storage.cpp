/*
 * Exposes a key-value store of JSON texts, plus the restart and upgrade routes, by turning each
 * request into a call on the current source and its result into an HTTP answer. Three router
 * functions bind the handlers to paths relative to wherever the router is mounted. Stored bodies
 * are checked on the way in, so reads can send the text back without parsing it.
 */
#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"
#include "engine/hub/route/source.h"
#include "engine/log/log.h"

namespace bk::hub::route {
namespace {

constexpr std::size_t kMaxStorageValue = 1 << 20;

awaitable<void> getStorage(Request& req, ResponseWriter& w) {
  auto v = GetSource()->StorageGet(getEscapeParam(req, "key"));
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(http::status::ok);
  // An absent key answers 200 with the JSON literal null, so a client cannot tell it from a stored
  // null.
  w.MutableBody() = v ? *v : std::string("null");
  co_return;
}

awaitable<void> setStorage(Request& req, ResponseWriter& w) {
  if (!nlohmann::json::accept(req.body)) {
    RenderError(w, http::status::bad_request, kErrBadRequest);
    co_return;
  }
  // The limit is inclusive: 1048576 bytes pass, one more gets 413.
  if (req.body.size() > kMaxStorageValue) {
    RenderError(w, http::status::payload_too_large, "payload exceeds 1MB limit");
    co_return;
  }
  // The body is moved from here, so nothing after this call may read it.
  GetSource()->StorageSet(getEscapeParam(req, "key"), std::move(req.body));
  NoContent(w);
}

awaitable<void> deleteStorage(Request& req, ResponseWriter& w) {
  GetSource()->StorageDelete(getEscapeParam(req, "key"));
  NoContent(w);
  co_return;
}

awaitable<void> notSupported(Request&, ResponseWriter& w) {
  RenderError(w, http::status::forbidden, "Not supported");
  co_return;
}

awaitable<void> updateUI(Request&, ResponseWriter& w) {
  auto st = co_await GetSource()->DownloadUI();
  if (!st) {
    log::Warnln("{}", st.error().Message());
    RenderError(w, http::status::internal_server_error, st.error().Message());
    co_return;
  }
  nlohmann::ordered_json j;
  j["status"] = "ok";
  RenderJSON(w, j);
}

}  // namespace

std::shared_ptr<Router> storageRouter() {
  auto r = std::make_shared<Router>();
  r->Get("/{key}", getStorage);
  r->Put("/{key}", setStorage);
  r->Delete("/{key}", deleteStorage);
  return r;
}

std::shared_ptr<Router> restartRouter() {
  auto r = std::make_shared<Router>();
  r->Post("/", notSupported);
  return r;
}

std::shared_ptr<Router> upgradeRouter() {
  auto r = std::make_shared<Router>();
  r->Post("/", notSupported);
  r->Post("/ui", updateUI);
  r->Post("/geo", updateGeoDatabases);
  return r;
}

}  // namespace bk::hub::route
