/*
 * Serves the proxy groups: the list, a single group and a delay test over a group's members. The
 * named routes run behind two middlewares that resolve the name in the path, and the handlers
 * fetch the result with ProxyOf. A proxy whose kind is None is not a group, so the list skips it
 * and the named routes answer 404.
 */
#include "engine/hub/route/proxies.h"
#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"

namespace bk::hub::route {
namespace {

awaitable<void> getGroups(Request&, ResponseWriter& w) {
  auto src = GetSource();
  std::string out = "{\"proxies\":";
  bool any = false;
  for (const auto& [name, p] : src->Proxies()) {
    if (src->KindOf(p) == GroupKind::None) continue;
    auto j = p->MarshalJSON();
    if (!j) {
      PlainText(w, http::status::internal_server_error, j.error().Message());
      co_return;
    }
    // The bracket is opened by the first group, so a list without groups ends as null instead of
    // an empty array.
    out.push_back(any ? ',' : '[');
    any = true;
    out += *j;
  }
  out += any ? "]}" : "null}";
  RenderRawJSON(w, FinishJSON(std::move(out)));
}

awaitable<void> getGroup(Request& req, ResponseWriter& w) {
  auto p = ProxyOf(req);
  if (GetSource()->KindOf(p) == GroupKind::None) {
    RenderError(w, http::status::not_found, kErrNotFound);
    co_return;
  }
  co_await getProxy(req, w);
}

awaitable<void> getGroupDelay(Request& req, ResponseWriter& w) {
  auto src = GetSource();
  auto p = ProxyOf(req);
  auto kind = src->KindOf(p);
  if (kind == GroupKind::None) {
    RenderError(w, http::status::not_found, kErrNotFound);
    co_return;
  }
  // A test of an automatic group lets it choose by the results again.
  if (kind == GroupKind::AutoSelect) {
    src->ForceSet(p, "");
    src->SetSelected(p->Name(), "");
  }
  auto q = parseDelayQuery<std::int32_t>(req, w);
  // Nothing is written here on an empty result; the parser was given w for that.
  if (!q) co_return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(q->timeout));
  auto delays = co_await src->GroupURLTest(p, ctx, q->url, q->expected);
  cancel();
  if (!delays) {
    RenderError(w, http::status::gateway_timeout, delays.error().Message());
    co_return;
  }
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, d] : *delays) j[name] = d;
  RenderJSON(w, j);
}

}  // namespace

std::shared_ptr<Router> groupRouter() {
  auto r = std::make_shared<Router>();
  r->Get("/", getGroups);
  auto named = std::make_shared<Router>();
  // The name has to be parsed before the lookup can use it, so the order of these two matters.
  named->Use(parseProxyName());
  named->Use(findProxyByName());
  named->Get("/", getGroup);
  named->Get("/delay", getGroupDelay);
  r->Mount("/{name}", named);
  return r;
}

}  // namespace bk::hub::route
