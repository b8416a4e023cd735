// The runtime configuration and ParseRawConfig, which runs the section
// parsers in their fixed order and stops at the first failing one.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/common/utils/ranges.h"
#include "engine/component/trie/domain.h"
#include "engine/config/nameserver.h"
#include "engine/config/proxies.h"
#include "engine/config/raw_config.h"
#include "engine/config/rules_section.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bk::config {

struct TunSettings : RawTun {
  std::vector<Prefix> inet4_address;
};

struct TuicServerSettings {
  bool enable = false;
  std::string listen;
  std::vector<std::string> token;
  std::map<std::string, std::string> users;
  std::string certificate, private_key, client_auth_type, client_auth_cert, ech_key, congestion_controller;
  std::int64_t max_idle_time = 0, authentication_timeout = 0;
  std::vector<std::string> alpn;
  std::int64_t max_udp_relay_packet_size = 0, max_datagram_frame_size = 0, cwnd = 0;
  std::string bbr_profile;
};

struct Inbound {
  std::int64_t Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  TunSettings Tun;
  TuicServerSettings TuicServer;
  std::string ShadowSocksConfig, VmessConfig;
  std::vector<std::string> Authentication;
  std::vector<Prefix> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false, InboundMPTCP = false;
};

struct GeoXUrl {
  std::string GeoIp, Mmdb, ASN, GeoSite;
};

struct General : Inbound {
  TunnelMode Mode = TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = true;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader, GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode;
  bool Sniffing = false;
  std::string GlobalUA;
  bool ETagSupport = false;
  std::int64_t KeepAliveIdle = 0, KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
};

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController, ExternalControllerTLS, ExternalControllerUnix, ExternalControllerPipe;
  std::int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalUI, ExternalUIURL, ExternalUIName, ExternalDohServer, Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICGoDisableGSO = false, QUICGoDisableECN = false, IP4PEnable = false;
};
struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};
struct NTP {
  bool Enable = false;
  std::string Server;
  std::int64_t Port = 0, Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};
struct Profile {
  bool StoreSelected = false, StoreFakeIP = false;
};
struct TLS {
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> CustomTrustCert;
};
struct User {
  std::string User, Pass;
};

// A hosts entry: addresses, or another name.
struct HostValue {
  bool IsDomain = false;
  std::vector<net::IpAddr> IPs;
  std::string Domain;
};
Result<HostValue> NewHostValue(const std::vector<std::string>& values);
using HostsTable = component::trie::DomainTrie<HostValue>;

// A matcher list entry as configured: a GeoIP/GeoSite list, a rule set, or
// the plain patterns and prefixes collected into one set.
struct MatcherRef {
  enum class Kind { GeoIP, GeoSite, RuleSet, DomainSet, IpSet } kind;
  std::string name;                // country, list or rule-set name
  std::vector<std::string> items;  // the set's patterns or prefixes
  std::string label;
};

struct FakeIPSkipper {
  std::vector<constant::RulePtr> Rules;
  std::vector<MatcherRef> Host;
  constant::FilterMode Mode = constant::FilterMode::BlackList;
};

struct DNSConfig {
  bool Enable = false, PreferH3 = false, IPv6 = false;
  std::uint32_t IPv6Timeout = 0;
  bool UseHosts = false, UseSystemHosts = false;
  std::vector<config::NameServer> NameServer, Fallback;
  std::vector<MatcherRef> FallbackIPFilter, FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  std::int64_t ListenRoutingMark = 0;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::vector<config::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  std::int64_t CacheMaxSize = 0;
  std::optional<Prefix> FakeIPRange, FakeIPRange6;
  std::optional<config::FakeIPSkipper> FakeIPSkipper;
  std::int64_t FakeIPTTL = 0;
  std::vector<config::NameServerPolicy> NameServerPolicy, ProxyServerPolicy;
  std::vector<config::NameServer> ProxyServerNameserver, DirectNameServer;
  bool DirectFollowPolicy = false;
};

struct SnifferEntry {
  bool OverrideDest = false;
  utils::IntRanges<std::uint16_t> Ports;
};
struct SnifferConfig {
  bool Enable = false;
  std::map<std::string, SnifferEntry> Sniffers;  // "TLS", "HTTP", "QUIC"
  std::vector<MatcherRef> ForceDomain, SkipSrcAddress, SkipDstAddress, SkipDomain;
  bool ForceDnsMapping = false, ParsePureIp = false;
};

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  DNSConfig DNS;
  std::shared_ptr<HostsTable> Hosts;
  config::Profile Profile;
  std::vector<constant::RulePtr> Rules;
  SubRuleTable SubRules;
  std::vector<User> Users;
  ProxyTable Proxies;
  std::map<std::string, structure::Value> Listeners;
  ProviderTable Providers;
  RuleProviderTable RuleProviders;
  std::vector<Tunnel> Tunnels;
  SnifferConfig Sniffer;
  config::TLS TLS;
};

// Applies a general record to the engine while a document is parsed and
// gives back the undo; the apply step installs it. Unset: nothing applied.
using TemporaryGeneralUpdater = std::function<std::function<void()>(const General&)>;
void SetTemporaryGeneralUpdater(TemporaryGeneralUpdater f);

// Builds one named listener from its mapping; the listener package
// installs it. Unset: a listeners entry fails.
using ListenerParser = std::function<Result<std::string>(const structure::Value& mapping)>;
void SetListenerParser(ListenerParser f);

// Held by every parse and every apply, so that a controller reload and an
// app setup never interleave.
std::mutex& ParseApplyMutex();

// Whether this machine has a global unicast IPv6 address (or the check is
// switched off by SKIP_SYSTEM_IPV6_CHECK).
bool verifyIP6();
using IPv6Probe = std::function<bool()>;
// For tests.
void SetIPv6Probe(IPv6Probe f);

General parseGeneral(const RawConfig& raw);
Result<Controller> parseController(const RawConfig& raw);
std::vector<User> parseAuthentication(const std::vector<std::string>& entries);
TunSettings parseTun(const RawTun& raw, const DNSConfig& dns);
Result<std::shared_ptr<HostsTable>> parseHosts(const RawConfig& raw);
Result<DNSConfig> parseDNS(const RawConfig& raw, const RuleProviderTable& rule_providers);
Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderTable& rule_providers);
Result<SnifferConfig> parseSniffer(const RawSniffer& raw, const RuleProviderTable& rule_providers);
Result<std::vector<MatcherRef>> parseIPCIDR(const std::vector<std::string>& items, std::string_view label,
                                            const RuleProviderTable& rule_providers);
Result<std::vector<MatcherRef>> parseDomain(const std::vector<std::string>& items, std::string_view label,
                                            const RuleProviderTable& rule_providers);

// Writes the IPv6 gate into raw.
Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw);
Result<std::shared_ptr<Config>> Parse(std::string_view bytes);

}  // namespace bk::config
