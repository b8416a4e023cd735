// The resolver every facade lookup ends at when no configured one answers:
// the host's resolver file through the system client, built once at start.
#pragma once

#include "engine/dns/system_client.h"

#include <memory>
#include <string>

namespace bk::dns {

// Stores the bundle in the facade's built-in slot; returns its system client.
// Without usable "nameserver" lines the client asks 114.114.114.114 and
// 8.8.8.8.
std::shared_ptr<SystemClient> InstallBuiltinSystemResolver(const std::string& resolv_conf = "/etc/resolv.conf");

}  // namespace bk::dns
