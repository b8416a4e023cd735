// The machine's network interfaces, read from the kernel on each call.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"

#include <string>
#include <vector>

namespace bk::iface {

struct Prefix {
  net::IpAddr addr;
  int bits = 0;
};

struct Interface {
  int Index = 0;
  std::string Name;
  std::vector<Prefix> Addresses;
  bool Up = false;
  bool Loopback = false;
};

Result<std::vector<Interface>> Interfaces();
// "interface not found" when no interface has that name.
Result<Interface> ResolveInterface(const std::string& name);
// Whether an interface that is up holds ip.
Result<bool> IsLocalIp(const net::IpAddr& ip);

// An address of iface for talking to destination: one whose prefix holds
// the destination when there is one, else the first of the family;
// "addr not found" when the family has none.
Result<net::IpAddr> PickIPv4Addr(const Interface& iface, const net::IpAddr& destination);
Result<net::IpAddr> PickIPv6Addr(const Interface& iface, const net::IpAddr& destination);

}  // namespace bk::iface
