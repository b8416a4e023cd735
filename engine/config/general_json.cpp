/*
 * Turns a General record into a JSON object whose keys keep the order in which they are assigned.
 * At the top level each key is written even when its value is zero or empty, with null standing
 * for an empty prefix or authentication list. The nested tun and tuic-server objects differ: there
 * most optional settings go through PutIf and are absent when unset.
 */
#include "engine/config/general_json.h"

namespace bk::config {
namespace {

using J = nlohmann::ordered_json;

// An empty list gives null, not []. TunJSON tests for emptiness before calling, so the null
// reaches the output only through GeneralJSON.
J Prefixes(const std::vector<Prefix>& ps) {
  if (ps.empty()) return nullptr;
  J a = J::array();
  for (const auto& p : ps) a.push_back(p.String());
  return a;
}

// Writes the key only for true, a non-zero number or a non-empty string or container; an mtu of 0
// leaves no "mtu" key at all. A reader therefore can't tell an explicit false or 0 from an unset
// value. The branches are if constexpr because a number has no empty(), and that call must not be
// compiled for it.
template <class T>
void PutIf(J& j, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) j[key] = v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (v != 0) j[key] = v;
  } else {
    if (!v.empty()) j[key] = v;
  }
}

// Plain assignments keep their key even when false or empty, while PutIf drops it, so swapping one
// for the other changes what readers see. Moving a line changes the key order.
J TunJSON(const TunSettings& t) {
  J j;
  j["enable"] = t.enable;
  j["device"] = t.device;
  j["stack"] = constant::String(t.stack.value);
  j["dns-mode"] = t.dns_mode;
  j["dns-hijack"] = t.dns_hijack;
  j["auto-route"] = t.auto_route;
  j["auto-detect-interface"] = t.auto_detect_interface;
  PutIf(j, "mtu", t.mtu);
  PutIf(j, "gso", t.gso);
  PutIf(j, "gso-max-size", t.gso_max_size);
  if (!t.inet4_address.empty()) j["inet4-address"] = Prefixes(t.inet4_address);
  // Absent and present but empty are treated alike: neither writes the key. The optional is tested
  // first because it must hold a value before it is dereferenced.
  if (t.inet6_address && !t.inet6_address->empty()) j["inet6-address"] = Prefixes(*t.inet6_address);
  PutIf(j, "iproute2-table-index", t.iproute2_table_index);
  PutIf(j, "iproute2-rule-index", t.iproute2_rule_index);
  PutIf(j, "auto-redirect", t.auto_redirect);
  PutIf(j, "auto-redirect-input-mark", t.auto_redirect_input_mark);
  PutIf(j, "auto-redirect-output-mark", t.auto_redirect_output_mark);
  PutIf(j, "auto-redirect-iproute2-fallback-rule-index", t.auto_redirect_iproute2_fallback_rule_index);
  // The elements wrap an address in addr, so neither Prefixes nor PutIf fits, and the text form is
  // built here.
  if (!t.loopback_address.empty()) {
    J a = J::array();
    for (const auto& x : t.loopback_address) a.push_back(x.addr.String());
    j["loopback-address"] = a;
  }
  PutIf(j, "strict-route", t.strict_route);
  if (!t.route_address.empty()) j["route-address"] = Prefixes(t.route_address);
  PutIf(j, "route-address-set", t.route_address_set);
  if (!t.route_exclude_address.empty()) j["route-exclude-address"] = Prefixes(t.route_exclude_address);
  PutIf(j, "route-exclude-address-set", t.route_exclude_address_set);
  PutIf(j, "include-interface", t.include_interface);
  PutIf(j, "exclude-interface", t.exclude_interface);
  PutIf(j, "include-uid", t.include_uid);
  PutIf(j, "include-uid-range", t.include_uid_range);
  PutIf(j, "exclude-uid", t.exclude_uid);
  PutIf(j, "exclude-uid-range", t.exclude_uid_range);
  PutIf(j, "exclude-src-port", t.exclude_src_port);
  PutIf(j, "exclude-src-port-range", t.exclude_src_port_range);
  PutIf(j, "exclude-dst-port", t.exclude_dst_port);
  PutIf(j, "exclude-dst-port-range", t.exclude_dst_port_range);
  PutIf(j, "include-android-user", t.include_android_user);
  PutIf(j, "include-package", t.include_package);
  PutIf(j, "exclude-package", t.exclude_package);
  PutIf(j, "include-mac-address", t.include_mac_address);
  PutIf(j, "exclude-mac-address", t.exclude_mac_address);
  PutIf(j, "endpoint-independent-nat", t.endpoint_independent_nat);
  PutIf(j, "udp-timeout", t.udp_timeout);
  PutIf(j, "icmp-timeout", t.icmp_timeout);
  PutIf(j, "disable-icmp-forwarding", t.disable_icmp_forwarding);
  PutIf(j, "congestion-controller", t.congestion_controller);
  // Written even when 0, which is a valid descriptor number that PutIf would drop.
  j["file-descriptor"] = t.file_descriptor;
  if (!t.inet4_route_address.empty()) j["inet4-route-address"] = Prefixes(t.inet4_route_address);
  if (!t.inet6_route_address.empty()) j["inet6-route-address"] = Prefixes(t.inet6_route_address);
  if (!t.inet4_route_exclude_address.empty()) j["inet4-route-exclude-address"] = Prefixes(t.inet4_route_exclude_address);
  if (!t.inet6_route_exclude_address.empty()) j["inet6-route-exclude-address"] = Prefixes(t.inet6_route_exclude_address);
  PutIf(j, "recvmsgx", t.recvmsgx);
  PutIf(j, "sendmsgx", t.sendmsgx);
  PutIf(j, "processors-per-channel", t.processors_per_channel);
  return j;
}

