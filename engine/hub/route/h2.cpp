#include "engine/hub/route/tls.h"

namespace bk::hub::route {

awaitable<void> RunHttp2(std::shared_ptr<detail::ServerState>, boost::asio::ssl::stream<boost::asio::ip::tcp::socket>,
                         std::string) {
  co_return;
}

}  // namespace bk::hub::route
