// Process-wide TCP keep-alive settings of accepted inbound connections.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/conn.h"

#include <chrono>

namespace bk::component::keepalive {

using Duration = std::chrono::nanoseconds;

// Zero durations select the 15 s default when applied.
void SetKeepAliveIdle(Duration d);
void SetKeepAliveInterval(Duration d);
void SetDisableKeepAlive(bool off);
Duration KeepAliveIdle();
Duration KeepAliveInterval();
bool DisableKeepAlive();

// What the settings give for one socket: seconds, rounded up.
struct Applied {
  bool enabled = false;
  int idle_s = 0;
  int interval_s = 0;
  int count = 0;
};
Applied Current();

// Applies the settings to a socket descriptor.
Status ApplyToFd(int fd);
// Applies them to a connection over a plain socket; others are skipped.
Status TcpKeepAlive(net::Conn& c);

}  // namespace bk::component::keepalive
