// The dialer DNS clients reach their upstream servers with: directly,
// through a named outbound, bound to an interface, or by the rules. Its
// connections are tracked like others but not added to the traffic totals.
#pragma once

#include "engine/constant/adapters.h"

#include <functional>
#include <string>

namespace bk::tunnel {

// Resolves an upstream's host name (the DNS client's own resolver).
using HostResolver = std::function<constant::awaitable<Result<net::IpAddr>>(ContextPtr, std::string host)>;

// The system dialer of the outbound layer; installed by it, with a plain
// loopback-capable default that cannot bind to interfaces.
struct SystemDialOptions {
  std::string interfaceName;
  HostResolver resolver;
};
using SystemDialFn = std::function<constant::awaitable<Result<net::ConnPtr>>(ContextPtr, std::string network,
                                                                             std::string address, SystemDialOptions)>;
using SystemListenFn = std::function<constant::awaitable<Result<net::PacketConnPtr>>(
    ContextPtr, std::string network, net::AddrPort remote, SystemDialOptions)>;
void SetSystemDialer(SystemDialFn dial, SystemListenFn listen);

class DNSDialer {
 public:
  // proxyName "RULES" routes by the rules; another name is an outbound of
  // the proxy table, else an interface to bind to.
  DNSDialer(HostResolver r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName)
      : r_(std::move(r)), proxyAdapter_(std::move(proxyAdapter)), proxyName_(std::move(proxyName)) {}

  constant::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address);
  constant::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                              std::string address);

 private:
  constant::awaitable<Result<net::IpAddr>> Resolve(ContextPtr ctx, const std::string& host);

  HostResolver r_;
  constant::ProxyAdapterPtr proxyAdapter_;
  std::string proxyName_;
};

DNSDialer NewDNSDialer(HostResolver r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);

}  // namespace bk::tunnel
