// HTTP and SOCKS clients on one port, told apart by the first byte.
#pragma once

#include "engine/listener/http/listener.h"

#include <string>

namespace bk::listener::mixed {

using net::awaitable;
using http::ListenerPtr;

awaitable<Result<ListenerPtr>> New(std::string addr, constant::TunnelPtr tunnel,
                                   adapter::inbound::Additions additions = {});
awaitable<Result<ListenerPtr>> NewWithConfig(constant::InboundListenConfig& lc, config::AuthServer cfg,
                                             constant::TunnelPtr tunnel, adapter::inbound::Additions additions);

}  // namespace bk::listener::mixed
