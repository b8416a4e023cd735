// The engine's configured inbound sockets: one legacy listener per kind,
// the named inbounds, and the port forwards. Every operation compares what
// is wanted with what runs and touches only what changed.
#pragma once

#include "engine/constant/listener.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/config/tunnel.h"
#include "engine/listener/tun/options.h"

#include <map>
#include <string>
#include <vector>

namespace bk::listener {

using net::awaitable;

void SetAllowLan(bool on);
bool AllowLan();
void SetBindAddress(std::string host);
std::string BindAddress();

// "127.0.0.1:port" unless LAN access is on; then host:port, or ":port" for "*".
std::string GenAddr(std::string_view host, int port, bool allow_lan);
// True when the address does not split or its port is empty or "0".
bool PortIsZero(std::string_view addr);

awaitable<void> ReCreateHTTP(int port, constant::TunnelPtr tunnel);
awaitable<void> ReCreateSocks(int port, constant::TunnelPtr tunnel);
awaitable<Status> ReCreateMixed(int port, constant::TunnelPtr tunnel);
awaitable<void> ReCreateRedir(int port, constant::TunnelPtr tunnel);
awaitable<void> ReCreateTProxy(int port, constant::TunnelPtr tunnel);
awaitable<void> ReCreateShadowSocks(std::string config, constant::TunnelPtr tunnel);
awaitable<void> ReCreateVmess(std::string config, constant::TunnelPtr tunnel);

awaitable<void> PatchTunnel(std::vector<config::Tunnel> entries, constant::TunnelPtr tunnel);
awaitable<void> PatchInboundListeners(std::map<std::string, constant::InboundListenerPtr> listeners,
                                      constant::TunnelPtr tunnel, bool drop_old);

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::string ToJSON() const;
};
Ports GetPorts();

// Closes the legacy listeners; forwards and named inbounds stay.
void StopListener();

// Keys of the running forwards, "tcp ..." or "udp ..." followed by
// address/target/proxy, for status pages and tests.
std::vector<std::string> RunningTunnels();
std::vector<std::string> RunningInbounds();

// The TUN record as the manager compares it: SortTun orders the set-like
// lists in place (texts by bytes, numbers numerically, prefixes IPv4 first,
// then by length and address); TunEqual compares every field except the
// loopback and port-exclusion lists, whose change keeps the running TUN.
void SortTun(tun::Options& t);
bool TunEqual(const tun::Options& a, const tun::Options& b);

}  // namespace bk::listener
