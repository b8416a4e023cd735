// A listener that runs a server handshake on every accepted connection in
// parallel and hands out only connections whose handshake succeeded, in
// the order the handshakes finish.
#pragma once

#include "engine/common/net/conn.h"

#include <functional>
#include <stop_token>

namespace bk::net {

using HandshakeFunc = std::function<awaitable<Result<ConnPtr>>(std::stop_token, ConnPtr)>;
using PanicLog = std::function<void(const std::string&)>;

// Transient accept failures (descriptor or buffer exhaustion, aborted
// connections) are retried with a growing pause instead of ending the
// listener; any other accept error ends it and becomes Accept's error.
ListenerPtr NewHandleContextListener(std::stop_token ctx, ListenerPtr inner, HandshakeFunc handle,
                                     PanicLog panic_log = nullptr);

// True for accept errors worth retrying.
bool IsTemporaryAcceptError(const Error& e);

}  // namespace bk::net
