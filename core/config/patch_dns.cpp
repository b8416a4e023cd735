#include "core/config/patch_dns.h"

#include "core/config/json_value.h"
#include "core/config/patch_groups.h"
#include "core/config/route_exclude.h"
#include "engine/log/log.h"

#include <algorithm>
#include <array>
#include <set>

namespace bk::core::config {
namespace {

namespace engcfg = ::bk::config;

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// host:port as network addresses are written; false when there is no port.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (s.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// Public resolvers, matched as parts of a lower-cased server text.
constexpr std::array<std::string_view, 88> kPublicDnsMarkers{
    "223.5.5.5", "223.6.6.6", "119.29.29.29", "1.12.12.12", "120.53.53.53", "114.114.114.114", "180.76.76.76",
    "1.2.4.8", "116.116.116.116", "101.226.4.6", "123.125.81.6", "180.184.1.1", "180.184.2.2", "1.1.1.1", "1.0.0.1",
    "8.8.8.8", "8.8.4.4", "9.9.9.9", "149.112.112.112", "208.67.222.222", "208.67.220.220", "94.140.14.14",
    "94.140.15.15", "76.76.2.0", "76.76.10.0", "185.228.168.9", "185.228.169.9", "77.88.8.8", "77.88.8.1",
    "156.154.70.1", "156.154.71.1", "119.28.28.28", "101.6.6.6", "101.101.101.101", "101.102.103.104",
    "185.222.222.222", "45.11.45.11", "1.1.1.2", "1.0.0.2", "1.1.1.3", "1.0.0.3", "9.9.9.10", "9.9.9.11",
    "149.112.112.10", "149.112.112.11",
    "2400:3200::1", "2400:3200:baba::1", "2402:4e00::", "2400:da00::6666", "2606:4700:4700::1111",
    "2606:4700:4700::1001", "2001:4860:4860::8888", "2001:4860:4860::8844", "2620:fe::fe", "2620:fe::9",
    "2620:119:35::35", "2620:119:53::53", "2a10:50c0::bad1:ff", "2a10:50c0::bad2:ff", "2a10:50c0::ad1:ff",
    "2a10:50c0::ad2:ff", "2a0d:2a00:1::2", "2a0d:2a00:2::2", "2a02:6b8::feed:0ff", "2a02:6b8:0:1::feed:0ff",
    "2610:a1:1018::1", "2610:a1:1019::1",
    "alidns", "dnspod", "cloudflare", "quad9", "opendns", "nextdns", "adguard", "twnic", "mullvad", "controld",
    "cleanbrowsing", "yandex", "system",
    "dns.google", "doh.pub", "dot.pub", "doh.360.cn", "dns.sb", "dns.nextdns.io", "doh.opendns.com",
    "freedns.controld.com"};

bool UndefinedRuleSetRef(std::string_view text, const engcfg::RawConfig& raw) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto c = text.find(',', start);
    if (c == std::string_view::npos) c = text.size();
    std::string part = TrimSpace(text.substr(start, c - start));
    if (part.starts_with("rule-set:") && !raw.rule_providers.count(part.substr(9))) return true;
    start = c + 1;
  }
  return false;
}

// The loose mapping kept beside each ordered policy follows its entries.
void SyncPolicy(const std::optional<engcfg::OrderedPolicy>& p, Value& raw) {
  if (!p) {
    raw = Value();
    return;
  }
  Value::Map m;
  for (const auto& [k, v] : p->entries) m.push_back({Value(k), v});
  raw = Value(std::move(m));
}

void RebuildHosts(engcfg::RawConfig& raw) {
  raw.hosts.clear();
  if (!raw.hosts_raw.IsMap()) return;
  for (const auto& e : raw.hosts_raw.AsMap()) {
    std::vector<std::string> values;
    if (e.value.IsList()) {
      for (const auto& x : e.value.AsList()) values.push_back(ScalarText(&x));
    } else if (!e.value.IsNull()) {
      values.push_back(ScalarText(&e.value));
    }
    raw.hosts.emplace_back(ScalarText(&e.key), std::move(values));
  }
}

