// The profile document as written: every top-level key with its default,
// and the first loading step (bytes -> RawConfig over the defaults).
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/common/structure/structure.h"
#include "engine/component/process/find_process_mode.h"
#include "engine/constant/dns_mode.h"
#include "engine/constant/tun_stack.h"
#include "engine/log/level.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bk::config {

// An IP prefix in CIDR text form ("198.18.0.1/16") as a document field;
// the address keeps its host bits.
struct Prefix {
  net::IpAddr addr;
  // The prefix length; 0 covers every address.
  int bits = 0;

  static Result<Prefix> Parse(std::string_view text);
  Status UnmarshalText(std::string_view text);
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Host bits count, so two prefixes that describe the same network with different host parts are
  // unequal.
  friend bool operator==(const Prefix& a, const Prefix& b) { return a.addr == b.addr && a.bits == b.bits; }
};

// An IP address in its text form.
struct Address {
  net::IpAddr addr;
  Status UnmarshalText(std::string_view text);
  std::string MarshalText() const { return addr.String(); }
};

// The dispatcher mode.
enum class TunnelMode : std::int32_t { Global = 0, Rule = 1, Direct = 2 };
// The view points to a string literal, so it stays valid without an owner.
std::string_view String(TunnelMode m);
// Any letter case; else "invalid mode".
Result<TunnelMode> ParseTunnelMode(std::string_view text);

// Enumerations read from text in any letter case.
struct ModeField {
  // Remains Rule when a profile does not set the mode.
  TunnelMode value = TunnelMode::Rule;
  Status UnmarshalText(std::string_view text);
  std::string MarshalText() const { return std::string(String(value)); }
};
// An enum cannot have member functions, so this and the wrappers below give the decoder and
// encoder a type with text methods, while free functions beside each enum do the work.
struct LogLevelField {
  log::LogLevel value = log::LogLevel::Info;
  // The log function takes the target first; those of the constant package used below take it
  // last.
  Status UnmarshalText(std::string_view text) { return log::UnmarshalText(value, text); }
  std::string MarshalText() const { return log::String(value); }
};
struct DNSModeField {
  constant::DNSMode value = constant::DNSMode::RedirHost;
  Status UnmarshalText(std::string_view text) { return constant::UnmarshalText(text, value); }
  std::string MarshalText() const { return std::string(constant::String(value)); }
};
struct FilterModeField {
  constant::FilterMode value = constant::FilterMode::BlackList;
  Status UnmarshalText(std::string_view text) { return constant::UnmarshalText(text, value); }
  std::string MarshalText() const { return std::string(constant::String(value)); }
};
struct TUNStackField {
  constant::TUNStack value = constant::TUNStack::Mips;
  Status UnmarshalText(std::string_view text) { return constant::UnmarshalText(text, value); }
  std::string MarshalText() const { return std::string(constant::String(value)); }
};

// A port-forward tunnel: a mapping, or "tcp/udp,address,target[,proxy]".
struct Tunnel {
  // In the text form these are tcp and udp in the order written, and a repeated name stays twice.
  std::vector<std::string> network;
  std::string address;
  std::string target;
  // Empty when the text form has only three parts.
  std::string proxy;

