/*
 * Turns the bytes of a profile into a RawConfig and a RawConfig back into a loose value.
 * UnmarshalRawConfig takes a default record, decrypts armoured input, loads the YAML and hands the
 * value to DecodeRawConfig, which expands merge keys, decodes by the field tables and then builds
 * the ordered policies and the hosts from their raw copies. Prefixes, modes and one-line tunnels
 * are read by UnmarshalText methods. The geodata flag is shared by the whole process and is read
 * whenever a default record is made.
 */
#include "engine/config/raw_config.h"

#include "engine/component/age/age.h"
#include "engine/component/cidr/prefix.h"
#include "engine/config/yaml_merge.h"

#include <yaml-cpp/yaml.h>

#include <atomic>

namespace bk::config {

// Field tables: every key optional, a missing one keeps the default.
#define F(member, key) BK_FIELD(member, "yaml:\"" key ",omitempty\"")

// Covers the mapping form only; the comma-separated form is taken apart by Tunnel::UnmarshalText.
BK_STRUCTURE(Tunnel, F(network, "network"), F(address, "address"), F(target, "target"), F(proxy, "proxy"));
BK_STRUCTURE(RawCors, F(allow_origins, "allow-origins"), F(allow_private_network, "allow-private-network"));
BK_STRUCTURE(RawFallbackFilter, F(geoip, "geoip"), F(geoip_code, "geoip-code"), F(ipcidr, "ipcidr"),
             F(domain, "domain"), F(geosite, "geosite"));
// The two policy keys are bound to the raw fields. The ordered policies have no entry in this
// table and are filled by DecodeRawConfig.
BK_STRUCTURE(RawDNS, F(enable, "enable"), F(prefer_h3, "prefer-h3"), F(ipv6, "ipv6"), F(ipv6_timeout, "ipv6-timeout"),
             F(use_hosts, "use-hosts"), F(use_system_hosts, "use-system-hosts"), F(respect_rules, "respect-rules"),
             F(nameserver, "nameserver"), F(fallback, "fallback"), F(fallback_filter, "fallback-filter"),
             F(fallback_lazy_query, "fallback-lazy-query"), F(listen, "listen"),
             F(listen_routing_mark, "listen-routing-mark"), F(enhanced_mode, "enhanced-mode"),
             F(fake_ip_range, "fake-ip-range"), F(fake_ip_range6, "fake-ip-range6"),
             F(fake_ip_filter, "fake-ip-filter"), F(fake_ip_filter_mode, "fake-ip-filter-mode"),
             F(fake_ip_ttl, "fake-ip-ttl"), F(default_nameserver, "default-nameserver"),
             F(cache_algorithm, "cache-algorithm"), F(cache_max_size, "cache-max-size"),
             F(nameserver_policy_raw, "nameserver-policy"), F(proxy_server_nameserver, "proxy-server-nameserver"),
             F(proxy_server_nameserver_policy_raw, "proxy-server-nameserver-policy"),
             F(direct_nameserver, "direct-nameserver"),
             F(direct_nameserver_follow_policy, "direct-nameserver-follow-policy"));
BK_STRUCTURE(RawNTP, F(enable, "enable"), F(server, "server"), F(port, "port"), F(interval, "interval"),
             F(dialer_proxy, "dialer-proxy"), F(write_to_system, "write-to-system"));
BK_STRUCTURE(
    RawTun, F(enable, "enable"), F(device, "device"), F(stack, "stack"), F(dns_mode, "dns-mode"),
    F(dns_hijack, "dns-hijack"), F(auto_route, "auto-route"), F(auto_detect_interface, "auto-detect-interface"),
    F(mtu, "mtu"), F(gso, "gso"), F(gso_max_size, "gso-max-size"), F(inet6_address, "inet6-address"),
    F(iproute2_table_index, "iproute2-table-index"), F(iproute2_rule_index, "iproute2-rule-index"),
    F(auto_redirect, "auto-redirect"), F(auto_redirect_input_mark, "auto-redirect-input-mark"),
    F(auto_redirect_output_mark, "auto-redirect-output-mark"),
    F(auto_redirect_iproute2_fallback_rule_index, "auto-redirect-iproute2-fallback-rule-index"),
    F(loopback_address, "loopback-address"), F(strict_route, "strict-route"), F(route_address, "route-address"),
    F(route_address_set, "route-address-set"), F(route_exclude_address, "route-exclude-address"),
    F(route_exclude_address_set, "route-exclude-address-set"), F(include_interface, "include-interface"),
    F(exclude_interface, "exclude-interface"), F(include_uid, "include-uid"), F(include_uid_range, "include-uid-range"),
    F(exclude_uid, "exclude-uid"), F(exclude_uid_range, "exclude-uid-range"), F(exclude_src_port, "exclude-src-port"),
    F(exclude_src_port_range, "exclude-src-port-range"), F(exclude_dst_port, "exclude-dst-port"),
    F(exclude_dst_port_range, "exclude-dst-port-range"), F(include_android_user, "include-android-user"),
    F(include_package, "include-package"), F(exclude_package, "exclude-package"),
    F(include_mac_address, "include-mac-address"), F(exclude_mac_address, "exclude-mac-address"),
    F(endpoint_independent_nat, "endpoint-independent-nat"), F(udp_timeout, "udp-timeout"),
    F(icmp_timeout, "icmp-timeout"), F(disable_icmp_forwarding, "disable-icmp-forwarding"),
    F(congestion_controller, "congestion-controller"), F(file_descriptor, "file-descriptor"),
    F(inet4_route_address, "inet4-route-address"), F(inet6_route_address, "inet6-route-address"),
    F(inet4_route_exclude_address, "inet4-route-exclude-address"),
    F(inet6_route_exclude_address, "inet6-route-exclude-address"), F(recvmsgx, "recvmsgx"), F(sendmsgx, "sendmsgx"),
    F(processors_per_channel, "processors-per-channel"));
BK_STRUCTURE(RawTuicServer, F(enable, "enable"), F(listen, "listen"), F(token, "token"), F(users, "users"),
             F(certificate, "certificate"), F(private_key, "private-key"),
             F(congestion_controller, "congestion-controller"), F(max_idle_time, "max-idle-time"),
             F(authentication_timeout, "authentication-timeout"), F(alpn, "alpn"),
             F(max_udp_relay_packet_size, "max-udp-relay-packet-size"), F(cwnd, "cwnd"));
BK_STRUCTURE(RawIPTables, F(enable, "enable"), F(inbound_interface, "inbound-interface"), F(bypass, "bypass"),
             F(dns_redirect, "dns-redirect"));
// The key of ip4p_convert differs from the member name: a profile writes dialer-ip4p-convert.
BK_STRUCTURE(RawExperimental, F(fingerprints, "fingerprints"), F(quic_disable_gso, "quic-disable-gso"),
             F(quic_disable_ecn, "quic-disable-ecn"), F(ip4p_convert, "dialer-ip4p-convert"));
BK_STRUCTURE(RawProfile, F(store_selected, "store-selected"), F(store_fake_ip, "store-fake-ip"));
BK_STRUCTURE(RawGeoXUrl, F(geoip, "geoip"), F(mmdb, "mmdb"), F(asn, "asn"), F(geosite, "geosite"));
BK_STRUCTURE(RawSniffingConfig, F(ports, "ports"), F(override_destination, "override-destination"));
BK_STRUCTURE(RawSniffer, F(enable, "enable"), F(override_destination, "override-destination"),
             F(sniffing, "sniffing"), F(force_domain, "force-domain"), F(skip_src_address, "skip-src-address"),
             F(skip_dst_address, "skip-dst-address"), F(skip_domain, "skip-domain"),
             F(port_whitelist, "port-whitelist"), F(force_dns_mapping, "force-dns-mapping"),
             F(parse_pure_ip, "parse-pure-ip"), F(sniff, "sniff"));
BK_STRUCTURE(RawTLS, F(certificate, "certificate"), F(private_key, "private-key"),
             F(client_auth_type, "client-auth-type"), F(client_auth_cert, "client-auth-cert"), F(ech_key, "ech-key"),
             F(custom_trust_cert, "custom-certifactes"));
BK_STRUCTURE(RawZeltaForAndroid, F(append_system_dns, "append-system-dns"),
             F(ui_subtitle_pattern, "ui-subtitle-pattern"));
// A new top-level setting needs a member in RawConfig and an entry here, because this table ties
// members to keys for decoding and encoding alike. The hosts key goes to hosts_raw, from which
// BuildHosts makes the list.
BK_STRUCTURE(
    RawConfig, F(port, "port"), F(socks_port, "socks-port"), F(redir_port, "redir-port"),
    F(tproxy_port, "tproxy-port"), F(mixed_port, "mixed-port"), F(ss_config, "ss-config"),
    F(vmess_config, "vmess-config"), F(inbound_tfo, "inbound-tfo"), F(inbound_mptcp, "inbound-mptcp"),
    F(authentication, "authentication"), F(skip_auth_prefixes, "skip-auth-prefixes"),
    F(lan_allowed_ips, "lan-allowed-ips"), F(lan_disallowed_ips, "lan-disallowed-ips"), F(allow_lan, "allow-lan"),
    F(bind_address, "bind-address"), F(mode, "mode"), F(unified_delay, "unified-delay"), F(log_level, "log-level"),
    F(ipv6, "ipv6"), F(external_controller, "external-controller"),
    F(external_controller_routing_mark, "external-controller-routing-mark"),
    F(external_controller_pipe, "external-controller-pipe"), F(external_controller_unix, "external-controller-unix"),
    F(external_controller_tls, "external-controller-tls"), F(external_controller_cors, "external-controller-cors"),
    F(external_ui, "external-ui"), F(external_ui_url, "external-ui-url"), F(external_ui_name, "external-ui-name"),
    F(external_doh_server, "external-doh-server"), F(secret, "secret"), F(interface_name, "interface-name"),
    F(routing_mark, "routing-mark"), F(tunnels, "tunnels"), F(geo_auto_update, "geo-auto-update"),
    F(geo_update_interval, "geo-update-interval"), F(geodata_mode, "geodata-mode"),
    F(geodata_loader, "geodata-loader"), F(geosite_matcher, "geosite-matcher"), F(tcp_concurrent, "tcp-concurrent"),
    F(find_process_mode, "find-process-mode"), F(global_client_fingerprint, "global-client-fingerprint"),
    F(global_ua, "global-ua"), F(etag_support, "etag-support"), F(keep_alive_idle, "keep-alive-idle"),
    F(keep_alive_interval, "keep-alive-interval"), F(disable_keep_alive, "disable-keep-alive"),
    F(proxy_providers, "proxy-providers"), F(rule_providers, "rule-providers"), F(proxies, "proxies"),
    F(proxy_groups, "proxy-groups"), F(rules, "rules"), F(sub_rules, "sub-rules"), F(listeners, "listeners"),
    F(hosts_raw, "hosts"), F(dns, "dns"), F(ntp, "ntp"), F(tun, "tun"), F(tuic_server, "tuic-server"),
    F(iptables, "iptables"), F(experimental, "experimental"), F(profile, "profile"), F(geox_url, "geox-url"),
    F(sniffer, "sniffer"), F(tls, "tls"), F(zelta_for_android, "zelta-for-android"));

#undef F

namespace {

std::atomic<bool> g_geodata_mode{false};

// Compared with the very first bytes of the input, so a blank line or space before it makes the
// text count as plain YAML.
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
// Must keep its final slash, since file names are appended directly.
constexpr std::string_view kGeoBase = "https://github.com/brivelkovrin/geodata/releases/download/latest/";

// Folds A to Z only, byte by byte and without regard to the locale. GLOBAL equals global, while
// bytes outside ASCII must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The text form of a scalar as a YAML reader would give it to a text field.
Result<std::string> ScalarText(const structure::Value& v, const std::string& path) {
  std::string s;
  // Made without Weak, unlike the decoder for the whole document; path only labels errors.
  structure::Decoder d({.Tag = "yaml"});
  BK_CHECK(d.DecodeValue(path, v, s));
  return s;
}

// Copies the entries in the order the map yields them and leaves their values undecoded. Equal
// keys are not merged here. Null does not reach this function, because DecodeRawConfig tests for
// it before each call.
Result<OrderedPolicy> BuildPolicy(const structure::Value& v) {
  if (!v.IsMap()) return Failf("pipeline must contain YAML mapping, has {}", v.KindName());
  OrderedPolicy p;
  for (const auto& e : v.AsMap()) {
    BK_TRY(std::string key, ScalarText(e.key, "nameserver-policy"));
    p.entries.emplace_back(std::move(key), e.value);
  }
  return p;
}

// Null leaves out.hosts as it stands, while an empty map clears it: the list is replaced, not
// added to. When an entry fails, the old list is already gone and out.hosts holds the entries read
// before it.
Status BuildHosts(const structure::Value& v, RawConfig& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsMap()) return Failf("'hosts' expected a map, got '{}'", v.KindName());
  // DecodeRawConfig passes out.hosts_raw as v, so v lives inside out; changing hosts_raw in this
  // function would pull the map away from under the loop.
  out.hosts.clear();
  for (const auto& e : v.AsMap()) {
    BK_TRY(std::string key, ScalarText(e.key, "hosts"));
    std::vector<std::string> values;
    // Taken from key before key is moved into the entry below. A bad value for router is reported
    // under hosts[router].
    std::string path = "hosts[" + key + "]";
    // A list gives one value for each element, a scalar gives a list of one, and null gives an
    // empty list. So 'router: gw' becomes the pair router and [gw], and 'router:' alone still
    // makes an entry, with no values.
    if (e.value.IsList()) {
      structure::Decoder d({.Tag = "yaml"});
      BK_CHECK(d.DecodeValue(path, e.value, values));
    } else if (!e.value.IsNull()) {
      BK_TRY(std::string one, ScalarText(e.value, path));
      values.push_back(std::move(one));
    }
    out.hosts.emplace_back(std::move(key), std::move(values));
  }
  return Ok();
}

}  // namespace