const Value* HostValue(const Value& hosts, std::string_view key) {
  if (!hosts.IsMap()) return nullptr;
  for (const auto& e : hosts.AsMap()) {
    if (ScalarText(&e.key) == key) return &e.value;
  }
  return nullptr;
}

std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

const std::vector<std::string>& directDohServers() {
  static const std::vector<std::string> k{"https://223.5.5.5/dns-query#DIRECT", "https://1.12.12.12/dns-query#DIRECT"};
  return k;
}

bool isChinaPublicDnsHost(std::string_view host) {
  static const std::set<std::string, std::less<>> k{
      "223.5.5.5",      "223.6.6.6",      "119.29.29.29",    "119.28.28.28",    "1.12.12.12",
      "120.53.53.53",   "180.76.76.76",   "114.114.114.114", "101.226.4.6",     "218.30.118.6",
      "123.125.81.6",   "140.207.198.6",  "1.2.4.8",         "210.2.4.8",       "dns.alidns.com",
      "dns1.alidns.com", "dns2.alidns.com", "doh.pub",        "dot.pub",         "doh.360.cn"};
  return k.count(host) > 0;
}

std::vector<std::string> patchHosts(engcfg::RawConfig& raw, const std::vector<PatchHost>& hosts) {
  if (!raw.hosts_raw.IsMap()) raw.hosts_raw = Value(Value::Map{});
  std::vector<std::string> keys;
  for (const auto& e : raw.hosts_raw.AsMap()) keys.push_back(ScalarText(&e.key));
  std::sort(keys.begin(), keys.end());
  for (const auto& h : hosts) {
    Value v = JsonToValue(h.value);
    bool found = false;
    for (auto& e : raw.hosts_raw.AsMap()) {
      if (ScalarText(&e.key) == h.key) {
        e.value = v;
        found = true;
        break;
      }
    }
    if (!found) {
      keys.push_back(h.key);
      raw.hosts_raw.AsMap().push_back({Value(h.key), std::move(v)});
    }
  }
  RebuildHosts(raw);
  return keys;
}

Status patchDns(engcfg::RawConfig& raw, const PatchParams& patch, const engcfg::RawConfig& defaults,
                const std::vector<std::string>& hostKeys) {
  const bool wasEnabled = raw.dns.enable;
  if (patch.override_dns || !wasEnabled) {
    const engcfg::RawDNS old = raw.dns;
    engcfg::RawConfig tmp = defaults;
    if (RawPresent(patch.dns)) {
      auto doc = DecodeRawMember(patch.dns);
      if (!doc) return Fail(Error::Wrap("patch dns", doc.error()));
      Value wrap(Value::Map{});
      wrap.Set("dns", *doc);
      if (Status st = engcfg::DecodeRawConfig(wrap, tmp); !st) return Fail(Error::Wrap("patch dns", st.error()));
    }
    if (!wasEnabled) tmp.dns.nameserver.push_back("system://");
    raw.dns = std::move(tmp.dns);
    if (patch.dns_node_override) applyDnsNodeOverride(raw, old, hostKeys);
  }
  raw.dns.fallback_filter.geosite.clear();
  sanitizeDnsRuleSetRefs(raw);
  enforceDnsProxyPosture(raw, patch);
  return Ok();
}

std::string dnsServerHost(std::string_view server) {
  std::string s = TrimSpace(server);
  if (auto h = s.find('#'); h != std::string::npos) s.resize(h);
  if (auto sch = s.find("://"); sch != std::string::npos) s = s.substr(sch + 3);
  if (auto sl = s.find('/'); sl != std::string::npos) s.resize(sl);
  std::string host, port;
  if (SplitHostPort(s, host, port)) return LowerAscii(host);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return LowerAscii(s);
}

std::string dnsServerWithTag(std::string_view server, std::string_view outbound) {
  std::string s(server.substr(0, server.find('#')));
  return s + "#" + std::string(outbound);
}