  Status UnmarshalText(std::string_view text);
  // Compares all four members, and network by order, so tcp/udp and udp/tcp make different
  // tunnels.
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

struct RawCors {
  // Starts as the single entry *, which in CORS stands for every origin.
  std::vector<std::string> allow_origins{"*"};
  bool allow_private_network = true;
};

struct RawFallbackFilter {
  bool geoip = true;
  std::string geoip_code = "CN";
  std::vector<std::string> ipcidr;
  // Optional, so that an absent key can be told from an empty list; ipcidr and geosite cannot make
  // that distinction.
  std::optional<std::vector<std::string>> domain;
  std::vector<std::string> geosite;
};

// A mapping that keeps the document's key order.
struct OrderedPolicy {
  // A vector of pairs because std::map would sort the keys. The values stay loose until a later
  // step reads them.
  std::vector<std::pair<std::string, structure::Value>> entries;
};

struct RawDNS {
  bool enable = false;
  bool prefer_h3 = false;
  bool ipv6 = false;
  std::uint32_t ipv6_timeout = 100;
  bool use_hosts = true;
  bool use_system_hosts = true;
  bool respect_rules = false;
  // Empty in a plain record; DefaultRawConfig fills it, as it does fake_ip_filter and
  // default_nameserver.
  std::vector<std::string> nameserver;
  // DefaultRawConfig does not set it, so it has a value only when the document or a caller gives
  // one.
  std::optional<std::vector<std::string>> fallback;
  RawFallbackFilter fallback_filter;
  bool fallback_lazy_query = false;
  std::string listen;
  std::int64_t listen_routing_mark = 0;
  DNSModeField enhanced_mode;
  // A plain string, unlike the Prefix fields in RawTun, so a malformed range passes the decoder
  // and has to be caught where the text is parsed.
  std::string fake_ip_range = "198.18.0.1/16";
  std::string fake_ip_range6;
  std::vector<std::string> fake_ip_filter;
  FilterModeField fake_ip_filter_mode;
  std::int64_t fake_ip_ttl = 1;
  std::vector<std::string> default_nameserver;
  std::string cache_algorithm;
  std::int64_t cache_max_size = 0;
  // Built by DecodeRawConfig from nameserver_policy_raw, and left alone while that value is null.
  std::optional<OrderedPolicy> nameserver_policy;
  std::optional<std::vector<std::string>> proxy_server_nameserver;
  std::optional<OrderedPolicy> proxy_server_nameserver_policy;
  // As decoded, before the ordered mappings above are built from them.
  structure::Value nameserver_policy_raw;
  // The field table binds the document key to this value and not to the ordered policy, so code
  // that edits a policy and then encodes the record must update this one as well.
  structure::Value proxy_server_nameserver_policy_raw;
  std::optional<std::vector<std::string>> direct_nameserver;
  bool direct_nameserver_follow_policy = false;
};

struct RawNTP {
  bool enable = false;
  // Empty here; the default server comes from DefaultRawConfig.
  std::string server;
  // 123 is the port assigned to NTP.
  std::int64_t port = 123;
  std::int64_t interval = 30;
  std::string dialer_proxy;
  bool write_to_system = false;
};

// Lists of Prefix or Address are parsed during decoding, so one bad entry fails the whole load.
// The string lists, such as those ending in _set and _range, are stored as text, and their meaning
// is left to the code that uses them.
struct RawTun {
  bool enable = false;
  std::string device;
  TUNStackField stack;
  std::string dns_mode;
  std::vector<std::string> dns_hijack{"0.0.0.0:53"};
  bool auto_route = true;
  bool auto_detect_interface = true;
  std::uint32_t mtu = 0;
  bool gso = false;
  std::uint32_t gso_max_size = 0;
  // The only optional list in this record: unset and empty are different states. DefaultRawConfig
  // sets it to one prefix.
  std::optional<std::vector<Prefix>> inet6_address;
  std::int64_t iproute2_table_index = 0;
  std::int64_t iproute2_rule_index = 0;
  bool auto_redirect = false;
  std::uint32_t auto_redirect_input_mark = 0;
  std::uint32_t auto_redirect_output_mark = 0;
  std::int64_t auto_redirect_iproute2_fallback_rule_index = 0;
  std::vector<Address> loopback_address;
  bool strict_route = false;
  std::vector<Prefix> route_address;
  std::vector<std::string> route_address_set;
  std::vector<Prefix> route_exclude_address;
  std::vector<std::string> route_exclude_address_set;
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<std::uint32_t> include_uid;
  std::vector<std::string> include_uid_range;
  std::vector<std::uint32_t> exclude_uid;
  std::vector<std::string> exclude_uid_range;
  // The element type holds 0 to 65535 and nothing beyond. A range needs two numbers, so ranges
  // come as text in the next field.
  std::vector<std::uint16_t> exclude_src_port;
  std::vector<std::string> exclude_src_port_range;
  std::vector<std::uint16_t> exclude_dst_port;
  std::vector<std::string> exclude_dst_port_range;
  std::vector<std::int64_t> include_android_user;
  std::vector<std::string> include_package;
  std::vector<std::string> exclude_package;
  std::vector<std::string> include_mac_address;
  std::vector<std::string> exclude_mac_address;
  bool endpoint_independent_nat = false;
  std::int64_t udp_timeout = 0;
  std::int64_t icmp_timeout = 0;
  bool disable_icmp_forwarding = false;
  std::string congestion_controller;
  std::int64_t file_descriptor = 0;
  std::vector<Prefix> inet4_route_address;
  std::vector<Prefix> inet6_route_address;
  std::vector<Prefix> inet4_route_exclude_address;
  std::vector<Prefix> inet6_route_exclude_address;
  bool recvmsgx = true;
  bool sendmsgx = false;
  std::int64_t processors_per_channel = 1;
};

struct RawTuicServer {
  bool enable = false;
  std::string listen;
  std::vector<std::string> token;
  // Sorted by key, so the document's order of users is not kept.
  std::map<std::string, std::string> users;
  std::string certificate;
  std::string private_key;
  std::string congestion_controller;
  std::int64_t max_idle_time = 15000;
  std::int64_t authentication_timeout = 1000;
  std::vector<std::string> alpn{"h3"};
  std::int64_t max_udp_relay_packet_size = 1500;
  std::int64_t cwnd = 0;
};

struct RawIPTables {
  bool enable = false;
  // The name of the loopback interface on Linux.
  std::string inbound_interface = "lo";
  std::vector<std::string> bypass;
  bool dns_redirect = true;
};

struct RawExperimental {
  std::vector<std::string> fingerprints;
  bool quic_disable_gso = false;
  // A disable switch that starts on, unlike the one for GSO above; a profile must write false to
  // clear it.
  bool quic_disable_ecn = true;
  bool ip4p_convert = false;
};

struct RawProfile {
  bool store_selected = true;
  bool store_fake_ip = false;
};

// Empty in a plain record; DefaultRawConfig joins one base address with four file names. Because
// sections are decoded over their current values, a profile can replace one URL and keep the other
// three.
struct RawGeoXUrl {
  std::string geoip;
  std::string mmdb;
  std::string asn;
  std::string geosite;
};

struct RawSniffingConfig {
  std::vector<std::string> ports;
  // Unset when the entry leaves the key out, which a plain bool could not tell from false.
  std::optional<bool> override_destination;
};

struct RawSniffer {
  bool enable = false;
  // Applies to the section as a whole and is a plain bool, so unlike the member of the same name
  // in RawSniffingConfig it has a value at all times.
  bool override_destination = true;
  std::vector<std::string> sniffing;
  std::vector<std::string> force_domain;
  std::vector<std::string> skip_src_address;
  std::vector<std::string> skip_dst_address;
  std::vector<std::string> skip_domain;
  std::vector<std::string> port_whitelist;
  bool force_dns_mapping = true;
  bool parse_pure_ip = true;
  std::map<std::string, RawSniffingConfig> sniff;
};

struct RawTLS {
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::vector<std::string> custom_trust_cert;
};

struct RawZeltaForAndroid {
  bool append_system_dns = false;
  std::string ui_subtitle_pattern;
};

using OptionMap = structure::Value;  // one option mapping as written

// The result of the first loading stage: members have their types but are not checked against one
// another, which is left to section parsers such as parseProxies. The initialisers hold only part
// of the defaults, so start from DefaultRawConfig and not from an empty RawConfig.
struct RawConfig {
  // The port members are 64-bit integers, so their type does not stop a value above 65535 or below
  // zero. Zero is the default, and encoding leaves it out.
  std::int64_t port = 0;
  std::int64_t socks_port = 0;
  std::int64_t redir_port = 0;
  std::int64_t tproxy_port = 0;
  std::int64_t mixed_port = 0;
  std::string ss_config;
  std::string vmess_config;
  bool inbound_tfo = false;
  bool inbound_mptcp = false;
  std::vector<std::string> authentication;
  std::vector<Prefix> skip_auth_prefixes;
  // Empty in a plain record; DefaultRawConfig puts in the two prefixes that cover every address.
  std::vector<Prefix> lan_allowed_ips;
  std::vector<Prefix> lan_disallowed_ips;
  bool allow_lan = false;
  std::string bind_address = "*";
  ModeField mode;
  bool unified_delay = false;
  LogLevelField log_level;
  bool ipv6 = true;
  std::string external_controller;
  std::int64_t external_controller_routing_mark = 0;
  std::string external_controller_pipe;
  std::string external_controller_unix;
  std::string external_controller_tls;
  RawCors external_controller_cors;
  std::string external_ui;
  std::string external_ui_url;
  std::string external_ui_name;
  std::string external_doh_server;
  std::string secret;
  std::string interface_name;
  std::int64_t routing_mark = 0;
  std::vector<Tunnel> tunnels;
  bool geo_auto_update = false;
  std::int64_t geo_update_interval = 24;
  // Holds only for a plain record, since DefaultRawConfig stores the result of GeodataMode() here.
  bool geodata_mode = false;
  std::string geodata_loader = "memconservative";
  std::string geosite_matcher;
  bool tcp_concurrent = false;
  process::FindProcessMode find_process_mode;
  std::string global_client_fingerprint;
  std::string global_ua = "BrivelKovrin/1.19.34";
  bool etag_support = true;
  std::int64_t keep_alive_idle = 0;
  std::int64_t keep_alive_interval = 0;
  bool disable_keep_alive = false;
  // A map, so providers are visited in name order, while the vectors of proxies and groups below
  // keep the order of the document.
  std::map<std::string, OptionMap> proxy_providers;
  std::map<std::string, OptionMap> rule_providers;
  // Kept as loose mappings because the keys an outbound may have depend on its kind; the functions
  // in ProxyBuilders read them later.
  std::vector<OptionMap> proxies;
  std::vector<OptionMap> proxy_groups;
  std::vector<std::string> rules;
  std::map<std::string, std::vector<std::string>> sub_rules;
  std::vector<OptionMap> listeners;
  std::vector<std::pair<std::string, std::vector<std::string>>> hosts;  // document order
  // The hosts key as decoded. The list above is made from it, and the encoder reads this value and
  // not the list.
  structure::Value hosts_raw;
  RawDNS dns;
  RawNTP ntp;
  RawTun tun;
  RawTuicServer tuic_server;
  RawIPTables iptables;
  RawExperimental experimental;
  RawProfile profile;
  RawGeoXUrl geox_url;
  RawSniffer sniffer;
  RawTLS tls;
  RawZeltaForAndroid zelta_for_android;
};

// The engine-wide geodata mode, which is the default of `geodata-mode`.
bool GeodataMode();
// Call it before UnmarshalRawConfig: records already made keep their value, and a profile that
// sets geodata-mode itself overrides this default.
void SetGeodataMode(bool on);

// A fresh record with every default; no list or map is shared with
// another record.
RawConfig DefaultRawConfig();

// The document's bytes over a fresh default record. Armoured age input is
// decrypted first with the process-wide keys.
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes);

// Decodes an already loaded YAML value over the record (merge keys
// expanded), for callers that patch a record of their own.
Status DecodeRawConfig(const structure::Value& doc, RawConfig& out);

// The record as a loose value under its document keys; zero values that
// the document may omit are left out.
structure::Value EncodeRawConfig(const RawConfig& raw);

// One section decoded over its current value, as the document decoder does
// it (no merge-key or hosts pass); path names the section in errors.
Status DecodeSection(const structure::Value& v, std::string_view path, RawNTP& out);
// Each section type needs an overload of its own, because the template behind them is visible only
// in the source file.
Status DecodeSection(const structure::Value& v, std::string_view path, RawSniffer& out);
Status DecodeSection(const structure::Value& v, std::string_view path, RawExperimental& out);
Status DecodeSection(const structure::Value& v, std::string_view path, RawGeoXUrl& out);
// A list of tunnel entries in either form; replaces out.
Status DecodeSection(const structure::Value& v, std::string_view path, std::vector<Tunnel>& out);

}  // namespace bk::config
