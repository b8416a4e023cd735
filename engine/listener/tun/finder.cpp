/*
 * Picks an outbound interface other than the TUN and guards the dialer's global finder and routing
 * mark. A look-up tries the interface that matches the address, then the default interface
 * callback, and rejects the TUN's own name. Claim and release share one mutex.
 */
#include "engine/listener/tun/finder.h"

#include "engine/component/iface/iface.h"
#include "engine/listener/tun/netlink.h"
#include "engine/listener/tun/validate.h"
#include "engine/log/log.h"

#include <net/if.h>

#include <chrono>
#include <mutex>

namespace bk::listener::tun {

std::string CurrentDefaultInterface() {
  for (int family : {4, 6}) {
    auto routes = netlink::ListRoutes(family, 254);
    if (!routes) continue;
    for (const auto& r : *routes) {
      // Skips routes that are not a default or have no output interface. The first one whose index
      // still has a name wins.
      if (r.dst.bits != 0 || r.oif <= 0 || r.throw_route) continue;
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(static_cast<unsigned>(r.oif), name)) return name;
    }
  }
  return {};
}

std::string InterfaceNameByAddr(const net::IpAddr& ip) {
  auto i = iface::ResolveInterfaceByAddr(ip.Unmap());
  if (!i || !*i) return {};
  return (*i)->Name;
}

bool ShouldLogTun() {
  static std::mutex mu;
  static std::chrono::steady_clock::time_point start{};
  static int count = 0;
  std::lock_guard lk(mu);
  auto now = DefaultClock().Steady();
  // True once a full second has passed since the window began. Counts 0 to 9 pass, so the eleventh
  // call in a window is refused; all callers share the window.
  if (now - start > std::chrono::nanoseconds(999'999'999)) {
    start = now;
    count = 0;
  }
  if (count > 9) return false;
  ++count;
  return true;
}

std::string InterfaceFinder::DefaultInterfaceName(const net::IpAddr& ip) const {
  if (auto n = InterfaceNameByAddr(ip); !n.empty()) return n;
  if (default_interface_) return default_interface_();
  return {};
}

std::string InterfaceFinder::FindInterfaceName(const net::IpAddr& destination) {
  // A destination inside the TUN's own network resolves to the TUN, so the unspecified addresses
  // are tried next to reach another interface.
  for (const auto& ip : {destination, net::IpAddr::V4(0, 0, 0, 0), net::IpAddr::V6({})}) {
    auto name = DefaultInterfaceName(ip);
    if (name == tun_name_) {
      if (ShouldLogTun()) log::Warnln("[TUN] Auto detect interface for {} get same name with tun", destination.String());
      continue;
    }
    if (name.empty() || name == "<nil>") {
      if (ShouldLogTun()) log::Warnln("[TUN] Auto detect interface for {} get empty name.", destination.String());
      continue;
    }
    log::Debugln("[TUN] Auto detect interface for {} --> {}", destination.String(), name);
    return name;
  }
  if (ShouldLogTun()) {
    log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback", destination.String());
  }
  // Must not be empty: ICMPControl skips binding for an empty name.
  return "<invalid>";
}

namespace {
std::mutex claim_mu;
}

bool ClaimGlobalInterfaceFinder(const dialer::InterfaceFinderPtr& f) {
  std::lock_guard lk(claim_mu);
  // Test and set happen under one lock, so two listeners cannot both find it empty. The current
  // holder gets false too.
  if (dialer::GlobalInterfaceFinder()) return false;
  dialer::SetGlobalInterfaceFinder(f);
  return true;
}

void ReleaseGlobalInterfaceFinder(const dialer::InterfaceFinderPtr& f) {
  std::lock_guard lk(claim_mu);
  if (dialer::GlobalInterfaceFinder() == f) dialer::SetGlobalInterfaceFinder(nullptr);
}

bool ClaimGlobalRoutingMark(int32_t mark) {
  std::lock_guard lk(claim_mu);
  if (dialer::GlobalRoutingMark() != 0) return false;
  dialer::SetGlobalRoutingMark(mark);
  return true;
}

void ReleaseGlobalRoutingMark(int32_t mark) {
  std::lock_guard lk(claim_mu);
  // Compared by value, so a caller whose claim failed must not release an equal mark.
  if (dialer::GlobalRoutingMark() == mark) dialer::SetGlobalRoutingMark(0);
}

}  // namespace bk::listener::tun
