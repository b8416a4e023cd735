// Internal: the HTTPS server's TLS settings and accept loop.
#pragma once

#include "engine/hub/route/server.h"
#include "engine/hub/route/session.h"

#include <boost/asio/ssl.hpp>

namespace bk::hub::route {

// The TLS context from the settings; the error text is the whole log line.
Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTlsContext(const Config& cfg);

awaitable<void> AcceptTLS(std::shared_ptr<boost::asio::ip::tcp::acceptor> acc,
                          std::shared_ptr<detail::ServerState> state,
                          std::shared_ptr<boost::asio::ssl::context> ctx);

// HTTP/2 over an established TLS stream (h2.cpp).
awaitable<void> RunHttp2(std::shared_ptr<detail::ServerState> state,
                         boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream, std::string remote);

}  // namespace bk::hub::route
