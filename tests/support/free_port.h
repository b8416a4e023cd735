// Free loopback ports for test peers. The port is free when returned; a
// caller that loses a race for it should pick another and retry.
#pragma once

#include "engine/common/errors/error.h"

#include <cstdint>
#include <string>

namespace bk::support {

enum class PortKind { kTcp, kUdp, kBoth };

// A port on host (an IPv4 or IPv6 literal) that the kernel gave out as
// unused; kBoth gives one that is free for TCP and UDP alike.
Result<uint16_t> FreePort(PortKind kind = PortKind::kTcp, const std::string& host = "127.0.0.1");

}  // namespace bk::support