// Address and length are copied as the cidr component returns them; nothing is masked here.
Result<Prefix> Prefix::Parse(std::string_view text) {
  BK_TRY(auto p, component::cidr::Prefix::Parse(text));
  return Prefix{p.addr, p.bits};
}

Status Prefix::UnmarshalText(std::string_view text) {
  BK_TRY(*this, Parse(text));
  return Ok();
}

// Address, slash and decimal length, the same form that Parse reads, so MarshalText and
// UnmarshalText match each other.
std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

Status Address::UnmarshalText(std::string_view text) {
  BK_TRY(addr, net::IpAddr::Parse(text));
  return Ok();
}

// ParseTunnelMode compares its input with these names, so a changed spelling also changes what a
// profile may say. An integer cast to the enum from outside its three values gives unknown.
std::string_view String(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global: return "global";
    case TunnelMode::Rule: return "rule";
    case TunnelMode::Direct: return "direct";
  }
  return "unknown";
}

Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  // A new mode must be added to this list as well, or its text is refused. For 'Rule', global
  // fails on length (4 against 6) and rule then matches after folding.
  for (TunnelMode m : {TunnelMode::Global, TunnelMode::Rule, TunnelMode::Direct}) {
    if (EqualFold(text, String(m))) return m;
  }
  return Fail("invalid mode");
}

