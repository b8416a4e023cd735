/*
 * Turns raw settings into a checked Config, stopping at the first error that isn't merely logged.
 * Parse decodes the bytes and hands them to ParseRawConfig, which runs the section parsers in
 * dependency order: proxies and rule providers come before the rules, DNS and sniffer sections
 * that refer to them, and DNS comes before tun. References to geo data and rule sets become
 * MatcherRef values that carry names and a label for their origin. Hooks for general settings,
 * listeners and the IPv6 probe are shared by the process and guarded by one mutex, while a second
 * mutex is held for a whole ParseRawConfig run.
 */
#include "engine/config/config.h"

#include "engine/common/text/quote.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"
#include "engine/rules/parser.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <ifaddrs.h>
#include <netinet/in.h>

namespace bk::config {
namespace {

// Guards the three hooks below. ParseRawConfig copies a hook under this lock and calls the copy
// after releasing it.
std::mutex g_hooks_mu;
TemporaryGeneralUpdater g_general_updater;
ListenerParser g_listener_parser;
IPv6Probe g_ipv6_probe;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required, because std::tolower has undefined behaviour for
  // negative values, which plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty string.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> parts;
  while (true) {
    auto c = s.find(',');
    parts.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return parts;
}

// The second ":"-separated piece of item, split at ",".
std::vector<std::string> ReferenceNames(std::string_view item) {
  // For "geosite:cn,google" the result is "cn" and "google"; text after a second colon is dropped.
  // Callers have already matched a prefix that ends in a colon, so one is present.
  auto colon = item.find(':');
  std::string_view second = item.substr(colon + 1);
  second = second.substr(0, second.find(':'));
  return SplitComma(second);
}

// Normalizes the path first, so "a/../b" passes as "b" while "a/../../b" becomes "../b" and is
// refused. The check is purely textual and doesn't touch the disk.
bool IsLocalName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  auto clean = std::filesystem::path(name).lexically_normal();
  auto first = clean.begin();
  return first == clean.end() || *first != "..";
}

// The caller names the one behavior that can't work for it: address lists refuse Domain sets and
// domain lists refuse IPCIDR sets. Classical sets may mix rule kinds, so they are accepted with a
// warning. The result refers to the provider by name and holds no pointer to it.
Result<MatcherRef> RuleSetRef(const std::string& name, std::string_view label, const RuleProviderTable& providers,
                              constant::provider::RuleBehavior refused, const char* expect, const char* contain) {
  auto it = providers.find(name);
  if (it == providers.end() || !it->second) return Failf("not found rule-set: {}", name);
  auto behavior = it->second->Behavior();
  if (behavior == refused) {
    return Failf("rule provider type error, expect {},actual {}", expect, constant::provider::String(behavior));
  }
  if (behavior == constant::provider::RuleBehavior::Classical) {
    log::Warnln("{} provider is {}, only matching it contain {} rule", name, constant::provider::String(behavior),
                contain);
  }
  return MatcherRef{MatcherRef::Kind::RuleSet, name, {}, std::string(label)};
}

// Interface addresses for the "lan" hosts value and the IPv6 check.
Result<std::vector<net::IpAddr>> InterfaceAddrs(bool skip_loopback_and_link_local) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Failf("route ip+net: {}", std::strerror(errno));
  std::vector<net::IpAddr> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs reports interfaces without an address as a null pointer, which must be skipped
    // before the family is read.
    if (a->ifa_addr == nullptr) continue;
    net::IpAddr ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      // sin_addr is already in network byte order, so its four bytes can be taken as they lie in
      // memory.
      ip = net::IpAddr::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&sin->sin_addr), 4));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      ip = net::IpAddr::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr), 16));
    } else {
      continue;
    }
    // The "lan" hosts value asks for this filter, while the IPv6 check takes the full list and
    // filters with IsGlobalUnicast6.
    if (skip_loopback_and_link_local && (ip.IsLoopback() || ip.IsLinkLocalUnicast())) continue;
    out.push_back(ip);
  }
  freeifaddrs(list);
  return out;
}

// Unique local addresses such as fd00::1 aren't excluded, so a host with just a private IPv6
// network counts as having IPv6.
bool IsGlobalUnicast6(const net::IpAddr& ip) {
  if (!ip.Is6() || ip.Is4In6()) return false;
  return !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

}  // namespace

