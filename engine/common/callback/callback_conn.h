// Outbound connections that run a caller's function at one moment of their
// life: after the first completed write, or once on the first close.
#pragma once

#include "engine/constant/adapters.h"

#include <functional>
#include <memory>
#include <mutex>

namespace bk::callback {

using constant::ConnPtr;
using constant::PacketConnPtr;

// Reports the first completed write's outcome (nullopt for success) once.
ConnPtr NewFirstWriteCallBackConn(ConnPtr c, std::function<void(const std::optional<Error>&)> callback);
// Runs f once, before the first Close reaches the connection.
ConnPtr NewCloseCallbackConn(ConnPtr c, std::function<void()> f);
PacketConnPtr NewCloseCallbackPacketConn(PacketConnPtr c, std::function<void()> f);

}  // namespace bk::callback
