/*
 * Serves the outbound routes: list, show, test the delay, switch a group's member and undo a fixed
 * choice. Two middleware steps run ahead of the named handlers: one stores the decoded name, the
 * next swaps it for the outbound, and ProxyOf fetches that again in the handler. The steps and the
 * two read handlers are shared with other routers, which must fill the same keys first. Group
 * changes go to the running engine first and are recorded afterwards.
 */
#include "engine/hub/route/proxies.h"

#include "engine/common/text/json_escape.h"
#include "engine/hub/route/decode.h"
#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"

#include <charconv>

namespace bk::hub::route {

// A missing key gives an empty string, while a value of another type under that key throws.
std::string NameOf(const Request& req, std::string_view key) {
  auto it = req.values.find(key);
  if (it == req.values.end()) return {};
  return std::any_cast<std::string>(it->second);
}

// Gives null when no lookup step ran. The handlers below use the result without a test, so they
// must be mounted behind a step that stores kCtxProxy.
constant::ProxyPtr ProxyOf(const Request& req) {
  auto it = req.values.find(kCtxProxy);
  if (it == req.values.end()) return nullptr;
  return std::any_cast<constant::ProxyPtr>(it->second);
}

// Decoding happens after routing, so "a%2Fb" is matched as one segment and then looked up as
// "a/b". The references must stay valid until the awaitable has finished.
awaitable<void> storeNameParam(Request& req, ResponseWriter& w, const Handler& next, std::string_view param,
                               std::string_view key) {
  req.values[std::string(key)] = getEscapeParam(req, param);
  co_await next(req, w);
}

Middleware parseProxyName() {
  return [](Request& req, ResponseWriter& w, const Handler& next) {
    return storeNameParam(req, w, next, "name", kCtxProxyName);
  };
}

Middleware findProxyByName() {
  return [](Request& req, ResponseWriter& w, const Handler& next) {
    return storeByName(req, w, next, GetSource()->Proxies(), kCtxProxyName, kCtxProxy);
  };
}

namespace {

// {"proxies": {name: outbound, ...}} written from each outbound's own JSON.
awaitable<void> getProxies(Request&, ResponseWriter& w) {
  RenderNamedTable(w, "proxies", GetSource()->Proxies(), [](const constant::ProxyPtr& p) { return p->MarshalJSON(); });
  co_return;
}

awaitable<void> updateProxy(Request& req, ResponseWriter& w) {
  // A body without a name is let through as an empty name, and SelectMember decides about it; a
  // name that is not a string is refused here.
  auto body = DecodeBody(req.body);
  if (!body || !body->is_object() || (body->contains("name") && !(*body)["name"].is_string())) {
    RenderError(w, http::status::bad_request, kErrBadRequest);
    co_return;
  }
  std::string name = body->contains("name") ? (*body)["name"].get<std::string>() : std::string{};
  auto src = GetSource();
  auto p = ProxyOf(req);
  auto kind = src->KindOf(p);
  if (kind != GroupKind::Select && kind != GroupKind::AutoSelect) {
    RenderError(w, http::status::bad_request, "Must be a Selector");
    co_return;
  }
  auto st = co_await src->SelectMember(p, name);
  if (!st) {
    RenderError(w, http::status::bad_request, "Selector update error: " + st.error().Message());
    co_return;
  }
  // Recorded only after the switch succeeded, so a refused name never replaces the stored one.
  src->SetSelected(p->Name(), name);
  NoContent(w);
}

// Only an AutoSelect group can be unfixed. The forced member and the recorded choice are both
// cleared, since otherwise the old name would stay on record.
awaitable<void> unfixedProxy(Request& req, ResponseWriter& w) {
  auto src = GetSource();
  auto p = ProxyOf(req);
  if (src->KindOf(p) == GroupKind::AutoSelect) {
    src->ForceSet(p, "");
    src->SetSelected(p->Name(), "");
    NoContent(w);
    co_return;
  }
  RenderError(w, http::status::bad_request, kErrBadRequest);
}

}  // namespace

awaitable<void> getProxy(Request& req, ResponseWriter& w) {
  auto j = ProxyOf(req)->MarshalJSON();
  if (!j) {
    PlainText(w, http::status::internal_server_error, j.error().Message());
    co_return;
  }
  RenderRawJSON(w, FinishJSON(std::move(*j)));
}

awaitable<void> getProxyDelay(Request& req, ResponseWriter& w) {
  // The timeout must fit a signed 16-bit number: 32767 is the largest, and 40000 is answered with
  // 400 by the parser, which has then already written the answer.
  auto q = parseDelayQuery<std::int16_t>(req, w);
  if (!q) co_return;
  // The test runs to its own deadline even when the client goes away.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(q->timeout));
  auto proxy = ProxyOf(req);
  auto delay = co_await proxy->URLTest(ctx, q->url, q->expected);
  // Decided by the clock and not by the test's error, so a delay that arrives at or after the
  // deadline also counts as a time-out and gives 504.
  bool expired = ctx->Deadline() && DefaultClock().Now() >= *ctx->Deadline();
  cancel();
  if (expired) {
    RenderError(w, http::status::gateway_timeout, kErrRequestTimeout);
    co_return;
  }
  // A delay of 0 is treated as a failed test, just like an error.
  if (!delay || *delay == 0) {
    RenderError(w, http::status::service_unavailable, "An error occurred in the delay test");
    co_return;
  }
  nlohmann::ordered_json j;
  j["delay"] = *delay;
  RenderJSON(w, j);
}

std::shared_ptr<Router> proxyRouter() {
  auto r = std::make_shared<Router>();
  r->Get("/", getProxies);
  auto named = std::make_shared<Router>();
  // The name has to be stored before the lookup; in the other order it would search for an empty
  // name.
  named->Use(parseProxyName());
  named->Use(findProxyByName());
  named->Get("/", getProxy);
  named->Get("/delay", getProxyDelay);
  named->Put("/", updateProxy);
  named->Delete("/", unfixedProxy);
  r->Mount("/{name}", named);
  return r;
}

}  // namespace bk::hub::route
