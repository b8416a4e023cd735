/*
 * Lists the network interfaces with getifaddrs and answers lookups from a cached snapshot.
 * Interfaces reads the system, build indexes the result by name, address and prefix, and getCache
 * hands out the shared snapshot until it expires or ResetCache drops it. The lookups unmap
 * IPv4-mapped addresses first, so both spellings find the same entry. Picking an address works on
 * a given Interface alone and does not touch the cache.
 */
#include "engine/component/iface/iface.h"

#include "engine/common/singledo/singledo.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

namespace bk::iface {
namespace {

// The socket address is already in network byte order, so its bytes are taken as they are. Null or
// another family gives an invalid address, which callers test for.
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

// The length of a contiguous mask; 0 for one that is not all leading ones.
int maskBits(const net::IpAddr& mask) {
  int n = 0;
  bool ended = false;
  for (auto b : mask.Bytes()) {
    for (int i = 7; i >= 0; --i) {
      bool one = (b >> i) & 1;
      if (one && ended) return 0;
      if (one) ++n;
      else ended = true;
    }
  }
  return n;
}

int readMtu(int fd, const char* name) {
  if (fd < 0) return 0;
  ifreq req{};
  // req is zeroed and one byte is left over, so the name stays terminated even when it is cut.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

// Not changed once built. Callers share ownership, so a lookup in progress keeps its snapshot when
// the cache is reset.
struct Snapshot {
  std::map<std::string, InterfacePtr> byName;
  std::unordered_map<net::IpAddr, InterfacePtr> byAddr;
  std::vector<std::pair<Prefix, InterfacePtr>> table;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

singledo::Single<SnapshotPtr>& holder() {
  static singledo::Single<SnapshotPtr> s(std::chrono::seconds(20));
  return s;
}

Result<SnapshotPtr> build() {
  BK_TRY(auto all, Interfaces());
  auto snap = std::make_shared<Snapshot>();
  for (auto& i : all) {
    auto rec = std::make_shared<const Interface>(std::move(i));
    // Interfaces that are down can be found by name but are left out of the address lookups.
    snap->byName[rec->Name] = rec;
    if (!rec->Up) continue;
    for (const auto& p : rec->Addresses) {
      // If two interfaces hold the same address, the one listed later wins.
      snap->byAddr[p.addr] = rec;
      snap->table.emplace_back(p, rec);
    }
  }
  return SnapshotPtr(std::move(snap));
}

Result<SnapshotPtr> getCache() {
  auto out = holder().DoBlocking(build);
  return std::move(out.value);
}

Result<Prefix> pick(const Interface& iface, const net::IpAddr& dst0, bool v4) {
  auto dst = dst0.Unmap();
  const Prefix* chosen = nullptr;
  for (const auto& p : iface.Addresses) {
    if (v4 ? !p.addr.Is4() : (!p.addr.IsValid() || p.addr.Is4())) continue;
    if (!chosen && !p.addr.IsLinkLocalUnicast()) {
      chosen = &p;
      // Without a destination no later prefix can be a better match.
      if (!dst.IsValid()) break;
    }
    if (dst.IsValid() && p.Contains(dst)) return p;
  }
  if (!chosen) return Fail("addr not found");
  return *chosen;
}

}  // namespace

bool Prefix::Contains(const net::IpAddr& ip0) const {
  auto ip = ip0.Unmap();
  if (addr.Is4() != ip.Is4() || !ip.IsValid()) return false;
  auto a = addr.Bytes();
  auto b = ip.Bytes();
  int left = bits;
  for (std::size_t i = 0; i < a.size() && left > 0; ++i, left -= 8) {
    // Whole bytes first, then the remaining high bits: a 20-bit prefix compares two full bytes and
    // masks the third with 0xf0. With 0 bits the loop does not run and nothing is compared.
    std::uint8_t m = left >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - left));
    if ((a[i] & m) != (b[i] & m)) return false;
  }
  return true;
}

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Failf("route ip+net: netlinkrib: {}", std::strerror(errno));
  // Needed just for the MTU query; if it cannot be opened, the MTUs read as 0 and the listing goes
  // on.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::map<std::string, Interface> byName;
  // Keeps the order in which the system lists the interfaces, since the map sorts by name.
  std::vector<std::string> order;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // The list has an entry per address, so an interface comes up several times; its basic data is
    // filled in on the first one.
    auto [it, fresh] = byName.try_emplace(p->ifa_name);
    auto& i = it->second;
    if (fresh) {
      order.push_back(p->ifa_name);
      i.Name = p->ifa_name;
      i.Index = static_cast<int>(::if_nametoindex(p->ifa_name));
      i.Flags = p->ifa_flags;
      i.Up = (p->ifa_flags & IFF_UP) != 0;
      i.Loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
      i.MTU = readMtu(fd, p->ifa_name);
    }
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
      i.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, 8));
      continue;
    }
    auto ip = fromSockaddr(p->ifa_addr);
    // Skips just the entry; an interface without addresses is still listed.
    if (!ip.IsValid()) continue;
    auto mask = fromSockaddr(p->ifa_netmask);
    // Without a mask the address stands alone, as a /32 or /128.
    int bits = mask.IsValid() ? maskBits(mask) : (ip.Is4() ? 32 : 128);
    // A mapped address with a four-byte mask is the plain IPv4 address.
    if (ip.Is4In6() && mask.Is4()) ip = ip.Unmap();
    i.Addresses.push_back({ip, bits});
  }
  if (fd >= 0) ::close(fd);
  ::freeifaddrs(list);
  std::vector<Interface> out;
  for (const auto& n : order) out.push_back(std::move(byName[n]));
  return out;
}

Result<InterfacePtr> ResolveInterface(const std::string& name) {
  BK_TRY(auto snap, getCache());
  auto it = snap->byName.find(name);
  if (it == snap->byName.end()) return Fail("interface not found");
  return it->second;
}

Result<InterfacePtr> ResolveInterfaceByAddr(const net::IpAddr& ip0) {
  auto ip = ip0.Unmap();
  BK_TRY(auto snap, getCache());
  if (auto it = snap->byAddr.find(ip); it != snap->byAddr.end()) return it->second;
  const std::pair<Prefix, InterfacePtr>* best = nullptr;
  for (const auto& e : snap->table) {
    if (e.first.Contains(ip) && (!best || e.first.bits > best->first.bits)) best = &e;
  }
  if (!best) return Fail("interface not found");
  return best->second;
}

Result<bool> IsLocalIp(const net::IpAddr& ip) {
  BK_TRY(auto snap, getCache());
  return snap->byAddr.contains(ip.Unmap());
}

void ResetCache() { holder().Reset(); }

Result<Prefix> PickIPv4Addr(const Interface& iface, const net::IpAddr& destination) {
  return pick(iface, destination, true);
}
Result<Prefix> PickIPv6Addr(const Interface& iface, const net::IpAddr& destination) {
  return pick(iface, destination, false);
}

}  // namespace bk::iface