void sanitizeDnsRuleSetRefs(engcfg::RawConfig& raw) {
  auto& filter = raw.dns.fake_ip_filter;
  std::erase_if(filter, [&](const std::string& e) {
    if (!UndefinedRuleSetRef(e, raw)) return false;
    log::Infoln("[APP] dns sanitize: dropped fake-ip-filter entry referencing undefined rule-set: {}", e);
    return true;
  });
  auto policy = [&](std::optional<engcfg::OrderedPolicy>& p, Value& loose) {
    if (!p) return;
    std::erase_if(p->entries, [&](const auto& e) {
      if (!UndefinedRuleSetRef(e.first, raw)) return false;
      log::Infoln("[APP] dns sanitize: dropped nameserver-policy entry referencing undefined rule-set: {}", e.first);
      return true;
    });
    SyncPolicy(p, loose);
  };
  policy(raw.dns.nameserver_policy, raw.dns.nameserver_policy_raw);
  policy(raw.dns.proxy_server_nameserver_policy, raw.dns.proxy_server_nameserver_policy_raw);
}

void enforceDnsProxyPosture(engcfg::RawConfig& raw, const PatchParams& patch) {
  auto& dns = raw.dns;
  if (!dns.enable) return;
  const std::set<std::string> disabled(patch.disabled_groups.begin(), patch.disabled_groups.end());
  auto idx = newProxyChoiceIndex(raw, raw.proxy_groups);
  std::string G;
  for (const auto& g : raw.proxy_groups) {
    const Value* n = Member(g, "name");
    if (!n || !n->IsString() || disabled.count(n->AsString())) continue;
    if (idx.carries(&g)) {
      G = n->AsString();
      break;
    }
  }
  if (G.empty()) return;
  std::vector<std::string> mainland;
  for (const auto& s : dns.nameserver) {
    if (isChinaPublicDnsHost(dnsServerHost(s)) && std::find(mainland.begin(), mainland.end(), s) == mainland.end()) {
      mainland.push_back(s);
    }
  }
  auto tag = [&](std::string& entry) {
    std::string t = TrimSpace(entry);
    if (t.empty() || Contains(t, "#")) return;
    std::string lower = LowerAscii(t);
    if (lower.starts_with("system://") || lower.starts_with("dhcp://")) return;
    std::string host = dnsServerHost(t);
    if (host == "localhost" || host == "127.0.0.1" || host == "::1") return;
    entry = t + "#" + G;
  };
  for (auto& s : dns.nameserver) tag(s);
  if (dns.fallback) {
    for (auto& s : *dns.fallback) tag(s);
  }
  if (!dns.proxy_server_nameserver || dns.proxy_server_nameserver->empty()) dns.proxy_server_nameserver = directDohServers();
  if (dns.default_nameserver.empty()) dns.default_nameserver = directDohServers();
  ensureCnNameserverPolicy(dns, mainland);
  dns.respect_rules = true;
}

void ensureCnNameserverPolicy(engcfg::RawDNS& dns, const std::vector<std::string>& servers) {
  if (dns.nameserver_policy) {
    for (const auto& [key, v] : dns.nameserver_policy->entries) {
      std::size_t start = 0;
      while (start <= key.size()) {
        auto c = key.find(',', start);
        if (c == std::string::npos) c = key.size();
        std::string part = LowerAscii(TrimSpace(std::string_view(key).substr(start, c - start)));
        if (part == "geosite:cn" || part == "rule-set:cn" || part == "geosite:geolocation-cn") return;
        start = c + 1;
      }
    }
  }
  Value::List list;
  for (const auto& s : servers) list.push_back(Value(dnsServerWithTag(s, "DIRECT")));
  if (servers.empty()) {
    for (const auto& s : directDohServers()) list.push_back(Value(s));
  }
  if (!dns.nameserver_policy) dns.nameserver_policy.emplace();
  dns.nameserver_policy->entries.emplace_back("geosite:cn", Value(std::move(list)));
  SyncPolicy(dns.nameserver_policy, dns.nameserver_policy_raw);
}

