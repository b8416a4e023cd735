#include "engine/hub/route/render.h"
#include "engine/hub/route/resources.h"

namespace bk::hub::route {

awaitable<void> dohHandler(Request&, ResponseWriter& w) {
  PlainText(w, http::status::internal_server_error, "DNS section is disabled");
  co_return;
}

}  // namespace bk::hub::route
