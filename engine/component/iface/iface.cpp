#include "engine/component/iface/iface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace bk::iface {
namespace {

net::IpAddr fromSockaddr(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return net::IpAddr::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    return net::IpAddr::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&in->sin6_addr), 16));
  }
  return {};
}

int maskBits(const net::IpAddr& mask) {
  int n = 0;
  for (auto b : mask.Bytes()) n += __builtin_popcount(b);
  return n;
}

bool contains(const Prefix& p, const net::IpAddr& ip) {
  if (p.addr.Is4() != ip.Is4()) return false;
  auto a = p.addr.Bytes();
  auto b = ip.Bytes();
  int bits = p.bits;
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
    std::uint8_t m = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & m) != (b[i] & m)) return false;
  }
  return true;
}

Result<net::IpAddr> pick(const Interface& iface, const net::IpAddr& dst, bool v4) {
  const Prefix* first = nullptr;
  auto d = dst.Unmap();
  for (const auto& p : iface.Addresses) {
    if (p.addr.Is4() != v4) continue;
    if (!first) first = &p;
    if (d.IsValid() && contains(p, d)) return p.addr;
  }
  if (!first) return Fail("addr not found");
  return first->addr;
}

}  // namespace

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Failf("route ip+net: netlinkrib: {}", std::strerror(errno));
  std::map<std::string, Interface> byName;
  std::vector<std::string> order;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    auto [it, fresh] = byName.try_emplace(p->ifa_name);
    auto& i = it->second;
    if (fresh) {
      order.push_back(p->ifa_name);
      i.Name = p->ifa_name;
      i.Index = static_cast<int>(::if_nametoindex(p->ifa_name));
      i.Up = (p->ifa_flags & IFF_UP) != 0;
      i.Loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    }
    auto ip = fromSockaddr(p->ifa_addr);
    if (ip.IsValid()) i.Addresses.push_back({ip, maskBits(fromSockaddr(p->ifa_netmask))});
  }
  ::freeifaddrs(list);
  std::vector<Interface> out;
  for (const auto& n : order) out.push_back(std::move(byName[n]));
  return out;
}

Result<Interface> ResolveInterface(const std::string& name) {
  BK_TRY(auto all, Interfaces());
  for (auto& i : all)
    if (i.Name == name) return std::move(i);
  return Fail("interface not found");
}

Result<bool> IsLocalIp(const net::IpAddr& ip0) {
  auto ip = ip0.Unmap();
  BK_TRY(auto all, Interfaces());
  for (const auto& i : all) {
    if (!i.Up) continue;
    for (const auto& p : i.Addresses)
      if (p.addr == ip) return true;
  }
  return false;
}

Result<net::IpAddr> PickIPv4Addr(const Interface& iface, const net::IpAddr& destination) {
  return pick(iface, destination, true);
}
Result<net::IpAddr> PickIPv6Addr(const Interface& iface, const net::IpAddr& destination) {
  return pick(iface, destination, false);
}

}  // namespace bk::iface
