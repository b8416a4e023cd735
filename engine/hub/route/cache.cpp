/*
 * Serves the two cache flush endpoints, passing each request to the current source and answering
 * 204 on success.
 */
#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"
#include "engine/hub/route/source.h"

namespace bk::hub::route {
namespace {

// Having no fake-IP pool is not an error: nothing is flushed and the answer is 204. Only a failed
// flush gives 400.
awaitable<void> flushFakeIPPool(Request&, ResponseWriter& w) {
  auto src = GetSource();
  if (src->HasFakeIP()) {
    auto st = src->FlushFakeIP();
    if (!st) {
      RenderError(w, http::status::bad_request, st.error().Message());
      co_return;
    }
  }
  NoContent(w);
}

awaitable<void> flushDnsCache(Request&, ResponseWriter& w) {
  GetSource()->FlushDnsCache();
  NoContent(w);
  co_return;
}

}  // namespace

std::shared_ptr<Router> cacheRouter() {
  auto r = std::make_shared<Router>();
  r->Post("/fakeip/flush", flushFakeIPPool);
  r->Post("/dns/flush", flushDnsCache);
  return r;
}

}  // namespace bk::hub::route
