// Answers raw DNS packets through the DNS service (for hijacked queries).
#pragma once

#include "engine/common/net/conn.h"
#include "engine/dns/server.h"

namespace bk::dns {

// size_limit > 0 cuts the answer to min(limit, the query's UDP size).
async::awaitable<Result<std::vector<std::uint8_t>>> RelayDnsPacket(ContextPtr ctx, ServicePtr service,
                                                                   std::span<const std::uint8_t> query,
                                                                   std::size_t size_limit);

// The engine's DNS service that hijacked queries and the DNS outbound answer
// through; none while DNS is off (queries then get SERVFAIL).
void SetDefaultService(ServicePtr service);
ServicePtr DefaultService();

// Serves length-prefixed DNS over a stream until it ends or fails, each query
// answered within 5 s; closes conn on return. read_timeout 0 means none.
async::awaitable<void> RelayDnsConn(ContextPtr ctx, net::ConnPtr conn, Duration read_timeout);

// An address of 2001:0::/32 carries an IPv4 endpoint: port in bytes 10-11,
// address in bytes 12-15. Other addresses come back unchanged.
std::pair<net::IpAddr, std::string> LookupIP4P(const net::IpAddr& ip, std::string port, bool enabled);

}  // namespace bk::dns
