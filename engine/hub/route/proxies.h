// Internal: the lookup steps and handlers the proxy, group and provider
// routers share.
#pragma once

#include "engine/common/text/json_escape.h"
#include "engine/common/utils/ranges.h"
#include "engine/hub/route/http.h"
#include "engine/hub/route/render.h"
#include "engine/hub/route/source.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace bk::hub::route {

// Request-scoped keys (contextKey names).
inline constexpr std::string_view kCtxProxyName = "proxy name";
inline constexpr std::string_view kCtxProviderName = "provider name";
inline constexpr std::string_view kCtxProxy = "proxy";
inline constexpr std::string_view kCtxProvider = "provider";

Middleware parseProxyName();
Middleware findProxyByName();
awaitable<void> getProxy(Request& req, ResponseWriter& w);
awaitable<void> getProxyDelay(Request& req, ResponseWriter& w);

constant::ProxyPtr ProxyOf(const Request& req);
std::string NameOf(const Request& req, std::string_view key);

// Stores the decoded route parameter `param` under `key`, then goes on.
awaitable<void> storeNameParam(Request& req, ResponseWriter& w, const Handler& next, std::string_view param,
                               std::string_view key);

// Looks the name stored under nameKey up in the map and stores the entry
// under outKey; an unknown name answers 404.
template <class Map>
awaitable<void> storeByName(Request& req, ResponseWriter& w, const Handler& next, Map all, std::string_view nameKey,
                            std::string_view outKey) {
  auto it = all.find(NameOf(req, nameKey));
  if (it == all.end()) {
    RenderError(w, http::status::not_found, kErrNotFound);
    co_return;
  }
  req.values[std::string(outKey)] = it->second;
  co_await next(req, w);
}

// {"<key>":{name: JSON, ...}} from each entry's own JSON text; the first
// entry that fails to render answers 500 with its message.
template <class Map, class F>
void RenderNamedTable(ResponseWriter& w, std::string_view key, const Map& m, F&& json_of) {
  std::string out = "{";
  text::AppendJSONString(out, key);
  out += ":{";
  bool first = true;
  for (const auto& [name, p] : m) {
    auto j = json_of(p);
    if (!j) {
      PlainText(w, http::status::internal_server_error, j.error().Message());
      return;
    }
    if (!first) out.push_back(',');
    first = false;
    text::AppendJSONString(out, name);
    out.push_back(':');
    out += *j;
  }
  out += "}}";
  RenderRawJSON(w, FinishJSON(std::move(out)));
}

// The url, timeout (milliseconds) and expected status ranges of a delay test.
template <class Int>
struct DelayQuery {
  std::string url;
  Int timeout = 0;
  utils::IntRanges<std::uint16_t> expected;
};

// A missing or malformed timeout or expected list answers 400 and gives nothing.
template <class Int>
std::optional<DelayQuery<Int>> parseDelayQuery(const Request& req, ResponseWriter& w) {
  DelayQuery<Int> q;
  q.url = req.Query("url");
  auto timeoutText = req.Query("timeout");
  auto [end, ec] = std::from_chars(timeoutText.data(), timeoutText.data() + timeoutText.size(), q.timeout);
  if (timeoutText.empty() || ec != std::errc() || end != timeoutText.data() + timeoutText.size()) {
    RenderError(w, http::status::bad_request, kErrBadRequest);
    return std::nullopt;
  }
  auto expected = utils::NewUnsignedRanges<std::uint16_t>(req.Query("expected"));
  if (!expected) {
    RenderError(w, http::status::bad_request, kErrBadRequest);
    return std::nullopt;
  }
  q.expected = std::move(*expected);
  return q;
}

}  // namespace bk::hub::route