int hostSpecificity(std::string_view pattern) {
  if (pattern.starts_with("+.")) return 2;
  if (pattern.starts_with(".")) return 1;
  if (Contains(pattern, "*")) return 0;
  return 3;
}

bool matchDomainPattern(std::string_view pattern_in, const std::vector<std::string>& names) {
  const std::string p = LowerAscii(pattern_in);
  auto one = [&](const std::string& name) {
    if (p.starts_with("+.")) {
      std::string d = p.substr(2);
      return name == d || (name.size() > d.size() && name.ends_with("." + d));
    }
    if (p.starts_with(".")) return name.size() > p.size() && name.ends_with(p);
    if (!Contains(p, "*")) return name == p;
    std::vector<std::string_view> pl, nl;
    auto split = [](std::string_view s, std::vector<std::string_view>& out) {
      std::size_t start = 0;
      while (true) {
        auto d = s.find('.', start);
        out.push_back(s.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
        if (d == std::string_view::npos) break;
        start = d + 1;
      }
    };
    split(p, pl);
    split(name, nl);
    if (pl.size() != nl.size()) return false;
    for (std::size_t i = 0; i < pl.size(); ++i) {
      if (pl[i] != "*" && pl[i] != nl[i]) return false;
    }
    return true;
  };
  return std::any_of(names.begin(), names.end(), one);
}

std::string stripDnsSuffix(std::string_view server) {
  auto h = server.find('#');
  if (h == std::string_view::npos) return std::string(server);
  const std::string tag = LowerAscii(TrimSpace(server.substr(h + 1)));
  if (tag == "direct" || tag.starts_with("direct&")) return std::string(server);
  if (Contains(tag, "direct") || Contains(tag, "直连")) return TrimSpace(server.substr(0, h)) + "#DIRECT";
  return std::string(server.substr(0, h));
}

void applyHostsToProxies(std::vector<Value>& proxies, const Value& hosts, const std::vector<std::string>& hostKeys) {
  struct Entry {
    std::string pattern, target;
  };
  std::vector<Entry> entries;
  for (const auto& key : hostKeys) {
    const Value* v = HostValue(hosts, key);
    if (!v) continue;
    if (v->IsString() && !v->AsString().empty()) {
      entries.push_back({key, v->AsString()});
    } else if (v->IsList() && !v->AsList().empty()) {
      std::string target;
      for (const auto& x : v->AsList()) {
        if (x.IsString() && !x.AsString().empty()) {
          target = x.AsString();
          break;
        }
      }
      entries.push_back({key, target});
    }
  }
  if (entries.empty()) return;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return hostSpecificity(a.pattern) > hostSpecificity(b.pattern); });
  std::map<std::string, std::string> memo;
  for (auto& p : proxies) {
    const Value* s = Member(p, "server");
    if (!s || !s->IsString()) continue;
    const std::string server = s->AsString();
    auto it = memo.find(server);
    if (it == memo.end()) {
      std::string cur = server, name = LowerAscii(server);
      std::set<std::string> seen;
      while (!seen.count(name)) {
        seen.insert(name);
        const Entry* hit = nullptr;
        for (const auto& e : entries) {
          if (matchDomainPattern(e.pattern, {name})) {
            hit = &e;
            break;
          }
        }
        if (!hit || hit->target.empty()) break;
        cur = hit->target;
        name = LowerAscii(cur);
      }
      it = memo.emplace(server, cur).first;
    }
    if (it->second != server) p.Set("server", Value(it->second));
  }
}

std::string redactDnsServer(std::string_view server) {
  auto sch = server.find("://");
  if (sch == std::string_view::npos) return std::string(server);
  std::string_view rest = server.substr(sch + 3);
  std::string tag;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    tag = std::string(rest.substr(h));
    rest = rest.substr(0, h);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  const bool hadPath = authority.size() < rest.size();
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(server.substr(0, sch + 3)) + std::string(authority) + (hadPath ? "/..." : "") + tag;
}

