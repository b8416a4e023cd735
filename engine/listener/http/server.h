// The HTTP proxy server: CONNECT tunnels, forwarded plain requests and
// Upgrade relays, with Basic proxy authentication.
#pragma once

#include "engine/listener/http/listener.h"
#include "engine/listener/http/message.h"

#include <optional>
#include <string>
#include <utility>

namespace bk::listener::http {

// Listens on addr with the default user store.
awaitable<Result<ListenerPtr>> New(std::string addr, constant::TunnelPtr tunnel,
                                   adapter::inbound::Additions additions = {});
awaitable<Result<ListenerPtr>> NewWithConfig(constant::InboundListenConfig& lc, config::AuthServer cfg,
                                             constant::TunnelPtr tunnel, adapter::inbound::Additions additions);

// Serves one accepted connection until it ends.
awaitable<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                           adapter::inbound::Additions additions);

// The canned answer for a refused or failed request, or none; and the user
// the credentials named.
struct AuthResult {
  std::optional<Response> response;
  std::string user;
};
AuthResult Authenticate(const Request& r, const component::auth::Authenticator* a);

// The text after "Basic " (any case) of Proxy-Authorization, or empty.
std::string ParseBasicProxyAuthorization(const Request& r);
Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credentials);

void RemoveProxyHeaders(Header& h);
void RemoveHopByHopHeaders(Header& h);
void RemoveExtraHTTPHostPort(Request& r);
bool IsUpgradeRequest(const Request& r);

}  // namespace bk::listener::http
