// Routes, policy rules, addresses and link state through rtnetlink
// (libmnl). Callers validate names and prefixes first (validate.h).
#pragma once

#include "engine/common/errors/error.h"
#include "engine/component/cidr/prefix.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bk::listener::tun::netlink {

// Routes the TUN installs carry this protocol number, so a clean-up can
// tell them from routes others put into the same table.
inline constexpr uint8_t kRouteProtocol = 0x7b;

Result<int> LinkIndex(const std::string& name);
Status SetLinkUpMtu(int index, uint32_t mtu);
Status AddAddress(int index, const component::cidr::Prefix& p);

struct Route {
  int family = 4;  // 4 or 6
  uint32_t table = 0;
  component::cidr::Prefix dst;  // masked
  int oif = 0;                  // 0 for throw routes
  bool throw_route = false;     // "throw": leave this table for the next rule
  uint8_t protocol = kRouteProtocol;
};
Status AddRoute(const Route& r);
Status DeleteRoute(const Route& r);
// The routes of one table and family.
Result<std::vector<Route>> ListRoutes(int family, uint32_t table);

struct Rule {
  int family = 4;
  uint32_t priority = 0;
  uint32_t table = 0;  // lookup this table (0 with goto_priority)
  uint32_t fwmark = 0;
  uint32_t fwmask = 0;
  bool invert = false;
  int suppress_prefixlen = -1;  // -1: none
  std::string iifname;
  std::string oifname;
  bool has_uid_range = false;
  uint32_t uid_start = 0, uid_end = 0;
  uint8_t protocol = kRouteProtocol;
};
Status AddRule(const Rule& r);
Status DeleteRule(const Rule& r);
Result<std::vector<Rule>> ListRules(int family);

}  // namespace bk::listener::tun::netlink
