// The local process behind a connection: the owner of the socket with a
// given source address and port, found through the kernel's socket
// diagnostics and the process directories under /proc.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/constant/metadata.h"

#include <cstdint>
#include <string>

namespace bk::process {

struct ProcessInfo {
  std::uint32_t uid = 0;
  std::string path;
};

const Error& ErrInvalidNetwork();   // "invalid network"
const Error& ErrNotFound();         // "process not found"
const Error& ErrPlatformNotSupport();  // "not support on this platform"

// network is "tcp...", "udp..." (anything else fails before any socket is
// opened). Blocking: run it off the connection's worker.
Result<ProcessInfo> findProcessName(std::string_view network, const net::IpAddr& ip, std::uint16_t port);
// No package-name service here: always "not support on this platform".
Result<std::string> FindPackageName(const constant::Metadata& metadata);

// The steps, for tests.
struct SocketOwner {
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
};
Result<SocketOwner> resolveSocketByNetlink(std::string_view network, const net::IpAddr& ip, std::uint16_t port);
Result<std::string> resolveProcessNameByProcSearch(std::uint32_t inode, std::uint32_t uid,
                                                   const std::string& proc_root = "/proc");

// The 56-byte inet_diag version 2 request for one source address and port.
std::array<std::uint8_t, 56> BuildInetDiagRequest(std::uint8_t protocol, const net::IpAddr& ip, std::uint16_t port);
// Picks the socket among the answers (each the raw inet_diag message):
// the exact address and port, else a wildcard address on the port.
Result<SocketOwner> PickSocket(const std::vector<std::vector<std::uint8_t>>& answers, const net::IpAddr& ip,
                               std::uint16_t port);

}  // namespace bk::process