Status ModeField::UnmarshalText(std::string_view text) {
  BK_TRY(value, ParseTunnelMode(text));
  return Ok();
}

// Splits at commas, checks the networks and the ports, and assigns *this only at the end, so a
// refused text leaves the tunnel unchanged. 'tcp/udp,:53,dns.test:53,DIRECT' gives the networks
// tcp and udp, address ':53', target 'dns.test:53' and proxy DIRECT.
Status Tunnel::UnmarshalText(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The loop ends after the part with no comma behind it, so empty parts count too: 'a,b,c,' has
  // four parts with an empty last one, and an empty text has one part and fails the count below.
  while (true) {
    std::size_t comma = text.find(',', start);
    // The two loops below strip spaces only, so a tab stays in the part.
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    parts.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3 && parts.size() != 4) return Failf("invalid tunnel config {}", text);
  Tunnel t;
  std::string_view nets = parts[0];
  // Without a slash, find gives npos and substr takes the whole rest. The names must match
  // exactly: 'TCP' is refused, and so is 'tcp/', because an empty piece follows the slash. A name
  // written twice is kept twice.
  while (true) {
    std::size_t slash = nets.find('/');
    std::string_view n = nets.substr(0, slash);
    if (n != "tcp" && n != "udp") return Failf("invalid tunnel network {}", n);
    t.network.emplace_back(n);
    if (slash == std::string_view::npos) break;
    nets.remove_prefix(slash + 1);
  }
  t.address = parts[1];
  t.target = parts[2];
  // Both ends need a port. The search runs from the right, so colons inside an IPv6 host do not
  // cut it short. The host part is not looked at, which is why ':53' is accepted.
  for (const std::string& hp : {t.address, t.target}) {
    auto colon = hp.rfind(':');
    if (colon == std::string::npos || colon + 1 == hp.size() || !net::ParsePort(hp.substr(colon + 1))) {
      return Failf("invalid tunnel target or address {}", hp);
    }
  }
  // With three parts, proxy keeps its empty default.
  if (parts.size() == 4) t.proxy = parts[3];
  *this = std::move(t);
  return Ok();
}