void SetTemporaryGeneralUpdater(TemporaryGeneralUpdater f) {
  std::lock_guard lock(g_hooks_mu);
  g_general_updater = std::move(f);
}
void SetListenerParser(ListenerParser f) {
  std::lock_guard lock(g_hooks_mu);
  g_listener_parser = std::move(f);
}
void SetIPv6Probe(IPv6Probe f) {
  std::lock_guard lock(g_hooks_mu);
  g_ipv6_probe = std::move(f);
}

// ParseRawConfig holds this mutex from start to end and it isn't recursive, so a thread that
// already owns it must not call ParseRawConfig or Parse.
std::mutex& ParseApplyMutex() {
  static std::mutex mu;
  return mu;
}

// Asks three sources in order: the installed probe, the environment variable, then the interface
// addresses. The first that gives an answer decides.
bool verifyIP6() {
  {
    std::lock_guard lock(g_hooks_mu);
    // The probe runs with g_hooks_mu held, so it must not call one of the hook setters, which
    // would lock the same mutex again.
    if (g_ipv6_probe) return g_ipv6_probe();
  }
  if (const char* v = std::getenv("SKIP_SYSTEM_IPV6_CHECK")) {
    std::string_view s(v);
    // Other values, "yes" or "0" among them, don't force a negative answer; they fall through to
    // the interface check.
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  }
  auto addrs = InterfaceAddrs(false);
  // If the interfaces can't be listed, IPv6 counts as available, so a failed query doesn't remove
  // the user's IPv6 settings.
  if (!addrs) return true;
  return std::any_of(addrs->begin(), addrs->end(), IsGlobalUnicast6);
}

// Copies values without checking them and so can't fail. Tun and TuicServer stay at their defaults
// here; ParseRawConfig fills them in after DNS is parsed.
General parseGeneral(const RawConfig& raw) {
  if (!raw.global_client_fingerprint.empty()) {
    log::Warnln(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on the "
        "proxy instead");
  }
  General g;
  g.Port = raw.port;
  g.SocksPort = raw.socks_port;
  g.RedirPort = raw.redir_port;
  g.TProxyPort = raw.tproxy_port;
  g.MixedPort = raw.mixed_port;
  g.ShadowSocksConfig = raw.ss_config;
  g.VmessConfig = raw.vmess_config;
  g.SkipAuthPrefixes = raw.skip_auth_prefixes;
  g.LanAllowedIPs = raw.lan_allowed_ips;
  g.LanDisAllowedIPs = raw.lan_disallowed_ips;
  g.AllowLan = raw.allow_lan;
  g.BindAddress = raw.bind_address;
  g.InboundTfo = raw.inbound_tfo;
  g.InboundMPTCP = raw.inbound_mptcp;
  g.Mode = raw.mode.value;
  g.UnifiedDelay = raw.unified_delay;
  g.LogLevel = raw.log_level.value;
  g.IPv6 = raw.ipv6;
  g.Interface = raw.interface_name;
  g.RoutingMark = raw.routing_mark;
  g.GeoXUrl = {raw.geox_url.geoip, raw.geox_url.mmdb, raw.geox_url.asn, raw.geox_url.geosite};
  g.GeoAutoUpdate = raw.geo_auto_update;
  g.GeoUpdateInterval = raw.geo_update_interval;
  g.GeodataMode = raw.geodata_mode;
  g.GeodataLoader = raw.geodata_loader;
  g.GeositeMatcher = raw.geosite_matcher;
  g.TCPConcurrent = raw.tcp_concurrent;
  g.FindProcessMode = raw.find_process_mode;
  g.GlobalUA = raw.global_ua;
  g.ETagSupport = raw.etag_support;
  g.KeepAliveIdle = raw.keep_alive_idle;
  g.KeepAliveInterval = raw.keep_alive_interval;
  g.DisableKeepAlive = raw.disable_keep_alive;
  return g;
}

Result<Controller> parseController(const RawConfig& raw) {
  // Both UI checks apply to non-empty values only, so leaving the folder or the name out is valid.
  if (!raw.external_ui.empty() && !constant::Path().IsSafePath(raw.external_ui)) {
    return Fail(constant::Path().ErrNotSafePath(raw.external_ui));
  }
  if (!raw.external_ui_name.empty() && !IsLocalName(raw.external_ui_name)) {
    return Failf("external UI name is not local: {}", raw.external_ui_name);
  }
  Controller c;
  c.ExternalController = raw.external_controller;
  c.ExternalControllerTLS = raw.external_controller_tls;
  c.ExternalControllerUnix = raw.external_controller_unix;
  c.ExternalControllerPipe = raw.external_controller_pipe;
  c.ExternalControllerRoutingMark = raw.external_controller_routing_mark;
  c.ExternalUI = raw.external_ui;
  c.ExternalUIURL = raw.external_ui_url;
  c.ExternalUIName = raw.external_ui_name;
  c.ExternalDohServer = raw.external_doh_server;
  c.Secret = raw.secret;
  c.Cors = {raw.external_controller_cors.allow_origins, raw.external_controller_cors.allow_private_network};
  return c;
}

