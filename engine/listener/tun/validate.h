// Checks for values the TUN writes into routing and firewall state. Every
// name, prefix and number is checked here before it reaches the kernel.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/component/cidr/prefix.h"

#include <cstdint>
#include <string_view>

namespace bk::listener::tun {

// A Linux interface name: 1 to 15 printable ASCII characters, no "/", ":"
// or blank, not "." or "..".
Status ValidateInterfaceName(std::string_view name);
// A prefix with its host bits allowed (device addresses keep them).
Status ValidatePrefix(const component::cidr::Prefix& p);
// A routing table of our own: not 0 and not the kernel's default (253),
// main (254) or local (255) table.
Status ValidateTableIndex(int64_t table);
// A policy rule priority that leaves the kernel's own rules (0, 32766,
// 32767) alone.
Status ValidateRulePriority(int64_t priority);
// A packet mark: not 0.
Status ValidateMark(uint32_t mark);

// The prefix with its host bits cleared (the network of 10.0.0.1/24 is
// 10.0.0.0/24).
component::cidr::Prefix Masked(const component::cidr::Prefix& p);
bool PrefixContains(const component::cidr::Prefix& p, const net::IpAddr& ip);

}  // namespace bk::listener::tun
