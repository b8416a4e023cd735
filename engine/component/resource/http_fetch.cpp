/*
 * Performs a vehicle's download as a single GET through the engine's HTTP helper and copies the
 * reply into the vehicle's response type. Installing it makes it the fetch function.
 */
#include "engine/component/resource/http_fetch.h"

#include "engine/component/http/http.h"

namespace bk::component::resource {

awaitable<Result<HttpResponse>> EngineHttpFetch(HttpRequest req) {
  ContextPtr ctx = Context::Background();
  // A no-op default lets cancel() run unconditionally below, even when no time-out was set.
  CancelFunc cancel = [] {};
  if (req.timeout.count() > 0) std::tie(ctx, cancel) = Context::WithTimeout(ctx, req.timeout);
  std::vector<http::Option> opts;
  if (!req.proxy.empty()) opts.push_back(http::WithSpecialProxy(req.proxy));
  if (req.size_limit > 0) opts.push_back(http::WithBodyLimit(req.size_limit));
  auto r = co_await http::HttpRequest(ctx, req.url, "GET", req.header, std::nullopt, std::move(opts));
  // Called before the error check so that both outcomes release the deadline.
  cancel();
  if (!r) co_return Fail(r.error());
  HttpResponse out;
  out.status = r->StatusCode;
  out.status_line = r->Status;
  out.body = std::move(r->Body);
  out.header = std::move(r->Headers);
  co_return out;
}

void InstallEngineHttpFetch() { SetHttpFetch(&EngineHttpFetch); }

}  // namespace bk::component::resource