std::vector<User> parseAuthentication(const std::vector<std::string>& entries) {
  std::vector<User> users;
  for (const auto& e : entries) {
    // Splits at the first colon, so a password may contain colons: "user:a:b" gives "user" and
    // "a:b". Entries without a colon are skipped silently.
    auto colon = e.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({e.substr(0, colon), e.substr(colon + 1)});
  }
  return users;
}

TunSettings parseTun(const RawTun& raw, const DNSConfig& dns) {
  TunSettings t;
  // Assigns the base part only, which copies the raw fields in one step and leaves the members
  // that TunSettings adds to be set below.
  static_cast<RawTun&>(t) = raw;
  net::IpAddr addr = net::IpAddr::V4(198, 18, 0, 1);
  if (dns.FakeIPRange) addr = dns.FakeIPRange->addr.WithZone("");
  t.inet4_address = {Prefix{addr, 30}};
  return t;
}

// A single value may be an address or a domain alias; with several values each must be an address,
// so one alias in a longer list makes the whole value fail.
Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return Fail("value is empty");
  HostValue hv;
  if (values.size() == 1) {
    if (auto ip = net::IpAddr::Parse(values[0])) {
      hv.IPs.push_back(*ip);
      return hv;
    }
    std::string_view d = values[0];
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    // Outer dots are gone by now, so ".example.com." is stored as "example.com", while a single
    // label such as "router" is refused.
    if (d.find('.') == std::string_view::npos) return Fail("invalid domain");
    hv.IsDomain = true;
    hv.Domain = std::string(d);
    return hv;
  }
  for (const auto& v : values) {
    BK_TRY(auto ip, net::IpAddr::Parse(v));
    hv.IPs.push_back(ip);
  }
  return hv;
}

// Builds the hosts table from a built-in localhost entry and the configured ones. A bad value
// fails the whole parse, whereas a pattern the table refuses is logged and skipped.
Result<std::shared_ptr<HostsTable>> parseHosts(const RawConfig& raw) {
  auto tree = std::make_shared<HostsTable>();
  if (auto st = tree->Insert("localhost", HostValue{false, {net::IpAddr::V4(127, 0, 0, 1)}, {}}); !st) {
    log::Errorln("insert localhost to host error: {}", st.error().Message());
  }
  for (const auto& [pattern, given] : raw.hosts) {
    std::vector<std::string> values = given;
    // "lan" stands for this machine's own addresses and is replaced when it is the sole value. If
    // the interfaces can't be listed it stays as text and is then refused by NewHostValue for
    // having no dot.
    if (values.size() == 1 && values[0] == "lan") {
      auto addrs = InterfaceAddrs(true);
      if (!addrs) {
        log::Errorln("insert lan to host error: {}", addrs.error().Message());
      } else {
        values.clear();
        for (const auto& a : *addrs) values.push_back(a.String());
      }
    }
    // Keeps the text for the error message. If "lan" produced no address at all, the list is empty
    // and the message reads "[] is not a valid value".
    std::string written = values.size() == 1 ? values[0] : fmt::format("[{}]", fmt::join(values, " "));
    auto hv = NewHostValue(values);
    if (!hv) return Failf("{} is not a valid value", written);
    if (hv->IsDomain) {
      // Follow the alias chain through what is already in the table.
      std::string next = hv->Domain;
      // With a.com already mapped to b.com, adding b.com to a.com looks up a.com, finds b.com as
      // its target and reports a cycle. The limit on hops ends the walk if it enters a loop that
      // doesn't lead back to this pattern.
      for (std::size_t hops = 0; hops <= raw.hosts.size() + 1; ++hops) {
        const auto* node = tree->Search(next);
        if (node == nullptr) break;
        const HostValue& found = node->data;
        if (!found.IsDomain) break;
        if (found.Domain == pattern) return Failf("{}, there is a cycle in domain name mapping", pattern);
        next = found.Domain;
      }
    }
    if (auto st = tree->Insert(pattern, std::move(*hv)); !st) {
      log::Warnln("skip invalid hosts entry: {}", pattern);
    }
  }
  tree->Optimize();
  return tree;
}

