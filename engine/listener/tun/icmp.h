// ICMP answers the TUN writes for rejected UDP flows, and the direct ICMP
// path of forwarded pings.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"

#include <cstdint>
#include <vector>

namespace bk::listener::tun {

// Port unreachable for a UDP datagram of payload_len bytes from source to
// destination: the answer comes from destination and carries a rebuilt IP
// and UDP header of the datagram, none of its payload. 56 bytes.
std::vector<uint8_t> BuildICMPUnreachableIPv4(const net::AddrPort& source, const net::AddrPort& destination,
                                              std::size_t payload_len);
// 96 bytes.
std::vector<uint8_t> BuildICMPUnreachableIPv6(const net::AddrPort& source, const net::AddrPort& destination,
                                              std::size_t payload_len);
// The answer for a pair of one family; empty for mixed families.
std::vector<uint8_t> BuildICMPUnreachable(const net::AddrPort& source, const net::AddrPort& destination,
                                          std::size_t payload_len);

}  // namespace bk::listener::tun

#include "engine/listener/tun/stack/stack_options.h"

#include <memory>

namespace bk::listener::tun {

// Forwards the echoes of one ping flow through a direct ICMP socket (an
// unprivileged ping socket, else a raw one) bound like the engine's other
// direct sockets (interface finder, routing mark). Replies are handed to
// reply from a reader task.
Result<std::unique_ptr<::bk::tun::stack::EchoRoute>> OpenDirectEcho(const net::IpAddr& destination, uint16_t ident,
                                                                    ::bk::tun::stack::EchoReply reply);

}  // namespace bk::listener::tun