void applyDnsNodeOverride(engcfg::RawConfig& raw, const engcfg::RawDNS& old, const std::vector<std::string>& hostKeys) {
  bool privateDns = false;
  const std::string listen = LowerAscii(old.listen);
  if (old.proxy_server_nameserver && old.proxy_server_nameserver->size() == 1 && !old.listen.empty()) {
    const std::string entry = LowerAscii((*old.proxy_server_nameserver)[0]);
    privateDns = Contains(entry, listen) || (Contains(old.listen, "0.0.0.0") && Contains(entry, "127.0.0.1"));
  }
  std::vector<std::string> nodes;
  auto addServers = [&] {
    for (const auto& p : raw.proxies) {
      const Value* s = Member(p, "server");
      if (!s || !s->IsString()) continue;
      std::string l = LowerAscii(s->AsString());
      if (std::find(nodes.begin(), nodes.end(), l) == nodes.end()) nodes.push_back(std::move(l));
    }
  };
  addServers();
  if (privateDns) {
    applyHostsToProxies(raw.proxies, raw.hosts_raw, hostKeys);
    addServers();
  }
  auto marked = [&](const std::string& text) {
    const std::string l = LowerAscii(text);
    for (auto m : kPublicDnsMarkers) {
      if (Contains(l, m)) return true;
    }
    return privateDns && !listen.empty() && Contains(l, listen);
  };
  std::vector<std::string> candidates = old.nameserver;
  if (!privateDns && old.proxy_server_nameserver) {
    candidates.insert(candidates.end(), old.proxy_server_nameserver->begin(), old.proxy_server_nameserver->end());
  }
  std::vector<std::string> servers;
  for (const auto& c : candidates) {
    std::string s = stripDnsSuffix(c);
    if (s.empty() || marked(s) || std::find(servers.begin(), servers.end(), s) != servers.end()) continue;
    servers.push_back(std::move(s));
  }
  engcfg::OrderedPolicy merged;
  auto merge = [&](const std::optional<engcfg::OrderedPolicy>& p) {
    if (!p) return;
    for (const auto& [k, v] : p->entries) {
      auto it = std::find_if(merged.entries.begin(), merged.entries.end(), [&](const auto& e) { return e.first == k; });
      if (it == merged.entries.end()) {
        merged.entries.emplace_back(k, v);
      } else {
        it->second = v;
      }
    }
  };
  merge(old.nameserver_policy);
  merge(old.proxy_server_nameserver_policy);
  engcfg::OrderedPolicy policy;
  for (const auto& [k, v] : merged.entries) {
    if (!matchDomainPattern(k, nodes)) continue;
    if (v.IsList()) {
      Value::List kept;
      for (const auto& x : v.AsList()) {
        std::string s = stripDnsSuffix(ScalarText(&x));
        if (!s.empty()) kept.push_back(Value(std::move(s)));
      }
      if (!kept.empty()) policy.entries.emplace_back(k, Value(std::move(kept)));
    } else {
      policy.entries.emplace_back(k, Value(stripDnsSuffix(ScalarText(&v))));
    }
  }
  std::vector<std::string> filters;
  for (const auto& f : old.fake_ip_filter) {
    if (matchDomainPattern(f, nodes)) filters.push_back(f);
  }
  auto& dns = raw.dns;
  if (!servers.empty()) dns.proxy_server_nameserver = servers;
  if (!policy.entries.empty()) {
    dns.proxy_server_nameserver_policy = policy;
    SyncPolicy(dns.proxy_server_nameserver_policy, dns.proxy_server_nameserver_policy_raw);
  }
  dns.fake_ip_filter.insert(dns.fake_ip_filter.end(), filters.begin(), filters.end());
  if (!privateDns && servers.empty() && policy.entries.empty() && filters.empty()) return;
  std::vector<std::string> shown;
  for (const auto& s : servers) shown.push_back(redactDnsServer(s));
  log::Infoln("[APP] dns override: private dns {}, node policies {}, fake-ip filters {}, nodes rewritten by hosts: {}",
              ListText(shown), policy.entries.size(), filters.size(), privateDns);
}

}  // namespace bk::core::config
