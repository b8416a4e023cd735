// From configured nameservers to upstream clients, with the option wrappers
// that drop disabled types and add a client subnet.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/dns/client.h"
#include "engine/dns/dns_dialer.h"

#include <map>
#include <string>
#include <vector>

namespace bk::dns {

struct NameServer {
  std::string Net;   // "", "udp", "tcp", "tls", "https", "quic", "dhcp", "rcode", "system", "tailscale", "easytier"
  std::string Addr;  // address, or the URL remainder
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool Equal(const NameServer& o) const;
  // Equal but for the client-side options the wrappers read.
  bool TransportEqual(const NameServer& o) const;
};

// resolv_conf is the system client's resolver file.
std::vector<DnsClientPtr> Transform(const std::vector<NameServer>& servers, DnsDialerPtr dialer,
                                    const std::string& resolv_conf = "/etc/resolv.conf");
DnsClientPtr RewrapClient(DnsClientPtr c, const std::map<std::string, std::string>& params);
DnsClientPtr WrapClientWithDisableTypes(DnsClientPtr c, const std::map<std::string, std::string>& params);
DnsClientPtr WrapClientWithEdns0Subnet(DnsClientPtr c, const std::map<std::string, std::string>& params);
bool SetEdns0Subnet(Message& m, const net::IpAddr& addr, int bits, bool override_existing);

}  // namespace bk::dns
