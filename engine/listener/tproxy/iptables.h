// The firewall and policy-routing rules that send traffic to the TProxy
// port (mangle chains kovrin_prerouting, kovrin_divert, kovrin_output,
// nat chain kovrin_dns_output, mark and table 0x2d0), installed by the
// configuration apply and removed at shutdown. Every command runs from an
// argument vector; interface names and bypass prefixes are checked before
// they reach one.
#pragma once

#include "engine/common/errors/error.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bk::listener::tproxy {

Status SetTProxyIPTables(const std::string& ifname, const std::vector<std::string>& bypass, std::uint16_t tproxy_port,
                         bool dns_redirect, std::uint16_t dns_port);
void CleanupTProxyIPTables();

// At most 15 bytes of letters, digits and . _ - @ : not starting with "-".
Status CheckInterfaceName(const std::string& name);

// Runs one command; the default is cmd::ExecArgs. Tests record or
// redirect the commands; nullptr restores the default.
using CommandRunner = std::function<Result<std::string>(const std::vector<std::string>&)>;
void SetCommandRunner(CommandRunner runner);

}  // namespace bk::listener::tproxy