// The fields token, users, private_key and ech_key are not written, so the settings can't be
// rebuilt from this object. Enable, listen and certificate are present even when unset.
J TuicJSON(const TuicServerSettings& t) {
  J j;
  j["enable"] = t.enable;
  j["listen"] = t.listen;
  j["certificate"] = t.certificate;
  PutIf(j, "client-auth-type", t.client_auth_type);
  PutIf(j, "client-auth-cert", t.client_auth_cert);
  PutIf(j, "congestion-controller", t.congestion_controller);
  PutIf(j, "max-idle-time", t.max_idle_time);
  PutIf(j, "authentication-timeout", t.authentication_timeout);
  PutIf(j, "alpn", t.alpn);
  PutIf(j, "max-udp-relay-packet-size", t.max_udp_relay_packet_size);
  PutIf(j, "max-datagram-frame-size", t.max_datagram_frame_size);
  PutIf(j, "cwnd", t.cwnd);
  PutIf(j, "bbr-profile", t.bbr_profile);
  return j;
}

}  // namespace

nlohmann::ordered_json GeneralJSON(const General& g) {
  J j;
  j["port"] = g.Port;
  j["socks-port"] = g.SocksPort;
  j["redir-port"] = g.RedirPort;
  j["tproxy-port"] = g.TProxyPort;
  j["mixed-port"] = g.MixedPort;
  j["tun"] = TunJSON(g.Tun);
  j["tuic-server"] = TuicJSON(g.TuicServer);
  // Both arms are wrapped in J to give the conditional one type. Null for an empty list matches
  // what Prefixes returns for the lists below.
  j["authentication"] = g.Authentication.empty() ? J(nullptr) : J(g.Authentication);
  j["skip-auth-prefixes"] = Prefixes(g.SkipAuthPrefixes);
  j["lan-allowed-ips"] = Prefixes(g.LanAllowedIPs);
  j["lan-disallowed-ips"] = Prefixes(g.LanDisAllowedIPs);
  j["allow-lan"] = g.AllowLan;
  j["bind-address"] = g.BindAddress;
  j["inbound-tfo"] = g.InboundTfo;
  j["inbound-mptcp"] = g.InboundMPTCP;
  j["mode"] = std::string(String(g.Mode));
  j["unified-delay"] = g.UnifiedDelay;
  j["log-level"] = log::String(g.LogLevel);
  j["ipv6"] = g.IPv6;
  j["interface-name"] = g.Interface;
  j["routing-mark"] = g.RoutingMark;
  // The library reads a braced list as an object when each element is a pair starting with a
  // string. An element of another shape would turn the whole value into an array.
  j["geox-url"] = {{"geo-ip", g.GeoXUrl.GeoIp}, {"mmdb", g.GeoXUrl.Mmdb}, {"asn", g.GeoXUrl.ASN},
                   {"geo-site", g.GeoXUrl.GeoSite}};
  j["geo-auto-update"] = g.GeoAutoUpdate;
  j["geo-update-interval"] = g.GeoUpdateInterval;
  j["geodata-mode"] = g.GeodataMode;
  j["geodata-loader"] = g.GeodataLoader;
  j["geosite-matcher"] = g.GeositeMatcher;
  j["tcp-concurrent"] = g.TCPConcurrent;
  j["find-process-mode"] = g.FindProcessMode.String();
  j["sniffing"] = g.Sniffing;
  j["global-ua"] = g.GlobalUA;
  j["etag-support"] = g.ETagSupport;
  j["keep-alive-idle"] = g.KeepAliveIdle;
  j["keep-alive-interval"] = g.KeepAliveInterval;
  j["disable-keep-alive"] = g.DisableKeepAlive;
  return j;
}

}  // namespace bk::config