// Relaxed order is enough, because the flag stands on its own and no other data is published along
// with it.
bool GeodataMode() { return g_geodata_mode.load(std::memory_order_relaxed); }
void SetGeodataMode(bool on) { g_geodata_mode.store(on, std::memory_order_relaxed); }

// Adds the defaults that the member initialisers do not carry. A plain RawConfig{} lacks them; its
// nameserver list, for example, is empty.
RawConfig DefaultRawConfig() {
  RawConfig c;
  // A length of 0 covers every address, so the two entries together span all of IPv4 and IPv6.
  c.lan_allowed_ips = {Prefix{net::IpAddr::V4(0, 0, 0, 0), 0}, Prefix{*net::IpAddr::Parse("::"), 0}};
  c.external_ui_url = "https://github.com/brivelkovrin/dashboard/archive/refs/heads/gh-pages.zip";
  // Replaces the false of the member initialiser with the process-wide setting as it is at this
  // moment.
  c.geodata_mode = GeodataMode();
  c.dns.nameserver = {"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  c.dns.fake_ip_filter = {"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  c.dns.default_nameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  c.ntp.server = "time.apple.com";
  // Dereferenced at once, so the literal must stay one that Prefix::Parse accepts.
  c.tun.inet6_address = std::vector<Prefix>{*Prefix::Parse("fdfe:dcba:9876::1/126")};
  c.geox_url.geoip = std::string(kGeoBase) + "geoip.dat";
  c.geox_url.mmdb = std::string(kGeoBase) + "geoip.ivexdb";
  c.geox_url.asn = std::string(kGeoBase) + "ASN.mmdb";
  c.geox_url.geosite = std::string(kGeoBase) + "geosite.dat";
  return c;
}

// The order matters: merge keys are expanded first so that the decoder meets complete mappings,
// and policies and hosts come last because they are built from raw values the decoder has just
// stored. The record is changed in place step by step, so an error can leave it partly updated; a
// caller that needs the old state should decode into a copy.
Status DecodeRawConfig(const structure::Value& doc_in, RawConfig& out) {
  // ExpandMergeKeys changes its argument, and doc_in is const.
  structure::Value doc = doc_in;
  BK_CHECK(ExpandMergeKeys(doc));
  // An empty profile arrives as null, so the record keeps what it had and the steps below are
  // skipped.
  if (doc.IsNull()) return Ok();
  // Text fields take any scalar as written, as YAML readers do.
  structure::Decoder d({.Tag = "yaml", .Weak = true});
  BK_CHECK(d.Decode(doc, &out));
  // Tests the value stored in the record, not the document. When a caller patches a record that
  // already has a raw policy and the new document lacks the key, the policy is built again from
  // the earlier value.
  if (!out.dns.nameserver_policy_raw.IsNull()) {
    BK_TRY(out.dns.nameserver_policy, BuildPolicy(out.dns.nameserver_policy_raw));
  }
  if (!out.dns.proxy_server_nameserver_policy_raw.IsNull()) {
    BK_TRY(out.dns.proxy_server_nameserver_policy, BuildPolicy(out.dns.proxy_server_nameserver_policy_raw));
  }
  // Since hosts_raw is the source, entries written directly into out.hosts are lost here whenever
  // hosts_raw holds a map.
  BK_CHECK(BuildHosts(out.hosts_raw, out));
  return Ok();
}

namespace {

// Common body of the DecodeSection overloads. It uses the same tag and Weak setting as
// DecodeRawConfig; if the two drift apart, a section sent alone will read differently from the
// same section in a profile.
template <class T>
Status DecodeSectionImpl(const structure::Value& v, std::string_view path, T& out) {
  structure::Decoder d({.Tag = "yaml", .Weak = true});
  return d.DecodeValue(std::string(path), v, out);
}

}  // namespace

Status DecodeSection(const structure::Value& v, std::string_view path, RawNTP& out) {
  return DecodeSectionImpl(v, path, out);
}
Status DecodeSection(const structure::Value& v, std::string_view path, RawSniffer& out) {
  return DecodeSectionImpl(v, path, out);
}
Status DecodeSection(const structure::Value& v, std::string_view path, RawExperimental& out) {
  return DecodeSectionImpl(v, path, out);
}
Status DecodeSection(const structure::Value& v, std::string_view path, RawGeoXUrl& out) {
  return DecodeSectionImpl(v, path, out);
}
Status DecodeSection(const structure::Value& v, std::string_view path, std::vector<Tunnel>& out) {
  // Null keeps the present list, whereas an empty list empties it.
  if (v.IsNull()) return Ok();
  // Decoding into a new list keeps old entries from mixing with new ones and leaves out untouched
  // when an entry is refused.
  std::vector<Tunnel> fresh;
  BK_CHECK(DecodeSectionImpl(v, path, fresh));
  out = std::move(fresh);
  return Ok();
}

// Works from the same field tables as decoding, so the policies and hosts are written from their
// raw fields. A change made only to the built lists does not show in the result.
structure::Value EncodeRawConfig(const RawConfig& raw) {
  return structure::EncodeValue(structure::EncoderOptions{.Tag = "yaml"}, raw);
}

// Decodes over a default record, so an absent key keeps its default. A failure returns the error
// in place of the record, so a half-decoded one does not leave this function.
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes) {
  RawConfig raw = DefaultRawConfig();
  std::string plain;
  // The marker has 34 characters, so a size above 33 means there is room for all of it; shorter
  // input is taken as plain text.
  if (bytes.size() > 33 && bytes.substr(0, kArmorBegin.size()) == kArmorBegin) {
    auto dec = age::DecryptBytes(bytes, {});
    if (!dec) return Fail(Error::Wrap("decrypt config error", dec.error()));
    plain = std::move(*dec);
  } else {
    plain.assign(bytes);
  }
  YAML::Node node;
  // yaml-cpp reports syntax errors by throwing. They become an Error here, so that callers deal
  // with a Result.
  try {
    node = YAML::Load(plain);
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.what());
  }
  BK_TRY(structure::Value doc, structure::FromYaml(node));
  BK_CHECK(DecodeRawConfig(doc, raw));
  return raw;
}

}  // namespace bk::config
