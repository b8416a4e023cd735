// The settings a TUN inbound is built from (the `tun` section and the
// TUN entries of `listeners`).
#pragma once

#include "engine/component/cidr/prefix.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bk::listener::tun {

// The values are fixed by hand, so a new kind needs its own number and must not shift the others.
// Listener::New answers kGvisor and kMixed with a "not supported" error in the tests.
enum class StackKind { kGvisor = 0, kSystem = 1, kMixed = 2, kMips = 3 };
// "gVisor", "System", "Mixed", "Mips".
const char* StackName(StackKind k);

// Holds the settings much as they were written: prefixes are already parsed, while port ranges,
// user ranges, hardware addresses and hijack entries stay text. Mistakes in that text therefore
// surface as errors from Listener::New, not when this struct is filled.
struct Options {
  bool enable = false;
  std::string device;
  StackKind stack = StackKind::kGvisor;
  std::string dns_mode;
  std::vector<std::string> dns_hijack;
  bool auto_route = false;
  bool auto_detect_interface = false;
  uint32_t mtu = 0;
  bool gso = false;
  std::vector<component::cidr::Prefix> inet4_address;
  std::vector<component::cidr::Prefix> inet6_address;
  int64_t iproute2_table_index = 0;
  int64_t iproute2_rule_index = 0;
  bool auto_redirect = false;
  uint32_t auto_redirect_input_mark = 0;
  uint32_t auto_redirect_output_mark = 0;
  int64_t auto_redirect_iproute2_fallback_rule_index = 0;
  bool strict_route = false;
  std::vector<component::cidr::Prefix> route_address;
  std::vector<std::string> route_address_set;
  std::vector<component::cidr::Prefix> route_exclude_address;
  std::vector<std::string> route_exclude_address_set;
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<uint32_t> include_uid;
  // Each entry is "start:end" text for ParseRange, which needs both ends; ":1" fails with "missing
  // range start".
  std::vector<std::string> include_uid_range;
  std::vector<uint32_t> exclude_uid;
  std::vector<std::string> exclude_uid_range;
  std::vector<uint16_t> exclude_src_port;
  std::vector<std::string> exclude_src_port_range;
  std::vector<uint16_t> exclude_dst_port;
  std::vector<std::string> exclude_dst_port_range;
  std::vector<std::string> include_mac_address;
  std::vector<std::string> exclude_mac_address;
  bool endpoint_independent_nat = false;
  int64_t udp_timeout = 0;   // seconds
  int64_t icmp_timeout = 0;  // seconds
  bool disable_icmp_forwarding = false;
  std::string congestion_controller;
  // Zero means no descriptor was handed over. A non-zero one is adopted, and the tests expect it
  // to be closed even when Listener::New fails.
  int file_descriptor = 0;
  std::vector<component::cidr::Prefix> inet4_route_address;
  std::vector<component::cidr::Prefix> inet6_route_address;
  std::vector<component::cidr::Prefix> inet4_route_exclude_address;
  std::vector<component::cidr::Prefix> inet6_route_exclude_address;
};

}  // namespace bk::listener::tun
