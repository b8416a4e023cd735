// The host's network interfaces: a snapshot by name, by address and by
// prefix, built on demand, reused for 20 s and dropped on ResetCache when the
// network may have changed.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bk::iface {

struct Prefix {
  net::IpAddr addr;
  int bits = 0;
  bool Contains(const net::IpAddr& ip) const;
};

// The system flags (IFF_UP, IFF_LOOPBACK, ...) as the kernel reports them.
struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<std::uint8_t> HardwareAddr;
  unsigned Flags = 0;
  std::vector<Prefix> Addresses;
  bool Up = false;
  bool Loopback = false;
};
using InterfacePtr = std::shared_ptr<const Interface>;

// Reads the interfaces from the kernel now, bypassing the snapshot.
Result<std::vector<Interface>> Interfaces();

// "interface not found" when no interface has that name.
Result<InterfacePtr> ResolveInterface(const std::string& name);
// The up interface owning ip, else the one whose prefix holds it longest.
Result<InterfacePtr> ResolveInterfaceByAddr(const net::IpAddr& ip);
// Whether an interface that is up holds exactly ip.
Result<bool> IsLocalIp(const net::IpAddr& ip);
// The next lookup builds a fresh snapshot.
void ResetCache();

// An address of iface for talking to destination: the first prefix holding
// the destination, else the first address that is not link-local; "addr not
// found" when the family has none.
Result<Prefix> PickIPv4Addr(const Interface& iface, const net::IpAddr& destination);
Result<Prefix> PickIPv6Addr(const Interface& iface, const net::IpAddr& destination);

}  // namespace bk::iface