Result<std::vector<MatcherRef>> parseIPCIDR(const std::vector<std::string>& items, std::string_view label,
                                            const RuleProviderTable& rule_providers) {
  std::vector<MatcherRef> out;
  MatcherRef set{MatcherRef::Kind::IpSet, {}, {}, std::string(label)};
  for (const auto& item : items) {
    // The lower-case copy serves only to recognize the prefix. Names are cut from the original
    // item, because rule-set names are looked up with their case intact.
    std::string low = Lower(item);
    if (low.starts_with("geoip:")) {
      for (auto& code : ReferenceNames(item)) {
        out.push_back(MatcherRef{MatcherRef::Kind::GeoIP, Lower(code), {}, std::string(label)});
      }
    } else if (low.starts_with("rule-set:")) {
      for (auto& name : ReferenceNames(item)) {
        BK_TRY(auto m, RuleSetRef(name, label, rule_providers, constant::provider::RuleBehavior::Domain, "ipcidr",
                                  "ip"));
        out.push_back(std::move(m));
      }
    } else {
      // Parsed for validation only; the set stores the text as it was written.
      BK_TRY(auto p, Prefix::Parse(item));
      (void)p;
      set.items.push_back(item);
    }
  }
  if (!set.items.empty()) out.push_back(std::move(set));
  return out;
}

// Works like parseIPCIDR with domain patterns, but its errors also carry the item's index, as in
// "sniffer.force-domain[2]". Plain patterns again end up in one set after the references.
Result<std::vector<MatcherRef>> parseDomain(const std::vector<std::string>& items, std::string_view label,
                                            const RuleProviderTable& rule_providers) {
  std::vector<MatcherRef> out;
  MatcherRef set{MatcherRef::Kind::DomainSet, {}, {}, std::string(label)};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    std::string low = Lower(item);
    if (low.starts_with("geosite:")) {
      for (auto& name : ReferenceNames(item)) {
        out.push_back(MatcherRef{MatcherRef::Kind::GeoSite, name, {}, std::string(label)});
      }
    } else if (low.starts_with("rule-set:")) {
      for (auto& name : ReferenceNames(item)) {
        auto m = RuleSetRef(name, label, rule_providers, constant::provider::RuleBehavior::IPCIDR, "domain", "domain");
        if (!m) return Fail(Error::Wrap(fmt::format("{}[{}] {}", label, i, text::Quote(item)), m.error()));
        out.push_back(std::move(*m));
      }
    } else {
      if (auto ok = component::trie::ValidAndSplitDomain(item); !ok) {
        return Fail(Error::Wrap(fmt::format("{}[{}]", label, i), ok.error()));
      }
      set.items.push_back(item);
    }
  }
  if (!set.items.empty()) out.push_back(std::move(set));
  return out;
}

