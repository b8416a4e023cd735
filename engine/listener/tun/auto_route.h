// Routes and policy rules that send the host's traffic into the TUN: a
// table of its own with the device as default (or the chosen prefixes),
// throw routes for excluded prefixes, and two rules per address family.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/component/cidr/prefix.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bk::listener::tun {

struct AutoRouteOptions {
  std::string tun_name;
  int tun_index = 0;
  uint32_t table = 2022;
  uint32_t rule_index = 9000;
  bool inet4 = false;  // the device has IPv4 addresses
  bool inet6 = false;
  bool strict_route = false;
  // Empty: everything of that family.
  std::vector<component::cidr::Prefix> route4, route6;
  std::vector<component::cidr::Prefix> exclude4, exclude6;
  // Not 0: packets with this mark use the main table (auto-redirect's
  // mark mode and the engine's own sockets then).
  uint32_t bypass_mark = 0;
  // Traffic of these users, or arriving on these interfaces, keeps to
  // the main table.
  std::vector<std::pair<uint32_t, uint32_t>> exclude_uid;
  std::vector<std::string> exclude_interface;
};

// Number of rule priorities the TUN uses from rule_index on.
inline constexpr uint32_t kRuleCount = 2;

class AutoRoute {
 public:
  explicit AutoRoute(AutoRouteOptions options) : options_(std::move(options)) {}
  ~AutoRoute() { (void)Remove(); }

  // Validates every value, removes what a previous run left, installs.
  // On failure whatever was installed is removed again.
  Status Install();
  // Removes every route and rule this TUN owns; idempotent.
  Status Remove();

  // Removes our rules (priorities from rule_index on that point at the
  // table or carry our protocol) and every route of the table.
  static Status CleanStale(uint32_t table, uint32_t rule_index);

 private:
  Status Validate() const;
  AutoRouteOptions options_;
  bool installed_ = false;
};

}  // namespace bk::listener::tun
