/*
 * Sends traffic to the TUN through a routing table of its own and the policy rules that select it.
 * Install checks the options, clears leftovers with CleanStale, then adds routes and rules for
 * each enabled family; Remove runs the same CleanStale. Teardown finds entries by table, priority
 * and protocol in the kernel's lists, not from a record of what was added, so table and rule_index
 * must stay unchanged in between.
 */
#include "engine/listener/tun/auto_route.h"

#include "engine/listener/tun/netlink.h"
#include "engine/listener/tun/validate.h"

namespace bk::listener::tun {
namespace {

component::cidr::Prefix Any(int family) {
  return {family == 6 ? net::IpAddr::V6({}) : net::IpAddr::V4(0, 0, 0, 0), 0};
}

}  // namespace

Status AutoRoute::Validate() const {
  BK_CHECK(ValidateInterfaceName(options_.tun_name));
  BK_CHECK(ValidateTableIndex(options_.table));
  BK_CHECK(ValidateRulePriority(options_.rule_index));
  // The TUN rule takes the last priority of the range, so that one must be valid as well:
  // rule_index 9000 also checks 9001.
  BK_CHECK(ValidateRulePriority(options_.rule_index + kRuleCount - 1));
  if (options_.tun_index <= 0) return Fail("invalid tun interface index");
  for (const auto& name : options_.exclude_interface) BK_CHECK(ValidateInterfaceName(name));
  for (const auto* list : {&options_.route4, &options_.exclude4}) {
    for (const auto& p : *list) {
      BK_CHECK(ValidatePrefix(p));
      if (!p.addr.Is4()) return Failf("invalid IPv4 prefix {}", p.String());
    }
  }
  for (const auto* list : {&options_.route6, &options_.exclude6}) {
    for (const auto& p : *list) {
      BK_CHECK(ValidatePrefix(p));
      if (!p.addr.Is6()) return Failf("invalid IPv6 prefix {}", p.String());
    }
  }
  return {};
}

Status AutoRoute::CleanStale(uint32_t table, uint32_t rule_index) {
  Status result;
  for (int family : {4, 6}) {
    if (auto rules = netlink::ListRules(family); rules) {
      for (const auto& r : *rules) {
        // A rule is deleted when it points at our table, whatever its priority, or when it lies in
        // our range and carries our protocol. The protocol test is what finds the bypass rules,
        // since they point at table 254. With rule_index 9000 the range is 9000 and 9001.
        bool ours_by_range = r.priority >= rule_index && r.priority < rule_index + kRuleCount &&
                             (r.table == table || r.protocol == netlink::kRouteProtocol);
        if (!ours_by_range && r.table != table) continue;
        auto del = r;
        // A failed delete does not stop the sweep; the last error is returned at the end.
        if (auto st = netlink::DeleteRule(del); !st) result = st;
      }
    } else {
      result = Fail(rules.error());
    }
    if (auto routes = netlink::ListRoutes(family, table); routes) {
      for (const auto& r : *routes) {
        if (auto st = netlink::DeleteRoute(r); !st) result = st;
      }
    } else {
      result = Fail(routes.error());
    }
  }
  return result;
}

Status AutoRoute::Install() {
  BK_CHECK(Validate());
  BK_CHECK(CleanStale(options_.table, options_.rule_index));
  // Set before the first add: Remove does nothing while this is false, so a half-finished install
  // could not be undone.
  installed_ = true;
  auto install = [&]() -> Status {
    for (int family : {4, 6}) {
      if (family == 4 ? !options_.inet4 : !options_.inet6) continue;
      const auto& routes = family == 4 ? options_.route4 : options_.route6;
      const auto& excludes = family == 4 ? options_.exclude4 : options_.exclude6;
      std::vector<component::cidr::Prefix> dsts = routes;
      if (dsts.empty()) dsts.push_back(Any(family));
      for (const auto& p : dsts) {
        netlink::Route r;
        r.family = family;
        r.table = options_.table;
        r.dst = Masked(p);
        r.oif = options_.tun_index;
        BK_CHECK(netlink::AddRoute(r));
      }
      for (const auto& p : excludes) {
        netlink::Route r;
        r.family = family;
        r.table = options_.table;
        r.dst = Masked(p);
        r.throw_route = true;
        BK_CHECK(netlink::AddRoute(r));
      }
      for (auto [start, end] : options_.exclude_uid) {
        netlink::Rule r;
        r.family = family;
        // The bypass rules share this one priority, so however many there are, they fit into
        // kRuleCount and are tried before the TUN rule at rule_index + 1.
        r.priority = options_.rule_index;
        r.table = 254;
        r.has_uid_range = true;
        // A reversed pair is put in order: {2000, 1000} covers 1000 to 2000.
        r.uid_start = std::min(start, end);
        r.uid_end = std::max(start, end);
        BK_CHECK(netlink::AddRule(r));
      }
      for (const auto& name : options_.exclude_interface) {
        netlink::Rule r;
        r.family = family;
        r.priority = options_.rule_index;
        r.table = 254;
        r.iifname = name;
        BK_CHECK(netlink::AddRule(r));
      }
      if (options_.bypass_mark != 0) {
        netlink::Rule marked;
        marked.family = family;
        marked.priority = options_.rule_index;
        marked.table = 254;
        marked.fwmark = options_.bypass_mark;
        marked.fwmask = 0xffffffff;
        BK_CHECK(netlink::AddRule(marked));
      }
      // Without strict routing the main table's more specific routes (the
      // local networks) stay in front of the device.
      if (!options_.strict_route) {
        netlink::Rule main;
        main.family = family;
        main.priority = options_.rule_index;
        main.table = 254;
        main.suppress_prefixlen = 0;
        BK_CHECK(netlink::AddRule(main));
      }
      netlink::Rule tun;
      tun.family = family;
      tun.priority = options_.rule_index + 1;
      tun.table = options_.table;
      BK_CHECK(netlink::AddRule(tun));
    }
    return {};
  };
  if (auto st = install(); !st) {
    (void)Remove();
    return st;
  }
  return {};
}

Status AutoRoute::Remove() {
  if (!installed_) return {};
  installed_ = false;
  return CleanStale(options_.table, options_.rule_index);
}

}  // namespace bk::listener::tun
