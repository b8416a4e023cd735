// Builders of the connection record for each way a connection arrives, and
// the process-wide access lists and switches of inbound servers.
#pragma once

#include "engine/adapter/inbound/addition.h"
#include "engine/common/net/conn.h"
#include "engine/component/cidr/prefix.h"
#include "engine/constant/metadata.h"
#include "engine/constant/tunnel.h"
#include "engine/transport/socks5/socks5.h"

#include <string_view>
#include <utility>
#include <vector>

namespace bk::adapter::inbound {

using Prefixes = std::vector<component::cidr::Prefix>;

// A plain HTTP request's upstream dial: the record names the client's
// addresses, the connection returned is the one handed to the dispatcher.
std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTP(transport::socks5::AddrView target, const net::ConnPtr& source,
                                                       net::ConnPtr conn, const Additions& additions);
// A CONNECT request; url_host is the request's host (host[:port]).
std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view url_host, net::ConnPtr conn,
                                                        const Additions& additions);
std::pair<net::ConnPtr, constant::MetadataPtr> NewSocket(transport::socks5::AddrView target, net::ConnPtr conn,
                                                         constant::Type type, const Additions& additions);
std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(transport::socks5::AddrView target,
                                                                   constant::UDPPacketPtr packet, constant::Type type,
                                                                   const Additions& additions);

// Destination from a SOCKS-form address; unknown kinds set nothing.
void ParseSocksAddr(transport::socks5::AddrView target, constant::Metadata& m);
// Destination from an HTTP request's host; a missing port is 80.
void ParseHTTPAddr(std::string_view url_host, constant::Metadata& m);

// Lists replaced whole by the settings apply.
void SetSkipAuthPrefixes(Prefixes p);
void SetAllowedIPs(Prefixes p);
void SetDisAllowedIPs(Prefixes p);
Prefixes SkipAuthPrefixes();
Prefixes AllowedIPs();
Prefixes DisAllowedIPs();

bool PrefixesContain(const Prefixes& list, const net::IpAddr& ip);
// True when the peer's IP is in the skip-auth prefixes.
bool SkipAuthRemoteAddr(const net::AddrPtr& addr);
// True when the peer is admitted: in an allowed prefix and in no
// disallowed one. An unreadable address is not admitted.
bool IsRemoteAddrDisAllowed(const net::AddrPtr& addr);

void SetTfo(bool on);
bool Tfo();
void SetMPTCP(bool on);
bool MPTCP();

}  // namespace bk::adapter::inbound