// Builds one entry per protocol from either the newer sniff map or the older list with its shared
// ports. Lists and names are validated even when the sniffer is disabled, so a mistake there still
// fails the parse.
Result<SnifferConfig> parseSniffer(const RawSniffer& raw, const RuleProviderTable& rule_providers) {
  SnifferConfig s;
  s.Enable = raw.enable;
  s.ForceDnsMapping = raw.force_dns_mapping;
  s.ParsePureIp = raw.parse_pure_ip;
  // The upper-case name is the key in Sniffers, so "tls" and "TLS" address the same entry and the
  // one handled later wins.
  auto kind = [](const std::string& name) -> Result<std::string> {
    std::string up = Upper(name);
    if (up == "TLS" || up == "HTTP" || up == "QUIC") return up;
    return Failf("not find the sniffer[{}]", name);
  };
  // Any entry in sniff makes the older sniffing and port_whitelist fields irrelevant; they aren't
  // even parsed.
  if (!raw.sniff.empty()) {
    for (const auto& [name, cfg] : raw.sniff) {
      BK_TRY(auto ports, utils::NewUnsignedRangesFromList<std::uint16_t>(cfg.ports));
      BK_TRY(auto k, kind(name));
      // A protocol's own override_destination wins, including an explicit false; the general
      // setting applies only where it is absent.
      s.Sniffers[k] = {cfg.override_destination.value_or(raw.override_destination), std::move(ports)};
    }
  } else {
    if (s.Enable && !raw.sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    BK_TRY(auto ports, utils::NewUnsignedRangesFromList<std::uint16_t>(raw.port_whitelist));
    for (const auto& name : raw.sniffing) {
      BK_TRY(auto k, kind(name));
      s.Sniffers[k] = {raw.override_destination, ports};
    }
  }
  BK_TRY(s.ForceDomain, parseDomain(raw.force_domain, "sniffer.force-domain", rule_providers));
  auto src = parseIPCIDR(raw.skip_src_address, "sniffer.skip-src-address", rule_providers);
  if (!src) return Fail(Error::Wrap("error in skip-src-address, error", src.error()));
  s.SkipSrcAddress = std::move(*src);
  auto dst = parseIPCIDR(raw.skip_dst_address, "sniffer.skip-dst-address", rule_providers);
  if (!dst) return Fail(Error::Wrap("error in skip-dst-address, error", dst.error()));
  s.SkipDstAddress = std::move(*dst);
  BK_TRY(s.SkipDomain, parseDomain(raw.skip_domain, "sniffer.skip-domain", rule_providers));
  return s;
}

// Used when the fake-IP filter is in rule mode: each line is a complete rule whose target is the
// action. The index and text of the line go into the error, so the user can find the entry.
Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderTable& rule_providers) {
  std::vector<constant::RulePtr> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string head = fmt::format("dns.fake-ip-filter[{}] [{}] error: ", i, line);
    auto p = rules::ParseRulePayload(line, true);
    // The action is compared and passed on in lower case, so "Real-IP" is accepted as "real-ip".
    std::string action = Lower(p.target);
    if (action != "fake-ip" && action != "real-ip") {
      return Failf("{}invalid action '{}', must be 'fake-ip' or 'real-ip'", head, action);
    }
    // Rule sets are checked before the rule is built, because their behavior decides whether
    // domains can match at all. The type switch below sees just RuleSet and couldn't tell an
    // IPCIDR set apart.
    if (p.tp == "RULE-SET") {
      auto it = rule_providers.find(p.payload);
      if (it == rule_providers.end() || !it->second) return Failf("{}rule-set '{}' not found", head, p.payload);
      auto b = it->second->Behavior();
      if (b == constant::provider::RuleBehavior::IPCIDR) {
        return Failf("{}rule-set behavior is {}, must be domain or classical", head, constant::provider::String(b));
      }
      if (b == constant::provider::RuleBehavior::Classical) {
        log::Warnln("{} provider is {}, only matching domain rules in fake-ip-filter", p.payload,
                    constant::provider::String(b));
      }
    }
    auto rule = rules::ParseRule(p.tp, p.payload, action, p.params, nullptr);
    // Cuts the final ": " from the prefix, leaving it to end in "error" before it is wrapped
    // around the cause.
    if (!rule) return Fail(Error::Wrap(head.substr(0, head.size() - 2), rule.error()));
    using RT = constant::RuleType;
    // Checks the type of the rule actually built. A new domain-based rule type has to be added
    // here or it will be rejected.
    switch ((*rule)->RuleType()) {
      case RT::Domain:
      case RT::DomainSuffix:
      case RT::DomainKeyword:
      case RT::DomainRegex:
      case RT::DomainWildcard:
      case RT::GeoSite:
      case RT::RuleSet:
      case RT::Match:
        break;
      default:
        return Failf("{}rule type '{}' not supported, only domain-based rules allowed", head, p.tp);
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

// Checks and converts the DNS section. Most checks run even when DNS is disabled, the default
// nameserver check included, so a disabled section must still be well formed.
Result<DNSConfig> parseDNS(const RawConfig& raw, const RuleProviderTable& rule_providers) {
  const RawDNS& c = raw.dns;
  if (c.enable && c.nameserver.empty()) return Fail("if DNS configuration is turned on, NameServer cannot be empty");
  if (c.respect_rules && (!c.proxy_server_nameserver || c.proxy_server_nameserver->empty())) {
    return Fail("if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty");
  }
  DNSConfig d;
  d.Enable = c.enable;
  d.PreferH3 = c.prefer_h3;
  d.IPv6 = c.ipv6;
  d.IPv6Timeout = c.ipv6_timeout;
  d.UseHosts = c.use_hosts;
  d.UseSystemHosts = c.use_system_hosts;
  d.Listen = c.listen;
  d.ListenRoutingMark = c.listen_routing_mark;
  d.EnhancedMode = c.enhanced_mode.value;
  d.CacheAlgorithm = c.cache_algorithm;
  d.CacheMaxSize = c.cache_max_size;

  // respect_rules is passed for the main servers, the fallback servers and the nameserver policy.
  // The proxy-server, direct and default servers below get false instead.
  BK_TRY(d.NameServer, parseNameServer(c.nameserver, c.respect_rules, c.prefer_h3));
  BK_TRY(d.Fallback, parseNameServer(c.fallback.value_or(std::vector<std::string>{}), c.respect_rules, c.prefer_h3));
  if (c.nameserver_policy) {
    BK_TRY(d.NameServerPolicy,
           parseNameServerPolicy(c.nameserver_policy->entries, "dns.nameserver-policy", c.respect_rules, c.prefer_h3));
  }
  BK_TRY(d.ProxyServerNameserver,
         parseNameServer(c.proxy_server_nameserver.value_or(std::vector<std::string>{}), false, c.prefer_h3));
  if (c.proxy_server_nameserver_policy) {
    BK_TRY(d.ProxyServerPolicy, parseNameServerPolicy(c.proxy_server_nameserver_policy->entries,
                                                      "dns.proxy-server-nameserver-policy", false, c.prefer_h3));
    // Runs after both lists are parsed, since it compares the results: a proxy-server policy needs
    // ordinary proxy-server nameservers beside it.
    if (!d.ProxyServerPolicy.empty() && d.ProxyServerNameserver.empty()) {
      return Fail("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
    }
  }
  BK_TRY(d.DirectNameServer,
         parseNameServer(c.direct_nameserver.value_or(std::vector<std::string>{}), false, c.prefer_h3));
  d.DirectFollowPolicy = c.direct_nameserver_follow_policy;

  if (c.default_nameserver.empty()) return Fail("default nameserver should have at least one nameserver");
  BK_TRY(d.DefaultNameserver, parseNameServer(c.default_nameserver, false, c.prefer_h3));
  for (const auto& ns : d.DefaultNameserver) {
    // A "system" entry names no address of its own, so there is nothing to check.
    if (ns.Net == "system") continue;
    std::string_view a = ns.Addr;
    // host:port, or a URL whose host is an address.
    auto host_of = [](std::string_view hp) -> std::string {
      if (!hp.empty() && hp.front() == '[') {
        auto close = hp.find(']');
        return std::string(hp.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      }
      auto colon = hp.rfind(':');
      return std::string(colon == std::string_view::npos ? hp : hp.substr(0, colon));
    };
    if (net::IpAddr::Parse(host_of(a))) continue;
    if (auto sep = a.find("://"); sep != std::string_view::npos) {
      std::string_view rest = a.substr(sep + 3);
      rest = rest.substr(0, rest.find('/'));
      if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
      // The second attempt takes the host unsplit, because host_of would cut an IPv6 address
      // without brackets at its last colon.
      if (net::IpAddr::Parse(host_of(rest)) || net::IpAddr::Parse(rest)) continue;
    }
    return Fail("default nameserver should be pure IP");
  }

  if (!c.fake_ip_range.empty()) {
    BK_TRY(auto p, Prefix::Parse(c.fake_ip_range));
    if (!p.addr.Is4()) return Fail("dns.fake-ip-range must be a IPv4 prefix");
    d.FakeIPRange = p;
  }
  if (!c.fake_ip_range6.empty()) {
    BK_TRY(auto p, Prefix::Parse(c.fake_ip_range6));
    if (!p.addr.Is6() || p.addr.Is4In6()) return Fail("dns.fake-ip-range6 must be a IPv6 prefix");
    d.FakeIPRange6 = p;
  }

  if (d.EnhancedMode == constant::DNSMode::FakeIP) {
    config::FakeIPSkipper skipper;
    skipper.Mode = c.fake_ip_filter_mode.value;
    // In rule mode the list holds full rules and the fallback hosts below aren't added; in the
    // other modes it holds domain patterns.
    if (skipper.Mode == constant::FilterMode::Rule) {
      BK_TRY(skipper.Rules, parseFakeIPRules(c.fake_ip_filter, rule_providers));
    } else {
      std::vector<std::string> items = c.fake_ip_filter;
      // Fallback servers named by host must never get fake answers.
      for (const auto& ns : d.Fallback) {
        std::string host = ns.Addr;
        if (auto sep = host.find("://"); sep != std::string::npos) host = host.substr(sep + 3);
        host = host.substr(0, host.find('/'));
        if (auto colon = host.rfind(':'); colon != std::string::npos && host.front() != '[') host = host.substr(0, colon);
        if (net::IpAddr::Parse(host) || host.front() == '[') continue;
        if (!component::trie::ValidAndSplitDomain(host)) {
          log::Warnln("skip fallback nameserver in fake-ip filter: {}", host);
          continue;
        }
        items.push_back(host);
      }
      BK_TRY(skipper.Host, parseDomain(items, "dns.fake-ip-filter", rule_providers));
    }
    d.FakeIPSkipper = std::move(skipper);
    d.FakeIPTTL = c.fake_ip_ttl;
    // One range of either family is enough. ParseRawConfig may have cleared the IPv6 range
    // beforehand, so a setup with just that range fails here when IPv6 is off.
    if (!d.FakeIPRange && !d.FakeIPRange6) {
      return Fail("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    }
  }

  // The filter is read only when fallback servers exist. Otherwise its entries are neither stored
  // nor checked.
  if (c.fallback && !c.fallback->empty()) {
    const auto& ff = c.fallback_filter;
    if (ff.geoip) {
      d.FallbackIPFilter.push_back(
          MatcherRef{MatcherRef::Kind::GeoIP, Lower(ff.geoip_code), {}, "dns.fallback-filter.geoip"});
    }
    if (!ff.ipcidr.empty()) {
      MatcherRef set{MatcherRef::Kind::IpSet, {}, {}, "dns.fallback-filter.ipcidr"};
      for (std::size_t i = 0; i < ff.ipcidr.size(); ++i) {
        auto p = Prefix::Parse(ff.ipcidr[i]);
        if (!p) return Fail(Error::Wrap(fmt::format("DNS FallbackIP[{}] format error", i), p.error()));
        set.items.push_back(ff.ipcidr[i]);
      }
      d.FallbackIPFilter.push_back(std::move(set));
    }
    if (ff.domain && !ff.domain->empty()) {
      MatcherRef set{MatcherRef::Kind::DomainSet, {}, {}, "dns.fallback-filter.domain"};
      for (std::size_t i = 0; i < ff.domain->size(); ++i) {
        if (auto ok = component::trie::ValidAndSplitDomain((*ff.domain)[i]); !ok) {
          return Fail(Error::Wrap(fmt::format("DNS FallbackDomain[{}] format error", i), ok.error()));
        }
        set.items.push_back((*ff.domain)[i]);
      }
      d.FallbackDomainFilter.push_back(std::move(set));
    }
    if (!ff.geosite.empty()) {
      log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      for (const auto& name : ff.geosite) {
        d.FallbackDomainFilter.push_back(MatcherRef{MatcherRef::Kind::GeoSite, name, {}, "dns.fallback-filter.geosite"});
      }
    }
    d.FallbackLazyQuery = c.fallback_lazy_query;
  }
  return d;
}

// Takes raw by reference and may change it: the IPv6 fake range and tun addresses are cleared when
// IPv6 isn't usable. On an error the partly filled Config is dropped and the caller gets the error
// alone.
Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw) {
  std::lock_guard guard(ParseApplyMutex());
  auto cfg = std::make_shared<Config>();
  log::Infoln("Start initial configuration in progress");
  auto started = std::chrono::steady_clock::now();

  cfg->General = parseGeneral(raw);
  std::function<void()> restore;
  {
    // The hook is copied so that it runs without g_hooks_mu held. The function it returns, if
    // there is one, is called when parsing ends.
    TemporaryGeneralUpdater updater;
    {
      std::lock_guard lock(g_hooks_mu);
      updater = g_general_updater;
    }
    if (updater) restore = updater(cfg->General);
  }
  // Calls restore on each way out, including the early returns inside BK_TRY. It holds a
  // reference, so it must be declared after restore; being destroyed before guard, it also runs
  // while the parse mutex is still held.
  struct Restore {
    std::function<void()>& f;
    ~Restore() {
      if (f) f();
    }
  } restore_on_exit{restore};

  BK_TRY(cfg->Controller, parseController(raw));
  cfg->Experimental = {raw.experimental.quic_disable_gso, raw.experimental.quic_disable_ecn,
                       raw.experimental.ip4p_convert};
  cfg->IPTables = {raw.iptables.enable, raw.iptables.inbound_interface, raw.iptables.bypass,
                   raw.iptables.dns_redirect};
  cfg->NTP = {raw.ntp.enable, raw.ntp.server, raw.ntp.port, raw.ntp.interval, raw.ntp.dialer_proxy,
              raw.ntp.write_to_system};
  cfg->Profile = {raw.profile.store_selected, raw.profile.store_fake_ip};
  cfg->TLS = {raw.tls.certificate, raw.tls.private_key, raw.tls.client_auth_type, raw.tls.client_auth_cert,
              raw.tls.ech_key, raw.tls.custom_trust_cert};

  // Proxies have to be ready before sub-rules, rules and tunnels, which are checked against this
  // table.
  BK_TRY(auto proxies, parseProxies(raw));
  cfg->Proxies = std::move(proxies.proxies);
  cfg->Providers = std::move(proxies.providers);

  if (!raw.listeners.empty()) {
    ListenerParser lp;
    {
      std::lock_guard lock(g_hooks_mu);
      lp = g_listener_parser;
    }
    for (std::size_t i = 0; i < raw.listeners.size(); ++i) {
      // The hook supplies the listener's name and reports bad entries; the raw entry is what gets
      // stored. Without a hook any configured listener is an error.
      Result<std::string> name = lp ? lp(raw.listeners[i]) : Result<std::string>(Fail("listener parser is not supported in this build"));
      if (!name) return Fail(Error::Wrap(fmt::format("listener {}", i), name.error()));
      if (cfg->Listeners.contains(*name)) return Failf("listener {} is the duplicate name", *name);
      cfg->Listeners.emplace(*name, raw.listeners[i]);
    }
  }

  log::Infoln("Geodata Loader mode: {}", cfg->General.GeodataLoader);
  log::Infoln("Geosite Matcher implementation: {}",
              cfg->General.GeositeMatcher == "mph" || cfg->General.GeositeMatcher == "hybrid" ? "mph" : "succinct");

  // These three build on each other: sub-rules refer to proxies and rule providers, and the main
  // rules to both of those and the sub-rules.
  BK_TRY(cfg->RuleProviders, parseRuleProviders(raw));
  BK_TRY(cfg->SubRules, parseSubRules(raw, cfg->Proxies, cfg->RuleProviders));
  BK_TRY(cfg->Rules, parseRules(raw.rules, cfg->Proxies, cfg->RuleProviders, cfg->SubRules, "rules"));

  BK_TRY(cfg->Hosts, parseHosts(raw));

  // Must come before parseDNS and parseTun, which read these fields. With ipv6 set to false the
  // machine isn't probed at all.
  if (!raw.ipv6 || !verifyIP6()) {
    raw.dns.fake_ip_range6.clear();
    raw.tun.inet6_address.reset();
  }

  BK_TRY(cfg->DNS, parseDNS(raw, cfg->RuleProviders));
  // Depends on cfg->DNS, from which parseTun takes the interface address.
  cfg->General.Tun = parseTun(raw.tun, cfg->DNS);
  const auto& ts = raw.tuic_server;
  auto& tuic = cfg->General.TuicServer;
  tuic.enable = ts.enable;
  tuic.listen = ts.listen;
  tuic.token = ts.token;
  tuic.users = ts.users;
  tuic.certificate = ts.certificate;
  tuic.private_key = ts.private_key;
  tuic.congestion_controller = ts.congestion_controller;
  tuic.max_idle_time = ts.max_idle_time;
  tuic.authentication_timeout = ts.authentication_timeout;
  tuic.alpn = ts.alpn;
  tuic.max_udp_relay_packet_size = ts.max_udp_relay_packet_size;
  tuic.cwnd = ts.cwnd;

  cfg->Users = parseAuthentication(raw.authentication);
  cfg->Tunnels = raw.tunnels;
  for (const auto& t : cfg->Tunnels) {
    // An empty proxy name is allowed and skips the lookup; a name that is given must exist in the
    // proxy table.
    if (!t.proxy.empty() && !cfg->Proxies.contains(t.proxy)) return Failf("tunnel proxy {} not found", t.proxy);
  }
  BK_TRY(cfg->Sniffer, parseSniffer(raw.sniffer, cfg->RuleProviders));

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::Infoln("Initial configuration complete, total time: {}ms", ms);
  return cfg;
}

// Parses into a local raw configuration, so the changes ParseRawConfig makes to it don't reach the
// caller.
Result<std::shared_ptr<Config>> Parse(std::string_view bytes) {
  BK_TRY(auto raw, UnmarshalRawConfig(bytes));
  return ParseRawConfig(raw);
}

}  // namespace bk::config
